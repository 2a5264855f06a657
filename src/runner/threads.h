#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

// The manager's background threads: short-lived workers and one timer thread.
namespace vantor::runner {

// Owns every worker thread the manager starts (waiters, monitors, asynchronous requests).
// Finished workers wait a while for the next job before they exit: a burst of starts (a hundred
// tasks restarted at once, each with its waiters) then reuses threads instead of creating them
// one after the other on a machine busy with the processes just started. Exited workers are
// joined by the next job's Spawn or the next worker to leave; the rest at JoinAll.
class ThreadSet {
 public:
  static constexpr std::chrono::seconds kIdleLimit{10};

  explicit ThreadSet(std::chrono::milliseconds idleLimit = kIdleLimit) : idleLimit_(idleLimit) {}
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;
  ~ThreadSet() { JoinAll(); }

  // Runs fn on an idle worker or a new one; it never waits behind another job.
  void Spawn(std::function<void()> fn);
  // Runs every job to its end and joins every worker, including jobs started meanwhile by the
  // jobs being joined. Workers started afterwards are pooled again.
  void JoinAll();
  // Workers alive (busy or idle) and not yet joined.
  size_t Size() const;
  // Workers waiting for a job.
  size_t Waiting() const;

 private:
  struct Worker {
    bool exited = false;  // its loop returned: joining it does not wait for a job
    std::jthread thread;
  };
  void Run(Worker* self, std::function<void()> job);
  std::list<Worker> TakeExitedLocked();

  const std::chrono::milliseconds idleLimit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::list<Worker> workers_;                 // guarded by mu_
  std::list<std::function<void()>> handoff_;  // jobs for waiting workers, guarded by mu_
  size_t waiting_ = 0;                        // workers waiting for a job, guarded by mu_
  bool joining_ = false;  // JoinAll runs: workers exit instead of waiting, guarded by mu_
};

// One-shot timers served by a single thread. Callbacks run on that thread and must be short.
class TimerQueue {
 public:
  using Clock = std::chrono::system_clock;

  TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;
  ~TimerQueue();

  // Runs fn at `at` (at once when it has passed); returns an id for Cancel (never 0).
  uint64_t Schedule(Clock::time_point at, std::function<void()> fn);
  // Drops a pending timer; a timer that already fired or an id of 0 is ignored.
  void Cancel(uint64_t id);
  // Stops firing for good and joins the timer thread; Schedule and Cancel stay harmless.
  void Close();

 private:
  void Loop(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any cv_;
  uint64_t next_id_ = 1;  // guarded by mu_
  std::multimap<Clock::time_point, std::pair<uint64_t, std::function<void()>>> timers_;  // mu_
  std::jthread thread_;  // last: started after the members it uses exist
};

}  // namespace vantor::runner
