#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/context.h"
#include "base/fd.h"
#include "base/result.h"

namespace vantor::watch {

// Operation bits of an event (informational; callers treat every event alike).
enum Op : uint32_t {
  kCreate = 1,
  kWrite = 2,
  kRemove = 4,
  kRename = 8,
  kChmod = 16,
  // The kernel dropped events: anything may have changed. Path is empty.
  kOverflow = 32,
};

struct Event {
  std::string Path;
  uint32_t Op = 0;
};

// Maps inotify mask bits to our Op bits.
uint32_t OpFromMask(uint32_t mask);

// Watches the directories of the paths added to it and reports changes in them. Events go into a
// bounded queue of 64; Run waits while the queue is full, so the consumer paces the notifier.
class Watcher {
 public:
  static constexpr size_t kQueueSize = 64;

  static base::Result<std::unique_ptr<Watcher>> New();
  ~Watcher();

  // Watches the directory containing path (not the file itself). An empty path is ignored;
  // adding an already watched directory is harmless.
  base::Status Add(const std::string& path);
  // Watches the directory itself (its entries' changes are reported).
  base::Status AddDir(const std::string& dir);
  // Reads the notifier until ctx ends or the notifier fails, then closes the queue.
  void Run(const base::Context& ctx);
  // Takes the next queued event without blocking; nullopt when the queue is empty.
  std::optional<Event> TryNext();
  // True once Run has ended and the queue is drained.
  bool Closed();
  // A descriptor that is readable while events are queued or the queue is closed.
  int ReadyFd() const { return ready_.Get(); }
  // Closes the notifier.
  void Close();
  // How many watched directories went away (and were forgotten) so far: a caller that skips
  // adding paths it added before must add them again when this changes.
  uint64_t Dropped() const;

 private:
  Watcher(base::Fd inotify, base::Fd ready)
      : inotify_(std::move(inotify)), ready_(std::move(ready)) {}
  // Pushes one event, waiting while the queue is full; false when ctx ended.
  bool Push(Event ev, const base::Context& ctx);
  void SignalReady();
  void CloseQueue();

  base::Fd inotify_;
  base::Fd ready_;  // eventfd

  mutable std::mutex mu_;
  std::condition_variable not_full_;
  std::deque<Event> queue_;          // guarded by mu_
  bool closed_ = false;              // guarded by mu_
  std::map<int, std::string> dirs_;  // wd -> directory; guarded by mu_
  std::set<std::string> watched_;    // guarded by mu_
  uint64_t dropped_ = 0;             // guarded by mu_
};

}  // namespace vantor::watch
