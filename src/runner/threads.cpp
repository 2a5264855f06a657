#include "runner/threads.h"

#include <vector>

namespace vantor::runner {

void ThreadSet::ReapLocked() {
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->done->load()) {
      it->thread.join();  // its function has returned: the join is immediate
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
}

void ThreadSet::Spawn(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mu_);
  ReapLocked();
  threads_.push_back({done, std::jthread([fn = std::move(fn), done] {
                        fn();
                        done->store(true);
                      })});
}

void ThreadSet::JoinAll() {
  while (true) {
    std::list<Entry> batch;
    {
      std::lock_guard lock(mu_);
      if (threads_.empty()) return;
      batch.swap(threads_);
    }
    for (auto& e : batch) e.thread.join();
  }
}

size_t ThreadSet::Size() const {
  std::lock_guard lock(mu_);
  return threads_.size();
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
