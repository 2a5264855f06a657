#pragma once

#include <string>

#include "base/result.h"

// Control files other tools write to steer a task: the stop file and the state file.
namespace vantor::runner {

// Whether the stop file asks for a stop (holds "STOP" anywhere). A missing file or an empty
// path asks for nothing.
base::Result<bool> readStopFile(const std::string& path);

// Empties the stop file (recreating it 0600 if it vanished); failures are ignored.
void clearStopFile(const std::string& path);

struct StateFileCommand {
  std::string action;       // "STOP", "RESTART" or empty
  std::string fingerprint;  // upper-cased verb, plus " <token>" when there is one
};

// The command on the first meaningful line of a state file; empty when there is none.
base::Result<StateFileCommand> readStateFileCommand(const std::string& path);

}  // namespace vantor::runner
