#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/cli.h"
#include "app/state.h"
#include "runner/control_files.h"
#include "watch/watch.h"

namespace vantor::app {

// Runs the daemon (start-up after the mode was resolved, main loop, shutdown) and returns the
// exit status.
int RunDaemon(const StartupModeOptions& opts, const DaemonSources& sources);

// What the main loop keeps between passes so that an idle tick costs little: the control-file
// directories it looked at, and the manager's task paths as of a paths generation.
struct LoopCache {
  runner::ControlDirCache dirs;
  std::optional<uint64_t> gen;          // the generation the three below belong to
  bool watchesComplete = false;         // every task path was added to the watcher
  uint64_t dropped = 0;                 // the watcher's dropped count before they were added
  std::vector<std::string> controlled;  // tasks with a stop or state file
  // Directories of task paths that did not exist when last added: a restart file already in
  // one when it appears was written before anything could watch it.
  std::set<std::string> missingDirs;
};

// The directories of every file that matters to the main loop get watched: each task's source,
// stop, state and restart files, and the three path sets. Task paths are added again only when
// they changed, an earlier add failed or a watched directory went away.
void RefreshWatches(Shared& s, watch::Watcher& w, LoopCache& c);

// Runs rescans and their reconciles on a thread of its own, so that the main loop never waits
// for git, a project file or the stop of a removed task. Requests made while a pass runs are
// folded into one more pass.
class BackgroundRescan {
 public:
  // `after` runs after every pass (the runner config may have changed with it).
  BackgroundRescan(scanning::Reconciler& rec, base::Context shutdown, std::function<void()> after);
  ~BackgroundRescan();  // finishes the pass under way (a scan ends early once shut down)
  BackgroundRescan(const BackgroundRescan&) = delete;
  BackgroundRescan& operator=(const BackgroundRescan&) = delete;

  void Request();
  // Asks for a rescan of one workspace once its definitions have been quiet for kSettle: an
  // editor's save or a checkout of many files is one pass. A full pass covers it.
  void RequestWorkspace(const std::string& key);
  // Passes completed so far (for tests).
  uint64_t Passes() const;

  static constexpr std::chrono::milliseconds kSettle{200};

 private:
  void loop(std::stop_token stop);

  scanning::Reconciler& rec_;
  const base::Context shutdown_;
  const std::function<void()> after_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;                               // guarded by mu_
  std::set<std::string> workspaces_;                   // guarded by mu_
  std::chrono::steady_clock::time_point lastAsked_{};  // guarded by mu_
  uint64_t passes_ = 0;                                // guarded by mu_
  std::jthread thread_;  // last: started once the members it uses exist
};

// Handles one watcher event (after the path was cleaned): a rescan for config files, a rescan of
// the workspace for a change among its definitions, else state files, restart files and every
// task's stop file. Nothing here waits for a task.
void HandleEvent(Shared& s, BackgroundRescan& rescan, const std::string& path, LoopCache& c);

// One tick: refresh the watches, then apply each task's state file and stop file (through the
// asynchronous operations: a tick never waits for a task).
void Tick(Shared& s, watch::Watcher& w, LoopCache& c);

}  // namespace vantor::app
