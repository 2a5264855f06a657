/*
 * Runs the hub's single pump thread: the constructor hooks the manager's change feed and starts a
 * loop of Wait, TakeInbox, Round and WatchDirs. Other threads touch only added_, followed_ and
 * changed_, always under mu_, and then wake the pump through the eventfd and cv_. Every other
 * member is read and written only by the pump. Wait blocks on the eventfd and the inotify
 * descriptor until the next ping deadline. Round sends each due stream what changed for it and
 * pings the rest. Drop keeps the per-task counts in followed_ in step with subs_.
 */
#include "web/stream_hub.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/strings.h"
#include "runner/manager.h"

namespace vantor::web {
namespace {

// Clients take a stream that stays silent much longer than this for a dead daemon.
constexpr auto kPingEvery = std::chrono::milliseconds(500);
// The least time between two rounds started by log writes.
constexpr auto kWriteGap = std::chrono::milliseconds(20);
// A stream that follows no file wants the listing's sizes, not every write.
constexpr auto kListingGap = std::chrono::milliseconds(500);
// Writes, creations, renames into, closes after writing and deletions in a run directory all make
// Wait record that directory in written_.
constexpr uint32_t kWatchMask = IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE;

}  // namespace

StreamHub::StreamHub(runner::Manager& mgr, std::string logs_prefix)
    : mgr_(mgr), logs_prefix_(std::move(logs_prefix)) {
  // Without an eventfd, Wait falls back to waiting on cv_ and never reads the inotify descriptor.
  if (auto fd = base::MakeEventFd()) wake_ = std::move(*fd);
  // Non-blocking, so Wait's drain loop ends when the queue is empty instead of blocking there.
  if (int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC); fd >= 0) inotify_ = base::Fd(fd);
  // Called on a publishing thread: only note a followed task and wake the pump.
  listener_ = mgr_.Changes().Add([this](const runner::Change& c) {
    // A change with an empty key names no task, so no stream can want it.
    if (c.key.empty()) return;
    {
      std::lock_guard lock(mu_);
      // followed_ is the filter: changes to tasks that no stream follows never reach the pump.
      if (!followed_.contains(c.key)) return;
      changed_.insert(c.key);
    }
    cv_.notify_all();
    Wake();
  });
  // Started last, once the descriptors and the listener it relies on are in place.
  pump_ = std::jthread([this](std::stop_token stop) { Pump(stop); });
}

StreamHub::~StreamHub() {
  // The listener goes first, so no new change item is noted while the pump shuts down.
  mgr_.Changes().Remove(listener_);
  pump_.request_stop();
  cv_.notify_all();
  // Wake breaks the poll in Wait, so the join does not have to wait for the next ping deadline.
  Wake();
  if (pump_.joinable()) pump_.join();
  std::lock_guard lock(mu_);
  // Streams still in added_ were never taken by the pump, so both lists end their connections
  // here.
  for (auto& s : added_) s.conn->Finish();
  for (auto& s : subs_) s.conn->Finish();
  added_.clear();
  subs_.clear();
}

base::Result<TaskView> StreamHub::View(const std::string& task_key) const {
  auto snap = mgr_.SnapshotTask(task_key);
  // A task the manager no longer has is passed to viewTask as no snapshot and no directory, and
  // viewTask decides the result.
  if (!snap) return viewTask(std::nullopt, "");
  // For example, prefix "/logs" and key "web" give "/logs/web/".
  snap->LogURLBase = logs_prefix_ + "/" + task_key + "/";
  return viewTask(*snap, snap->LogDir);
}

base::Result<std::string> StreamHub::Poll(const std::string& task_key, StreamState& st) const {
  auto view = View(task_key);
  if (!view) return base::Fail(view.error());
  return pollStreamView(st, *view);
}

void StreamHub::Add(std::string task_key, std::shared_ptr<StreamState> st,
                    std::shared_ptr<StreamConn> conn) {
  {
    std::lock_guard lock(mu_);
    // The count is kept per key because several streams can follow one task; Drop lowers it again.
    ++followed_[task_key];
    Sub sub;
    sub.key = std::move(task_key);
    sub.st = std::move(st);
    sub.conn = std::move(conn);
    added_.push_back(std::move(sub));
  }
  // Both signals are sent, because Wait blocks on cv_ when there is no eventfd and on the eventfd
  // otherwise.
  cv_.notify_all();
  Wake();
}

size_t StreamHub::Size() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  // The count comes from followed_ rather than subs_, so it includes streams the pump has not yet
  // taken and can be read from any thread under mu_.
  for (const auto& [key, count] : followed_) n += count;
  return n;
}

void StreamHub::Wake() {
  // An eventfd takes writes of exactly eight bytes. A failed write is ignored, because Wait still
  // returns at its deadline.
  if (wake_) (void)base::WriteAll(wake_.Get(), std::string_view("\1\0\0\0\0\0\0\0", 8));
}

void StreamHub::Wait(std::chrono::steady_clock::time_point deadline) {
  // noted reads members guarded by mu_, so it is called only while the lock is held.
  auto noted = [&] { return !added_.empty() || !changed_.empty(); };
  if (!wake_) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, noted);
    return;
  }
  while (true) {
    {
      std::lock_guard lock(mu_);
      if (noted()) return;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return;
    // Rounding up stops poll from being handed 0 ms and spinning. For example, 0.3 ms left becomes
    // 1 ms.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    // poll ignores an entry with a negative descriptor, so without inotify only the eventfd is
    // watched.
    pollfd fds[2] = {{wake_.Get(), POLLIN, 0}, {inotify_ ? inotify_.Get() : -1, POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    // On EINTR the loop starts again and works out the time left anew.
    if (n < 0 && errno != EINTR) return;
    if (fds[0].revents & POLLIN) {
      char buf[64];
      // The eventfd is emptied so that the next poll blocks again.
      while (::read(wake_.Get(), buf, sizeof buf) > 0) {
      }
      return;  // a change, a new stream, or the end: the caller looks
    }
    if (fds[1].revents & POLLIN) {
      alignas(inotify_event) char buf[4096];
      ssize_t got;
      while ((got = ::read(inotify_.Get(), buf, sizeof buf)) > 0) {
        // Each record is a fixed header followed by ev->len name bytes. The loop stops once a
        // whole header no longer fits in what was read.
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
          const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
          // On overflow, events were lost, so every watched directory counts as written.
          if (ev->mask & IN_Q_OVERFLOW) {
            for (const auto& [dir, wd] : watched_) written_.insert(dir);
          } else if (auto it = watched_dirs_.find(ev->wd); it != watched_dirs_.end()) {
            written_.insert(it->second);
          }
          at += sizeof(inotify_event) + ev->len;
        }
      }
      // Only unknown watches fired, so nothing is due and the wait goes on.
      if (written_.empty()) continue;
      // Writes come in bursts: one round for all of them, not one per write.
      auto earliest = last_round_ + kWriteGap;
      // For example, with the last round at t and a write at t+5 ms, the pump sleeps until t+20 ms
      // and takes every write made until then in one round.
      if (earliest > std::chrono::steady_clock::now()) std::this_thread::sleep_until(earliest);
      return;
    }
  }
}

void StreamHub::WatchDirs() {
  if (!inotify_) return;
  // want holds the non-empty directories of the streams the pump holds now.
  std::set<std::string> want;
  for (const auto& s : subs_) {
    if (!s.dir.empty()) want.insert(s.dir);
  }
  for (auto it = watched_.begin(); it != watched_.end();) {
    if (want.contains(it->first)) {
      ++it;
      continue;
    }
    ::inotify_rm_watch(inotify_.Get(), it->second);
    watched_dirs_.erase(it->second);
    it = watched_.erase(it);
  }
  for (const auto& dir : want) {
    if (watched_.contains(dir)) continue;
    // A directory that cannot be watched (gone, or out of watches) is read at each ping.
    int wd = ::inotify_add_watch(inotify_.Get(), dir.c_str(), kWatchMask | IN_ONLYDIR);
    // A directory that failed to be watched stays out of watched_, which is what Round checks to
    // look at it at each ping.
    if (wd < 0) continue;
    watched_[dir] = wd;
    watched_dirs_[wd] = dir;
    for (auto& s : subs_) {
      if (s.dir == dir) s.due = true;
    }
  }
}

void StreamHub::TakeInbox() {
  std::vector<Sub> added;
  std::set<std::string> changed;
  {
    std::lock_guard lock(mu_);
    // Swapping keeps mu_ held only briefly, so the feed thread is never blocked for a whole round.
    added.swap(added_);
    changed.swap(changed_);
  }
  for (auto& s : subs_) {
    if (changed.contains(s.key)) s.due = true;
    // written_ is emptied right after it is spread onto the streams. A directory written before
    // any stream learned its dir is caught by WatchDirs marking new watches due.
    if (!s.dir.empty() && written_.contains(s.dir)) s.dir_written = true;
  }
  written_.clear();
  // New streams join at the end with due set, so the round that follows looks at them at once.
  for (auto& s : added) subs_.push_back(std::move(s));
}

void StreamHub::Pump(std::stop_token stop) {
  auto next_ping = std::chrono::steady_clock::now() + kPingEvery;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mu_);
      // Without a stream there is nothing to look at until one is added.
      if (!cv_.wait(lock, stop, [&] { return !subs_.empty() || !added_.empty(); })) return;
    }
    // If a stream is already due, for example one whose directory was just watched, the wait is
    // skipped and the round runs at once.
    bool again = std::any_of(subs_.begin(), subs_.end(), [](const Sub& s) { return s.due; });
    if (!again) Wait(next_ping);
    if (stop.stop_requested()) return;
    TakeInbox();
    // The ping is decided after the wait, so a wait that ran to its deadline yields a ping round.
    bool ping = std::chrono::steady_clock::now() >= next_ping;
    Round(ping);
    // WatchDirs runs after Round because Round sets each stream's dir from the view; a new stream
    // has no dir until its first round.
    WatchDirs();
    // The next ping is timed from the end of this round.
    if (ping) next_ping = std::chrono::steady_clock::now() + kPingEvery;
  }
}

void StreamHub::Round(bool ping) {
  const auto now = std::chrono::steady_clock::now();
  last_round_ = now;
  // A View result is cached per key, so a task followed by several streams is looked at once per
  // round, failures included.
  std::map<std::string, base::Result<TaskView>> views;
  for (size_t i = 0; i < subs_.size();) {
    Sub& s = subs_[i];
    const bool follows_file = !base::TrimSpace(s.st->file).empty();
    // A written directory makes a stream due at once when it follows a file. Otherwise that
    // happens only after 500 ms since its last look, or at a ping. For example, a stream without a
    // file that was looked at 200 ms ago keeps dir_written and waits.
    if (s.dir_written && (follows_file || now - s.looked >= kListingGap || ping)) s.due = true;
    // Without a notification for its directory, the ping is when its logs are looked at.
    if (ping && !s.dir.empty() && !watched_.contains(s.dir)) s.due = true;
    if (!s.due) {
      // A failed ping means the connection is gone, so the stream is dropped without Finish.
      if (ping && !s.conn->Send(": ping\n\n")) {
        Drop(i);
        continue;
      }
      ++i;
      continue;
    }
    auto it = views.find(s.key);
    // The first stream of a key builds its view; later streams of the same key reuse it.
    if (it == views.end()) it = views.emplace(s.key, View(s.key)).first;
    if (!it->second) {
      s.conn->Finish();  // the task left the manager, or its directory cannot be listed
      Drop(i);
      continue;
    }
    // pollStreamView compares the view with this stream's own state, which is how each stream is
    // sent only its own changes.
    if (!s.conn->Send(pollStreamView(*s.st, *it->second))) {
      Drop(i);
      continue;
    }
    s.due = false;
    s.dir_written = false;
    s.looked = now;
    // dir is taken from each view, so a new run directory moves the watch at the next WatchDirs.
    s.dir = it->second->log_dir;
    ++i;
  }
}

void StreamHub::Drop(size_t index) {
  {
    std::lock_guard lock(mu_);
    auto it = followed_.find(subs_[index].key);
    // A key whose count reaches zero leaves followed_, and the feed stops noting that task.
    if (it != followed_.end() && --it->second <= 0) followed_.erase(it);
  }
  // Erasing shifts the later streams down, which is why callers that drop at i do not advance i.
  subs_.erase(subs_.begin() + static_cast<std::ptrdiff_t>(index));
}

}  // namespace vantor::web
