#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/reaper.h"
#include "base/result.h"
#include "runner/change_feed.h"
#include "runner/env_snapshot.h"
#include "runner/proc_scan.h"
#include "runner/retention.h"
#include "runner/run_dir.h"
#include "runner/task_state.h"
#include "runner/threads.h"
#include "runner/usage.h"
#include "taskconfig/task.h"

namespace vantor::runner {

// A task definition as a start loads it, with the defaults prepared for it.
struct LoadedDefinition {
  taskconfig::Task task;
  taskconfig::Defaults defaults;
};

// Reads a task's definition from disk: refreshes its env values, prepares its defaults and loads
// the task file against them.
using DefinitionLoader = std::function<base::Result<LoadedDefinition>(
    const std::string& cfgPath, const taskconfig::Defaults& defaults)>;

// Reloads the env values of d from its env files: the project env when d has a root directory,
// else the listed env file paths; otherwise leaves them as they are.
base::Status refreshEnvValues(taskconfig::Defaults& d);

// The loader the daemon uses: fresh env values, then the task loader of taskconfig.
base::Result<LoadedDefinition> LoadDefinitionFromDisk(const std::string& cfgPath,
                                                      const taskconfig::Defaults& defaults);

// The environment list of a run: task file variables, builtins, env file values, overrides.
std::vector<std::string> envSliceFromDefaults(const taskconfig::Defaults& d,
                                              const std::string& cfgPath);

struct ManagedTask;
struct RunRef;
struct RunWatch;
struct ProcHandle;
struct StopPlan;

// The daemon's registry of tasks and the owner of their runs.
//
// Locking: mu_ guards the registry and every field of every task and is held only for
// in-memory work. Lifecycle operations on one task (restart, stop, the terminal steps of a run,
// keep-alive expiry) are serialised by that task's operation lock, taken before mu_. Every run
// is named by a RunRef; a judgement, timer or exit report acts only while isCurrentRun holds for
// its RunRef. A restart or stop cancels the current run before it waits for the operation lock,
// so a start stuck in port waits or commands gives the lock up at once.
class Manager {
 public:
  Manager();
  // A manager that reads definitions through `loader` instead of from task files.
  explicit Manager(DefinitionLoader loader);
  // Cancels every run (killing the processes started directly) and joins all threads. Call
  // StopAll first for an orderly end.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void SetRunnerName(std::string_view name);
  std::string RunnerName() const;

  // Registers a task or refreshes its definition in place; true when it was created. An empty
  // key means the task name.
  base::Result<bool> UpsertTaskWithDefaults(std::string key, const std::string& project,
                                            const taskconfig::Task* t,
                                            const taskconfig::Defaults& d);
  // Stops and forgets a task; an unknown key is no error.
  base::Status RemoveTask(const base::Context& ctx, const std::string& name);
  std::vector<std::string> TaskNames() const;
  std::vector<TaskState> Snapshot() const;
  std::optional<TaskState> SnapshotTask(const std::string& name) const;
  // Every task's non-empty source, stop, state and restart file paths: what the main loop
  // watches, without copying whole states.
  std::vector<std::string> WatchPaths() const;
  // The keys of the tasks that have a stop file or a state file: the only ones the control-file
  // steps can act on.
  std::vector<std::string> ControlledTaskNames() const;
  // Changes whenever a task is added or removed or its file paths may have changed: lists taken
  // from WatchPaths and ControlledTaskNames stay valid while it stays the same.
  uint64_t PathsGeneration() const;
  // Looks at the kernel's PID counter, so that a stop can tell the processes created since its
  // run started from older ones. Call at least once a second.
  void ObservePidCounter();

  // Stops the task if anything runs and starts it again. Readiness failures show in the state,
  // not in the result.
  base::Status Restart(const base::Context& ctx, const std::string& name);
  // Marks the task "starting" and restarts it on a background thread.
  base::Status RestartAsync(const std::string& name);
  // RestartAsync, answering the record as the request marked it: a snapshot taken afterwards
  // may already show the restart's own stop step.
  base::Result<TaskState> RequestRestart(const std::string& name);
  // Stops the task: SIGTERM to its process groups and marked processes, up to its grace period
  // (5 s unless the task file says otherwise), then SIGKILL.
  base::Status Stop(const base::Context& ctx, const std::string& name);
  // Marks the task "stopping" and stops it on a background thread.
  base::Status StopAsync(const std::string& name);
  // StopAsync, answering the record as the request marked it.
  base::Result<TaskState> RequestStop(const std::string& name);
  // Stops every task: all are signalled together and share the wait.
  void StopAll(const base::Context& ctx);

  // What the control-file steps read of a task: its stop and state files, the directories they
  // may lie in, and the state-file command last carried out. nullopt for an unknown task.
  struct ControlFiles {
    std::string StopFile;
    std::string StateFile;
    std::vector<std::string> Allowed;
    std::string LastStateApplied;
  };
  std::optional<ControlFiles> ControlFilesOf(const std::string& name) const;
  // Records `fingerprint` as the task's state-file command carried out; false when it already
  // was (two callers may read one command: only the one that records it acts) or the task is
  // unknown.
  bool ClaimStateCommand(const std::string& name, const std::string& fingerprint);
  // Reloads the definition from disk without touching the run.
  base::Status ReloadTaskDefinition(const std::string& taskKey);

  // The env snapshot of the current run, if one is active.
  std::optional<InjectedEnvsSnapshot> SnapshotTaskInjectedEnvs(const std::string& name) const;
  // The task file and defaults a start reads the definition from; nullopt for an unknown task.
  struct DefinitionSource {
    std::string CfgPath;
    taskconfig::Defaults Defaults;
  };
  std::optional<DefinitionSource> DefinitionSourceOf(const std::string& name) const;
  // The definition and environment list the next start would use: the task file against fresh
  // env values, checked against the environment budget; the run's marker is not in the list.
  base::Result<std::pair<LoadedDefinition, std::vector<std::string>>> LoadNextRun(
      const std::string& name) const;

  // Takes over the latest run of a newly registered task when its processes still run; true
  // when it did. Otherwise the task shows that run's outcome ("done", "error" with its error,
  // else "stopped") and its run directory.
  bool TryAdoptFromLatestLogs(const std::string& taskKey);

  // How many earlier runs each task keeps on disk; applied after every start and by
  // PruneAllRuns.
  void SetRetention(const RetentionPolicy& policy);
  // Prunes the run directories of every task (the daemon does it once at start-up); returns the
  // number removed.
  size_t PruneAllRuns();

  // Published after every change to a task's state record and to the set of tasks.
  ChangeFeed& Changes() const { return changes_; }

  // Samples the CPU and memory of every running task's processes: its groups and the processes
  // carrying its run's marker. The snapshots of a running task show the last sample. A sample
  // changes no state: it is published on UsageSamples(), never on Changes(). The main loop
  // calls it at its tick.
  void SampleUsage();
  // Published after each sample that found a running task, and after the first that found none.
  ChangeFeed& UsageSamples() const { return usageFeed_; }
  // The last sample of every running task, without its process lists.
  std::map<std::string, TaskUsage> UsageByTask() const;

 private:
  using TaskPtr = std::shared_ptr<ManagedTask>;

  TaskPtr find(const std::string& name) const;
  std::unique_lock<std::mutex> lockOps(ManagedTask& t, bool preempt);
  // Whether run is still the task's run: neither stopped nor superseded. Takes mu_.
  bool isCurrentRun(const ManagedTask& t, const RunRef& run) const;
  TaskState copyState(const ManagedTask& t) const;
  // The record callers see: the state with the run's last usage sample. Expects mu_ held.
  TaskState snapshotOf(const ManagedTask& t) const;
  base::Result<std::pair<LoadedDefinition, std::vector<std::string>>> loadTaskConfigFromDisk(
      const ManagedTask& t) const;

  // The state record of the task's latest run, read from the run directory the task's own logs
  // root names, when it is that very run's.
  struct LatestRecord {
    TaskState record;
    RunDir dir;
  };
  std::optional<LatestRecord> latestRecord(const ManagedTask& t) const;
  // Shows the outcome and run directory of an earlier daemon's last run on a task that has not
  // run since, so that its status, failure and runs survive a restart of the daemon.
  void restoreLastRun(const TaskPtr& t, const LatestRecord& found);

  // Lifecycle steps; each expects the task's operation lock to be held.
  struct RunSetup;
  struct StopJob;
  base::Status restartLocked(const base::Context& ctx, const TaskPtr& t);
  // Starts a new run; expects whatever ran before to have been stopped (restartLocked).
  base::Status startTask(const base::Context& ctx, const TaskPtr& t);
  // Loads the definition, makes the run directory and records the run as running.
  base::Result<RunSetup> prepareRun(const base::Context& ctx, const TaskPtr& t);
  // Records the task as failed when its definition does not allow this runner.
  base::Status checkRunnerAllowed(const TaskPtr& t, const taskconfig::Task& def);
  // Makes the run's directory, marks it the latest and prunes earlier runs in the background.
  base::Status createRunDir(RunSetup& run);
  // Gives the run its generation and records it in the task; true when a waiting operation
  // already supersedes it.
  bool recordRunStart(const TaskPtr& t, RunSetup& run,
                      std::chrono::system_clock::time_point started_at);
  // Writes the files that set the task's env values again after the login files, and gives the
  // run's commands and processes the BASH_ENV that names them.
  base::Status prepareLoginEnv(const ManagedTask& t, const taskconfig::Defaults& d,
                               RunSetup& run) const;
  base::Status spawnProcesses(const TaskPtr& t, RunSetup& run);
  base::Status spawnProcess(const TaskPtr& t, RunSetup& run, const taskconfig::Process& proc,
                            const std::vector<std::string>& daemon_env,
                            const std::string& bash_env);
  // Ports, then HTTP probes, then run commands; false when the run failed or was superseded.
  bool awaitReadiness(const TaskPtr& t, RunSetup& run);
  bool awaitPorts(const TaskPtr& t, RunSetup& run);
  bool awaitProbes(const TaskPtr& t, RunSetup& run);
  bool runReadyCommands(const TaskPtr& t, RunSetup& run);
  // Why a run is stopped: a stop ends as "stopped"; a restart's stop leaves the task reading
  // "stopping", then "starting" (the old run's record still ends as "stopped").
  enum class StopFor { kStop, kRestart };
  void stopTask(const base::Context& ctx, const TaskPtr& t, StopFor why = StopFor::kStop);
  std::optional<StopJob> beginStop(const TaskPtr& t, StopFor why = StopFor::kStop);
  void finishStop(const TaskPtr& t, const StopJob& job);
  void completeTask(const TaskPtr& t);
  base::Error failTaskImmediate(const TaskPtr& t, const base::Error& err);
  void failTaskRuntime(const TaskPtr& t, const RunRef& run, const base::Error& err,
                       std::chrono::nanoseconds keepAliveFor, bool keepAliveForever);
  void failTaskStartup(const TaskPtr& t, const base::Error& err);

  // The one way a task's record changes: `mark` runs under mu_ and says whether it changed
  // anything; the change is numbered under that same lock (so the changes of one task are
  // published in the order they were made), published once the lock is released, and the
  // record as marked is answered (nullopt when nothing changed) and, with Persist::kYes,
  // written as its run's state.json.
  enum class Persist { kNo, kYes };
  using Mark = std::function<bool(ManagedTask&)>;
  std::optional<TaskState> transition(const TaskPtr& t, const Mark& mark,
                                      Persist persist = Persist::kNo);
  // Applies a requested transition (starting, stopping) and answers the record as marked;
  // nullopt when the task is gone.
  std::optional<TaskState> markRequested(const std::string& name,
                                         const std::function<void(TaskState&)>& mark);
  // The reaper's report of a process started by a run: logs the exit and counts it.
  void processReaped(const TaskPtr& t, const RunRef& run, const std::shared_ptr<RunWatch>& watch,
                     const RunDir& dir, ProcHandle& h, const base::Result<base::ExitInfo>& exit);
  // Takes one exit report of a run's process; judges the run once all are in and it is armed.
  void processExited(const TaskPtr& t, const RunRef& run, const std::shared_ptr<RunWatch>& watch,
                     base::Error err);
  // Lets the run be judged once all its processes have exited (at once if they have).
  void armRunWatch(const TaskPtr& t, const RunRef& run, const std::shared_ptr<RunWatch>& watch);
  void judgeRun(const TaskPtr& t, const RunRef& run, const std::shared_ptr<RunWatch>& watch);
  void keepAliveExpired(const std::string& key, const RunRef& run);
  // Writes the record as the run's state.json; a failure is reported on standard error and
  // shown as the task's last error until a write succeeds again.
  base::Status persistState(const TaskPtr& t, const TaskState& s);

  const DefinitionLoader loader_;
  mutable std::shared_mutex mu_;
  std::map<std::string, TaskPtr> tasks_;  // guarded by mu_
  std::string runnerName_;                // guarded by mu_
  RetentionPolicy retention_;             // guarded by mu_
  uint64_t lastGen_ = 0;                  // guarded by mu_
  uint64_t pathsGen_ = 0;  // guarded by mu_; bumped wherever tasks_ or a task's paths change
  bool closing_ = false;   // guarded by mu_; no new run starts once set
  mutable ChangeFeed changes_;
  ProcessTable procs_;  // what the processes' environments say, read once per process
  // Serialises usage samples; held across their /proc reads, never together with mu_ taken
  // first.
  std::mutex usageMu_;
  UsageSampler sampler_{&procs_};  // guarded by usageMu_
  bool usageShown_ = false;        // guarded by usageMu_: the last sample found a running task
  mutable ChangeFeed usageFeed_;
  // The open-file soft limit the daemon started with: its tasks get it even after the web
  // server raised the daemon's own.
  const uint64_t taskNoFile_;
  TimerQueue timers_;    // keep-alive windows
  ThreadSet threads_;    // judges of runs, asynchronous requests
  base::Reaper reaper_;  // every process of every run; stopped first at destruction
};

}  // namespace vantor::runner
