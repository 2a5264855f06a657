#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/cli.h"
#include "app/state.h"
#include "runner/control_files.h"
#include "watch/watch.h"

namespace vantor::app {

// Runs the daemon (start-up after the mode was resolved, main loop, shutdown) and returns the
// exit status.
int RunDaemon(const startupModeOptions& opts, const DaemonSources& sources);

// What the main loop keeps between passes so that an idle tick costs little: the control-file
// directories it looked at, and the manager's task paths as of a paths generation.
struct LoopCache {
  runner::ControlDirCache dirs;
  std::optional<uint64_t> gen;          // the generation the three below belong to
  bool watchesComplete = false;         // every task path was added to the watcher
  uint64_t dropped = 0;                 // the watcher's dropped count before they were added
  std::vector<std::string> controlled;  // tasks with a stop or state file
};

// The directories of every file that matters to the main loop get watched: each task's source,
// stop, state and restart files, and the three path sets. Task paths are added again only when
// they changed, an earlier add failed or a watched directory went away.
void RefreshWatches(Shared& s, watch::Watcher& w, LoopCache& c);

// Handles one watcher event (after the path was cleaned): a rescan for config files, else state
// files, restart files and every task's stop file.
void HandleEvent(Shared& s, class Reconciler& rec, const std::string& path, LoopCache& c);

// One tick: refresh the watches, then apply each task's state file and stop file.
void Tick(Shared& s, watch::Watcher& w, LoopCache& c);

}  // namespace vantor::app
