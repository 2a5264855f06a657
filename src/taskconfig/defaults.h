#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "taskconfig/task.h"

// The env plan of a task and the builtins it sees. The entry points PrepareDefaultsForTask and
// LoadTaskWithPreparedDefaults are declared in task.h.
namespace vantor::taskconfig {

// The project builtins of `d` with the task builtins of `path` added (the task's win).
EnvSet builtinsForTask(const Defaults& d, const std::string& path);

struct EnvPlanResult {
  EnvSet Values;                   // the expanded values after the plan
  std::vector<std::string> Paths;  // files the plan loaded, cleaned, without repeats
};

// Runs an env plan from `start` (raw values): each autoDirs entry as a directory of ordered env
// files (a missing one is skipped), then each includeSets entry as an env file or such a
// directory (it must exist). Entries are expanded against the builtins, the values so far and
// the process environment, and resolved against task_dir.
base::Result<EnvPlanResult> runEnvPlan(const std::string& task_dir, const EnvSet& start,
                                       const EnvSet* builtins,
                                       const std::vector<std::string>& autoDirs,
                                       const std::vector<std::string>& includeSets);
// The same, taking over `start` instead of copying it.
base::Result<EnvPlanResult> runEnvPlan(const std::string& task_dir, EnvSet&& start,
                                       const EnvSet* builtins,
                                       const std::vector<std::string>& autoDirs,
                                       const std::vector<std::string>& includeSets);

}  // namespace vantor::taskconfig
