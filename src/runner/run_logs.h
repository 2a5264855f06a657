#pragma once

#include <string>

#include "base/result.h"
#include "base/timefmt.h"
#include "runner/task_state.h"

// The on-disk layout of run directories: run IDs, the runner log, rotation and state records.
namespace vantor::runner {

// "20240309-140500.041250300": local start time with nine digits of nanoseconds.
std::string NewRunID(base::SysTime t);

// Appends "<RFC 3339 time> <line>\n" to dir/vantor.log in one write. Failures are dropped.
void appendRunnerLog(const std::string& dir, std::string_view line);

// Moves dir/curName to dir/prevName when curName exists; failures are ignored.
void rotateFile(const std::string& dir, const std::string& curName, const std::string& prevName);

// Rotates vantor.log and state.json to their .prev names, creates logDir and an empty vantor.log.
void prepareRunLogs(const std::string& logDir);

// Points the task log directory at runID: latest.txt holds it, latest links to it.
void markLatestRun(const std::string& baseLogDir, const std::string& runID);

// Writes the state record to path through a temporary file renamed over it, so a reader never
// sees a torn record.
base::Status writeJSON(const std::string& path, const TaskState& s);

}  // namespace vantor::runner
