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
// Finished threads are joined whenever a new one starts; the rest at JoinAll.
class ThreadSet {
 public:
  ThreadSet() = default;
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;
  ~ThreadSet() { JoinAll(); }

  void Spawn(std::function<void()> fn);
  // Joins every thread, including those started meanwhile by the threads being joined.
  void JoinAll();
  // Threads started and not yet joined.
  size_t Size() const;

 private:
  struct Entry {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  void ReapLocked();

  mutable std::mutex mu_;
  std::list<Entry> threads_;  // guarded by mu_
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
