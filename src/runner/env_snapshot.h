#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "taskconfig/explain.h"
#include "taskconfig/task.h"

// What a run injects into its processes' environment, per process, with secrets masked.
namespace vantor::runner {

using EnvMap = std::map<std::string, std::string>;

struct InjectedProcessEnvsSnap {
  std::string Name;
  std::optional<EnvMap> Env;
};

struct InjectedEnvsSnapshot {
  std::string RunID;
  base::SysTime UpdatedAt{};
  std::optional<EnvMap> Base;
  std::vector<InjectedProcessEnvsSnap> Processes;
  // Set when the login files run before values of the task's env layers that are set again
  // after them (taskconfig::kLoginFilesViewNote).
  std::string LoginNote;
};

base::OJson ToJson(const InjectedEnvsSnapshot& s);
// The text base::EncodeJson(ToJson(s)) gives, written straight from the maps: a view may hold
// hundreds of thousands of variables, and a JSON tree of them costs more than the text itself.
std::string EncodeJson(const InjectedEnvsSnapshot& s);

// NAME=value entries as a map; entries without "=" or with a blank name are skipped. None when
// nothing is left.
std::optional<EnvMap> envMapFromSlice(const std::vector<std::string>& env);
// Values of names starting with "SECRET_" (trimmed, any case) become "<redacted>".
std::optional<EnvMap> maskSensitiveEnvMap(const std::optional<EnvMap>& m);
std::optional<EnvMap> maskSensitiveEnvMap(const EnvMap& m);
InjectedEnvsSnapshot snapshotInjectedEnvs(const std::string& runID,
                                          const std::vector<std::string>& baseEnv,
                                          const std::vector<taskconfig::Process>& processes);
// Run snapshots are immutable once made, so a copy is a deep copy.
std::optional<InjectedEnvsSnapshot> cloneInjectedSnapshot(
    const std::shared_ptr<const InjectedEnvsSnapshot>& s);

class Manager;

// The env snapshot the task's next start would make; nullopt for an unknown task or a
// definition that does not load.
std::optional<InjectedEnvsSnapshot> SnapshotTaskInjectedEnvsNext(const Manager& m,
                                                                 const std::string& name);
// The env explain and readiness reports of the task, from its task file and fresh env values.
base::Result<taskconfig::EnvExplainReport> ExplainTaskEnv(const Manager& m,
                                                          const std::string& name);
base::Result<taskconfig::EnvReadinessReport> ReadinessTaskEnv(const Manager& m,
                                                              const std::string& name);

}  // namespace vantor::runner
