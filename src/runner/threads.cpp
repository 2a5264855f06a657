#include "runner/threads.h"

#include <vector>

#include "base/log.h"

namespace vantor::runner {

std::list<ThreadSet::Worker> ThreadSet::TakeExitedLocked() {
  std::list<Worker> out;
  for (auto it = workers_.begin(); it != workers_.end();) {
    auto next = std::next(it);
    if (it->exited) out.splice(out.end(), workers_, it);
    it = next;
  }
  return out;
}

void ThreadSet::Spawn(std::function<void()> fn) {
  std::list<Worker> exited;
  {
    std::lock_guard lock(mu_);
    exited = TakeExitedLocked();
    // Only as many jobs wait as there are workers waiting for them: a job never queues behind
    // one that may block for the life of a process.
    if (waiting_ > handoff_.size()) {
      handoff_.push_back(std::move(fn));
      fn = nullptr;
      cv_.notify_one();
    }
  }
  if (fn) {
    // Created outside the lock: thread creation is slow on a loaded machine and other jobs
    // must not wait for it. The node joins the set once its thread runs.
    std::list<Worker> fresh(1);
    Worker* w = &fresh.front();
    w->thread = std::jthread([this, w, job = std::move(fn)]() mutable { Run(w, std::move(job)); });
    std::lock_guard lock(mu_);
    workers_.splice(workers_.end(), fresh);
  }
  // Their loops have returned; the joins only collect the threads.
  for (auto& w : exited) w.thread.join();
}

void ThreadSet::Run(Worker* self, std::function<void()> job) {
  while (true) {
    base::RunGuarded("task worker", job);
    job = nullptr;  // its captured state goes before the worker waits
    std::unique_lock lock(mu_);
    if (handoff_.empty() && !joining_) {
      ++waiting_;
      cv_.wait_for(lock, idleLimit_, [&] { return !handoff_.empty() || joining_; });
      --waiting_;
    }
    if (handoff_.empty()) {
      // Workers that left before this one are collected here, so that after a burst only the
      // last one waits for a later job or JoinAll to be joined.
      std::list<Worker> earlier = TakeExitedLocked();
      self->exited = true;
      lock.unlock();
      for (auto& w : earlier) w.thread.join();
      return;
    }
    job = std::move(handoff_.front());
    handoff_.pop_front();
  }
}

void ThreadSet::JoinAll() {
  {
    std::lock_guard lock(mu_);
    joining_ = true;
  }
  cv_.notify_all();
  while (true) {
    std::list<Worker> batch;
    {
      std::lock_guard lock(mu_);
      if (workers_.empty()) {
        joining_ = false;
        return;
      }
      batch.swap(workers_);
    }
    for (auto& w : batch) w.thread.join();
  }
}

size_t ThreadSet::Size() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

size_t ThreadSet::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

TimerQueue::TimerQueue() : thread_([this](std::stop_token st) { Loop(st); }) {}

TimerQueue::~TimerQueue() { Close(); }

void TimerQueue::Close() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  cv_.notify_all();
  thread_.join();
}

uint64_t TimerQueue::Schedule(Clock::time_point at, std::function<void()> fn) {
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
    timers_.emplace(at, std::make_pair(id, std::move(fn)));
  }
  cv_.notify_all();
  return id;
}

void TimerQueue::Cancel(uint64_t id) {
  if (id == 0) return;
  std::lock_guard lock(mu_);
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->second.first == id) {
      timers_.erase(it);
      return;
    }
  }
}

void TimerQueue::Loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (timers_.empty()) {
      cv_.wait(lock, stop, [&] { return !timers_.empty(); });
      continue;
    }
    auto first = timers_.begin();
    if (Clock::now() < first->first) {
      auto at = first->first;
      cv_.wait_until(lock, stop, at,
                     [&] { return timers_.empty() || timers_.begin()->first < at; });
      continue;
    }
    auto fn = std::move(first->second.second);
    timers_.erase(first);
    lock.unlock();
    fn();
    lock.lock();
  }
}

}  // namespace vantor::runner
