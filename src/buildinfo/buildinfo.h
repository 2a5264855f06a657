#pragma once

#include <string>

// Version strings set by the build; only shown, never compared.
namespace vantor::buildinfo {

extern const std::string Version;    // "v<base>-<yyyymmddhhmm>-g<commit>"
extern const std::string Base;       // "0.1.0"
extern const std::string Commit;     // seven hex digits
extern const std::string BuildTime;  // RFC 3339 UTC, whole seconds
extern const std::string Variant;    // "" or "velmora"

// The five version lines: "vantor <Version>\nbase: ...\ncommit: ...\nbuilt: ...\nvariant: ...".
std::string VersionText();

}  // namespace vantor::buildinfo
