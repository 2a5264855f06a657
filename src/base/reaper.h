#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "base/fd.h"
#include "base/result.h"
#include "base/subprocess.h"

namespace vantor::base {

// Waits for many processes on one thread: each is watched through a pidfd in one epoll set, so a
// daemon with a hundred running processes holds one waiting thread instead of a hundred.
class Reaper {
 public:
  // Called on the reaper's thread once the process has exited; must be quick and must not call
  // back into the reaper. For a child of ours the result is its exit info (it has been reaped);
  // for a watched process that is not our child it is an error: its status cannot be known.
  using OnExit = std::function<void(const Result<ExitInfo>& exit)>;

  Reaper();
  ~Reaper() { Close(); }
  // Stops the thread. Children still watched are killed (their groups) and reaped, as a Child
  // dropped without a wait would be; their callbacks are not called. Later watches fail.
  void Close();
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

  // Takes over a started child: reaps it when it exits and then calls fn.
  Status Watch(Child child, OnExit fn);
  // Watches a process that is not our child through its pidfd; calls fn when it exits.
  Status WatchPidfd(Fd pidfd, OnExit fn);
  // Processes being watched.
  size_t Size() const;

 private:
  struct Entry {
    Child child;  // empty for a process that is not ours
    Fd pidfd;     // the one epoll watches (the child's own for a child)
    OnExit fn;
  };
  Status add(Entry e);
  void loop(std::stop_token stop);

  Fd epoll_;
  Fd wake_;  // eventfd: ends the loop
  mutable std::mutex mu_;
  uint64_t nextId_ = 1;                // guarded by mu_
  std::map<uint64_t, Entry> entries_;  // guarded by mu_
  bool closed_ = false;                // guarded by mu_
  std::jthread thread_;                // last: started once the members it uses exist
};

}  // namespace vantor::base
