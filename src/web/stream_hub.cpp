#include "web/stream_hub.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <map>
#include <set>

#include "runner/manager.h"
#include "web/server.h"

namespace vantor::web {
namespace {

constexpr auto kRoundEvery = std::chrono::milliseconds(500);
// The least time between two rounds started by log writes.
constexpr auto kWriteGap = std::chrono::milliseconds(20);
constexpr uint32_t kWatchMask = IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE;

}  // namespace

StreamHub::StreamHub(runner::Manager& mgr, std::string logs_prefix)
    : mgr_(mgr), logs_prefix_(std::move(logs_prefix)) {
  if (auto fd = base::MakeEventFd()) wake_ = std::move(*fd);
  if (int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC); fd >= 0) inotify_ = base::Fd(fd);
  // Called on the thread that changed a task: only note it and wake the pump.
  listener_ = mgr_.Changes().Add([this](uint64_t) {
    {
      std::lock_guard lock(mu_);
      changed_ = true;
    }
    cv_.notify_all();
    Wake();
  });
  pump_ = std::jthread([this](std::stop_token stop) { Pump(stop); });
}

StreamHub::~StreamHub() {
  mgr_.Changes().Remove(listener_);
  pump_.request_stop();
  cv_.notify_all();
  Wake();
  if (pump_.joinable()) pump_.join();
  std::lock_guard lock(mu_);
  for (auto& s : subs_) s.conn->Finish();
  subs_.clear();
}

base::Result<TaskView> StreamHub::View(const std::string& task_key) const {
  auto snap = mgr_.SnapshotTask(task_key);
  if (!snap) return viewTask(std::nullopt, "");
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
    subs_.push_back({std::move(task_key), std::move(st), std::move(conn)});
    changed_ = true;  // a round now starts watching the stream's log directory
  }
  cv_.notify_all();
  Wake();
}

size_t StreamHub::Size() const {
  std::lock_guard lock(mu_);
  return subs_.size();
}

void StreamHub::Wake() {
  if (wake_) (void)base::WriteAll(wake_.Get(), std::string_view("\1\0\0\0\0\0\0\0", 8));
}

void StreamHub::Wait(std::chrono::steady_clock::time_point deadline) {
  if (!wake_) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [&] { return changed_; });
    changed_ = false;
    return;
  }
  while (true) {
    {
      std::lock_guard lock(mu_);
      if (changed_) {
        changed_ = false;
        return;
      }
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    pollfd fds[2] = {{wake_.Get(), POLLIN, 0}, {inotify_ ? inotify_.Get() : -1, POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) return;
    char buf[4096];
    if (fds[0].revents & POLLIN) {
      while (::read(wake_.Get(), buf, sizeof buf) > 0) {
      }
      return;  // a change, a new stream, or the end: the caller looks
    }
    if (fds[1].revents & POLLIN) {
      while (::read(inotify_.Get(), buf, sizeof buf) > 0) {
      }
      // Writes come in bursts: one round for all of them, not one per write.
      auto earliest = last_round_ + kWriteGap;
      if (earliest > std::chrono::steady_clock::now()) std::this_thread::sleep_until(earliest);
      return;
    }
  }
}

void StreamHub::WatchDirs(const std::vector<std::string>& dirs) {
  if (!inotify_) return;
  std::set<std::string> want(dirs.begin(), dirs.end());
  for (auto it = watched_.begin(); it != watched_.end();) {
    if (want.contains(it->first)) {
      ++it;
      continue;
    }
    ::inotify_rm_watch(inotify_.Get(), it->second);
    it = watched_.erase(it);
  }
  for (const auto& dir : want) {
    if (watched_.contains(dir)) continue;
    // A directory that cannot be watched (gone, or out of watches) is read by the timed rounds.
    int wd = ::inotify_add_watch(inotify_.Get(), dir.c_str(), kWatchMask | IN_ONLYDIR);
    if (wd >= 0) watched_[dir] = wd;
  }
}

void StreamHub::Pump(std::stop_token stop) {
  auto next = std::chrono::steady_clock::now() + kRoundEvery;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mu_);
      // Without a stream there is nothing to look at until one is added.
      if (!cv_.wait(lock, stop, [&] { return !subs_.empty(); })) return;
    }
    Wait(next);
    if (stop.stop_requested()) return;
    last_round_ = std::chrono::steady_clock::now();
    WatchDirs(Round());
    next = std::chrono::steady_clock::now() + kRoundEvery;
  }
}

std::vector<std::string> StreamHub::Round() {
  std::vector<Sub> subs;
  {
    std::lock_guard lock(mu_);
    subs = subs_;
  }
  if (subs.empty()) return {};
  std::map<std::string, base::Result<TaskView>> views;
  std::vector<const StreamConn*> gone;
  std::vector<std::string> dirs;
  for (auto& s : subs) {
    auto it = views.find(s.key);
    if (it == views.end()) it = views.emplace(s.key, View(s.key)).first;
    bool keep = false;
    if (it->second) {
      keep = s.conn->Send(pollStreamView(*s.st, *it->second));
    } else {
      s.conn->Finish();  // the task left the manager, or its directory cannot be listed
    }
    if (!keep) {
      gone.push_back(s.conn.get());
    } else if (!s.st->file.empty() && !it->second->log_dir.empty()) {
      dirs.push_back(it->second->log_dir);
    }
  }
  if (gone.empty()) return dirs;
  std::lock_guard lock(mu_);
  std::erase_if(subs_, [&](const Sub& s) {
    return std::find(gone.begin(), gone.end(), s.conn.get()) != gone.end();
  });
  return dirs;
}

}  // namespace vantor::web
