#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/subprocess.h"
#include "runner/env_snapshot.h"
#include "runner/proc_scan.h"
#include "runner/task_state.h"
#include "taskconfig/task.h"

// Internal records of the manager: one registered task and the handles of its run.
namespace vantor::runner {

// One process started by a run. The reaper owns the child; these flags are its report.
struct ProcHandle {
  std::string name;
  pid_t pid = 0;
  std::atomic<bool> exited{false};          // reaped: its PID may be someone else's now
  std::atomic<bool> exitedNormally{false};  // reaped after exit(2), whatever the status
};

// The exits of one run's processes, gathered as the reaper reports them and judged once all
// are in and the start has finished its readiness steps (armed).
struct RunWatch {
  // The failure settings of the definition the run started with.
  std::chrono::nanoseconds keepAliveFor{0};
  bool keepAliveForever = false;

  std::mutex mu;
  size_t remaining = 0;  // guarded by mu
  bool armed = false;    // guarded by mu
  bool judged = false;   // guarded by mu
  base::Error first;     // the first failure, guarded by mu
};

// One run of a task: the generation the manager gave it (unique per manager), its ID and its
// context, which a stop or a superseding operation cancels. A judgement, a timer or an exit
// report acts for its run only while Manager::isCurrentRun says the run is still the task's.
struct RunRef {
  uint64_t gen = 0;
  std::string id;
  base::Context ctx = base::Context::Background();

  // Stopped or superseded. Takes no lock: the exit reports on the reaper's thread and the steps
  // of a start check it often.
  bool Ended() const { return ctx.Done(); }
};

// A registered task. Every field but opMu is guarded by the manager's mu_.
struct ManagedTask {
  std::string cfgPath;
  std::string key;
  std::string project;
  TaskState state;
  taskconfig::Defaults defaults;
  std::shared_ptr<const InjectedEnvsSnapshot> runEnvs;
  std::string logsRootDir;
  base::CancelFn cancel;  // of the current run; empty when none is active
  std::vector<std::shared_ptr<ProcHandle>> cmds;
  // The PID counter just before the latest run's first process, so that a stop looks only at
  // processes created since; none for an adopted run (all of /proc is looked at then).
  std::optional<PidMark> pidMark;
  std::string lastStateApplied;
  uint64_t keepAliveTimer = 0;  // id in the manager's timer queue; 0 for none
  // The last usage sample and the run it was taken of: a sample of an earlier run never shows.
  std::optional<TaskUsage> usage;
  std::string usageRunID;

  // From the registered definition: what a failure of an adopted run keeps alive, and how long
  // a stop waits after SIGTERM.
  std::chrono::nanoseconds keepAliveFor{0};
  bool keepAliveForever = false;
  std::chrono::milliseconds stopGrace{5000};
  // The last failed state.json write; shown as LastError until a write succeeds again.
  std::string stateWriteError;

  RunRef run;            // the latest run set up; gen 0 before the first
  int waitingOps = 0;    // lifecycle operations waiting for opMu
  bool removed = false;  // set by RemoveTask; no run starts afterwards

  // Serialises the lifecycle operations of this task; taken before the manager's mu_.
  std::mutex opMu;
};

// The grace period a stop gives the task's processes after SIGTERM.
std::chrono::milliseconds stopGraceOf(const taskconfig::Task& t);
// Takes the run settings of a definition: keep-alive after failure, stop grace period.
void applyRunSettings(ManagedTask& m, const taskconfig::Task& t);

}  // namespace vantor::runner
