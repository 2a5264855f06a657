#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vantor::base {

using SysTime = std::chrono::system_clock::time_point;

// RFC 3339 in local time with whole seconds: "2026-01-02T15:04:05+01:00" ("Z" at offset zero).
std::string FormatRFC3339(SysTime t);
// As above with up to nine fraction digits, trailing zeros dropped ("...05.12+01:00").
std::string FormatRFC3339Nano(SysTime t);
// Same forms in UTC ("Z").
std::string FormatRFC3339UTC(SysTime t);
std::string FormatRFC3339NanoUTC(SysTime t);
// Parses either form (fraction optional, "Z" or ±hh:mm).
std::optional<SysTime> ParseRFC3339(std::string_view s);
// strftime-style formatting of t in local time, plus the nanoseconds as 9 digits when
// `nanos_suffix` is true (used for run IDs).
std::string FormatLocal(SysTime t, const char* strftime_fmt);
int64_t UnixNanos(SysTime t);

}  // namespace vantor::base
