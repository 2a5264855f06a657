#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"

// Records exchanged with the host application. Decoding is lenient (unknown keys are ignored,
// absent or null keys keep their zero value) but a value of the wrong type is an error naming
// its path. Encoding writes keys in the host's order and leaves out the optional empty ones.
namespace vantor::velmorahost {

inline constexpr std::string_view kAPIPrefix = "/vantor/api";
inline constexpr std::string_view kUIPrefix = "/vantor/velmora";

struct ProjectRef {
  std::string VelmoraProjectID;
  std::string Name;
  std::string RepoRoot;
};

struct WorkspaceRef {
  std::string VelmoraProjectID;
  std::string VelmoraTaskID;  // omitted when empty
  std::string RootDir;
  std::string Label;   // omitted when empty
  std::string Branch;  // omitted when empty
  bool Archived = false;
};

// The host's list of projects and workspace directories.
struct Catalog {
  int64_t Version = 0;      // not interpreted, only echoed
  uint64_t Generation = 0;  // not interpreted, only echoed
  std::vector<ProjectRef> Projects;
  std::vector<WorkspaceRef> Workspaces;
};

// What the user is looking at in the host.
struct Context {
  std::string VelmoraProjectID;  // omitted when empty
  std::string VelmoraTaskID;     // omitted when empty
  std::string Scope;
  // Directories the context allows; nullopt when the host sent none (encoded as null).
  std::optional<std::vector<std::string>> RootDirs;
  std::string Label;      // omitted when empty
  std::string ReturnURL;  // omitted when empty
};

// The daemon's announcement of itself to the host.
struct RuntimeRegistration {
  std::string ListenAddr;
  std::string APIPrefix;
  std::string UIPrefix;
  int64_t PID = 0;
  std::string StartedAt;  // UTC, whole seconds, "Z"
};

// Builds the registration: the address trimmed, the fixed prefixes, the start time in UTC.
RuntimeRegistration NewRuntimeRegistration(std::string_view listen_addr, int64_t pid,
                                           base::SysTime started_at);

base::OJson ToJson(const ProjectRef& p);
base::OJson ToJson(const WorkspaceRef& w);
base::OJson ToJson(const Catalog& c);
base::OJson ToJson(const Context& c);
base::OJson ToJson(const RuntimeRegistration& r);

// Decoders of parsed JSON. Errors read "<path>: want <type>, got <type>"; `path` names the
// value itself in those texts ("data" gives "data.projects[0].name: ...").
base::Result<Catalog> DecodeCatalog(const nlohmann::json& j, std::string_view path = "catalog");
base::Result<Context> DecodeContext(const nlohmann::json& j, std::string_view path = "context");
base::Result<RuntimeRegistration> DecodeRuntimeRegistration(const nlohmann::json& j,
                                                            std::string_view path = "registration");

// "null", "boolean", "number", "string", "array" or "object", for error texts.
std::string_view JsonTypeName(const nlohmann::json& j);

}  // namespace vantor::velmorahost
