#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

// Finding the task files of a project.
namespace vantor::discovery {

// Lists the task files under the tasks directory `root`, sorted in byte order: "task.yaml" and
// "task.local.yaml" at any depth, plus any other *.yaml / *.yml (extension in any case) directly
// in root. Entries and directories whose names begin with "_" are skipped (below root), symbolic
// links are not followed. Paths are root joined with the relative path, so a relative root gives
// relative results. A missing root (or an empty one) is no tasks, not an error.
base::Result<std::vector<std::string>> FindTaskConfigs(std::string_view root);

}  // namespace vantor::discovery
