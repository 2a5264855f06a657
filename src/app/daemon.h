#pragma once

#include "app/cli.h"
#include "app/state.h"
#include "watch/watch.h"

namespace vantor::app {

// Runs the daemon (start-up after the mode was resolved, main loop, shutdown) and returns the
// exit status.
int RunDaemon(const startupModeOptions& opts, const DaemonSources& sources);

// The directories of every file that matters to the main loop get watched: each task's source,
// stop, state and restart files, and the three path sets.
void RefreshWatches(Shared& s, watch::Watcher& w);

// Handles one watcher event (after the path was cleaned): a rescan for config files, else state
// files, restart files and every task's stop file.
void HandleEvent(Shared& s, class Reconciler& rec, const std::string& path);

// One tick: refresh the watches, then apply each task's state file and stop file.
void Tick(Shared& s, watch::Watcher& w);

}  // namespace vantor::app
