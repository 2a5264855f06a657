#pragma once

#include <sys/types.h>

#include <atomic>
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
#include "runner/task_state.h"
#include "taskconfig/task.h"

// Internal records of the manager: one registered task and the handles of its run.
namespace vantor::runner {

// One process started by a run. Its waiter thread is the only user of `child` after the start.
struct ProcHandle {
  std::string name;
  pid_t pid = 0;
  base::Child child;
  std::atomic<bool> exitedNormally{false};  // reaped after exit(2), whatever the status
};

// Exit report of one process: empty err for exit status 0.
struct procExit {
  std::string name;
  std::string err;
};

// One slot per process, filled by the waiters without blocking, drained by the run's monitor.
class ExitQueue {
 public:
  void Put(procExit e) {
    {
      std::lock_guard lock(mu_);
      q_.push_back(std::move(e));
    }
    cv_.notify_all();
  }
  // Ends Take waits for good; called when the run's context ends.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  // The next report, or none once the queue is closed.
  std::optional<procExit> Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !q_.empty(); });
    if (closed_) return std::nullopt;
    procExit e = std::move(q_.front());
    q_.pop_front();
    return e;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<procExit> q_;  // guarded by mu_
  bool closed_ = false;     // guarded by mu_
};

// A registered task. Every field but opMu is guarded by the manager's mu_.
struct managedTask {
  std::string cfgPath;
  std::string key;
  std::string project;
  TaskState state;
  taskconfig::Defaults defaults;
  std::shared_ptr<const InjectedEnvsSnapshot> runEnvs;
  std::string logsRootDir;
  base::CancelFn cancel;  // of the current run; empty when none is active
  std::vector<std::shared_ptr<ProcHandle>> cmds;
  std::string lastStateApplied;
  uint64_t keepAliveTimer = 0;  // id in the manager's timer queue; 0 for none

  uint64_t runGen = 0;   // generation of the latest run set up
  int waitingOps = 0;    // lifecycle operations waiting for opMu
  bool removed = false;  // set by RemoveTask; no run starts afterwards

  // Serialises the lifecycle operations of this task; taken before the manager's mu_.
  std::mutex opMu;
};

}  // namespace vantor::runner
