/*
 * Watches directories with inotify and hands the changes to a consumer through a bounded queue.
 * Run, on its own thread, polls the inotify descriptor together with the context's wake
 * descriptor, turns raw events into Events with op bits and full paths, and pushes them,
 * signalling the ready eventfd. A consumer waits on that descriptor, calls TryNext until it
 * returns nullopt, and uses Closed() to learn when Run has ended and the queue is drained.
 */
#include "watch/watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

#include "base/paths.h"

namespace vantor::watch {
namespace {

// IN_ONLYDIR makes watching a non-directory fail, which is why Add watches a path's parent
// directory instead.
constexpr uint32_t kMask = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE |
                           IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB | IN_ONLYDIR;

}  // namespace

// Several bits can combine, so IN_CREATE|IN_ATTRIB gives kCreate|kChmod, while IN_IGNORED alone
// gives 0.
uint32_t OpFromMask(uint32_t mask) {
  uint32_t op = 0;
  if (mask & IN_Q_OVERFLOW) op |= kOverflow;
  if (mask & (IN_CREATE | IN_MOVED_TO)) op |= kCreate;
  if (mask & IN_CLOSE_WRITE) op |= kWrite;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) op |= kRemove;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) op |= kRename;
  if (mask & IN_ATTRIB) op |= kChmod;
  return op;
}

base::Result<std::unique_ptr<Watcher>> Watcher::New() {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::Errno("inotify_init1", errno));
  auto ready = base::MakeEventFd();
  if (!ready) {
    ::close(fd);
    return base::Fail(ready.error());
  }
  return std::unique_ptr<Watcher>(new Watcher(base::Fd(fd), std::move(*ready)));
}

Watcher::~Watcher() = default;

base::Status Watcher::Add(const std::string& path) {
  if (path.empty()) return base::Ok();
  return AddDir(base::path::Dir(path));
}

base::Status Watcher::AddDir(const std::string& dir) {
  if (dir.empty()) return base::Ok();
  {
    std::lock_guard lock(mu_);
    // A directory that is already watched is a no-op, so adding several files from one directory
    // costs a single watch.
    if (watched_.count(dir)) return base::Ok();
    if (!inotify_) return base::Fail("watcher closed");
  }
  int wd = ::inotify_add_watch(inotify_.Get(), dir.c_str(), kMask);
  if (wd < 0) return base::Fail(base::Error::Errno("watch " + dir, errno));
  std::lock_guard lock(mu_);
  dirs_[wd] = dir;
  watched_.insert(dir);
  return base::Ok();
}

uint64_t Watcher::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void Watcher::SignalReady() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(ready_.Get(), &one, sizeof one);
}

bool Watcher::Push(Event ev, const base::Context& ctx) {
  std::unique_lock lock(mu_);
  // While the queue is full, waits in 50 ms steps and rechecks cancellation; returns false only
  // when ctx is done.
  while (queue_.size() >= kQueueSize) {
    if (ctx.Done()) return false;
    // Short waits keep cancellation responsive without a second wake mechanism.
    not_full_.wait_for(lock, std::chrono::milliseconds(50));
  }
  queue_.push_back(std::move(ev));
  lock.unlock();
  SignalReady();
  return true;
}

void Watcher::CloseQueue() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  SignalReady();
}

void Watcher::Run(const base::Context& ctx) {
  alignas(inotify_event) char buf[64 * 1024];
  while (!ctx.Done()) {
    pollfd fds[2] = {{inotify_.Get(), POLLIN, 0}, {ctx.WakeFd(), POLLIN, 0}};
    int n = ::poll(fds, 2, ctx.PollTimeoutMs(-1));
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ctx.Done()) break;
    if (fds[0].revents & (POLLERR | POLLNVAL)) break;
    if (!(fds[0].revents & POLLIN)) continue;
    ssize_t len = ::read(inotify_.Get(), buf, sizeof buf);
    if (len < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      break;
    }
    // p is advanced before the event is used, so each continue below moves on to the next record.
    for (char* p = buf; p < buf + len;) {
      auto* ie = reinterpret_cast<inotify_event*>(p);
      p += sizeof(inotify_event) + ie->len;
      Event ev;
      ev.Op = OpFromMask(ie->mask);
      // An overflow event carries no watch, so its path stays empty and its op is exactly
      // kOverflow.
      if (ie->mask & IN_Q_OVERFLOW) {
        ev.Op = kOverflow;
      } else {
        std::lock_guard lock(mu_);
        auto it = dirs_.find(ie->wd);
        if (it == dirs_.end()) continue;
        ev.Path = ie->len > 0 ? base::path::Join(it->second, ie->name) : it->second;
        if (ie->mask & IN_IGNORED) {
          // The directory is gone; forget it so a later Add can watch it again.
          watched_.erase(it->second);
          dirs_.erase(it);
          // Dropped() reports how many directory watches the kernel has removed.
          ++dropped_;
          continue;
        }
      }
      if (ev.Op == 0) continue;
      // A false Push means cancellation; the outer loop then sees ctx done and exits.
      if (!Push(std::move(ev), ctx)) break;
    }
  }
  // Reached on every exit path, so a waiting consumer wakes and can see Closed().
  CloseQueue();
}

std::optional<Event> Watcher::TryNext() {
  std::optional<Event> ev;
  {
    std::lock_guard lock(mu_);
    if (queue_.empty()) {
      // The ready signal is cleared only while the queue is empty and still open; after close it
      // stays pending, so waiters keep waking until they check Closed().
      if (!closed_) {
        uint64_t v;
        [[maybe_unused]] ssize_t n = ::read(ready_.Get(), &v, sizeof v);  // drain the signal
      }
      return std::nullopt;
    }
    ev = std::move(queue_.front());
    queue_.pop_front();
  }
  not_full_.notify_one();
  return ev;
}

bool Watcher::Closed() {
  std::lock_guard lock(mu_);
  return closed_ && queue_.empty();
}

void Watcher::Close() {
  std::lock_guard lock(mu_);
  // After this, AddDir fails with "watcher closed".
  inotify_.Reset();
}

}  // namespace vantor::watch
