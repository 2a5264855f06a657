#pragma once

#include <string>

#include "base/result.h"
#include "runner/task_state.h"

// Finding the state record of a task's latest run, for taking over processes left running.
namespace vantor::runner {

// logsRootDir/taskName/latest/state.json, else the run named by latest.txt; empty when neither
// exists or an argument is empty.
std::string latestStateJSONPath(const std::string& logsRootDir, const std::string& taskName);

// Reads a state.json file; "path missing" for a blank path.
base::Result<TaskState> readTaskStateJSON(const std::string& path);

}  // namespace vantor::runner
