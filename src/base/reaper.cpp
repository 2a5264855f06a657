/*
 * One epoll set holds a pidfd for each watched process plus an eventfd that only wakes the loop.
 * Each pidfd is tagged with an id that keys entries_. The background thread waits on the set and
 * takes ready entries out of the map under mu_. Outside the lock it reaps children and runs their
 * callbacks. Close wakes and joins that thread before dropping what is left.
 */
#include "base/reaper.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/log.h"

namespace vantor::base {

Reaper::Reaper() {
  epoll_ = Fd(::epoll_create1(EPOLL_CLOEXEC));
  if (auto w = MakeEventFd()) wake_ = std::move(*w);
  if (epoll_ && wake_) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;  // ids start at 1
    ::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, wake_.Get(), &ev);
  }
  thread_ = std::jthread(
      [this](std::stop_token stop) { RunUntilReturns("reaper", [this, &stop] { loop(stop); }); });
}

void Reaper::Close() {
  if (thread_.joinable()) {
    thread_.request_stop();
    if (wake_) {
      uint64_t one = 1;
      (void)!::write(wake_.Get(), &one, sizeof one);
    }
    thread_.join();
  }
  std::map<uint64_t, Entry> left;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // closed_ makes later add calls fail. The entries are moved out under the lock and destroyed
    // after it is released.
    left.swap(entries_);
  }
  // Each Child left kills its group and reaps it as it is destroyed here.
}

Status Reaper::Watch(Child child, OnExit fn) {
  if (child.PidFd() < 0) return Fail("reaper: child without pidfd");
  Entry e;
  e.child = std::move(child);
  e.fn = std::move(fn);
  return add(std::move(e));
}

Status Reaper::WatchPidfd(Fd pidfd, OnExit fn) {
  if (!pidfd) return Fail("reaper: no pidfd");
  Entry e;
  e.pidfd = std::move(pidfd);
  e.fn = std::move(fn);
  return add(std::move(e));
}

size_t Reaper::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

Status Reaper::add(Entry e) {
  if (!epoll_) return Fail("reaper: no epoll instance");
  int fd = e.child.PidFd() >= 0 ? e.child.PidFd() : e.pidfd.Get();
  std::lock_guard lock(mu_);
  if (closed_) return Fail("reaper closed");
  // Registration and insertion happen in one lock hold, so a process that exits at once is still
  // found: the loop's lookup waits on mu_ until the entry is in the map.
  uint64_t id = nextId_++;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = id;
  if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    return Fail(Error::Errno("epoll_ctl", errno));
  }
  entries_.emplace(id, std::move(e));
  return Ok();
}

void Reaper::loop(std::stop_token stop) {
  epoll_event events[64];
  while (!stop.stop_requested()) {
    int n = ::epoll_wait(epoll_.Get(), events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any other epoll failure returns normally, which ends the thread under RunUntilReturns.
      return;
    }
    std::vector<Entry> exited;
    {
      std::lock_guard lock(mu_);
      for (int i = 0; i < n; ++i) {
        auto it = entries_.find(events[i].data.u64);
        // The wake eventfd carries id 0, which is never in the map, so it is skipped.
        if (it == entries_.end()) continue;
        int fd = it->second.child.PidFd() >= 0 ? it->second.child.PidFd() : it->second.pidfd.Get();
        ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, fd, nullptr);
        exited.push_back(std::move(it->second));
        entries_.erase(it);
      }
    }
    for (auto& e : exited) {
      Result<ExitInfo> r =
          e.child.PidFd() >= 0 ? e.child.Reap() : Result<ExitInfo>(Fail("exit status unknown"));
      if (e.fn) e.fn(r);
    }
  }
}

}  // namespace vantor::base
