#include "web/stream_hub.h"

#include <map>

#include "runner/manager.h"
#include "web/server.h"

namespace vantor::web {
namespace {

constexpr auto kRoundEvery = std::chrono::milliseconds(500);

}  // namespace

StreamHub::StreamHub(runner::Manager& mgr, std::string logs_prefix)
    : mgr_(mgr), logs_prefix_(std::move(logs_prefix)) {
  // Called on the thread that changed a task: only note it and wake the pump.
  listener_ = mgr_.Changes().Add([this](uint64_t) {
    {
      std::lock_guard lock(mu_);
      changed_ = true;
    }
    cv_.notify_all();
  });
  pump_ = std::jthread([this](std::stop_token stop) { Pump(stop); });
}

StreamHub::~StreamHub() {
  mgr_.Changes().Remove(listener_);
  pump_.request_stop();
  cv_.notify_all();
  if (pump_.joinable()) pump_.join();
  std::lock_guard lock(mu_);
  for (auto& s : subs_) s.conn->Finish();
  subs_.clear();
}

base::Result<TaskView> StreamHub::View(const std::string& task_key) const {
  auto snap = mgr_.SnapshotTask(task_key);
  if (!snap) return viewTask(std::nullopt, "");
  snap->LogURLBase = logs_prefix_ + "/" + task_key + "/";
  return viewTask(apiTaskState(*snap), snap->LogDir);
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
  }
  cv_.notify_all();
}

size_t StreamHub::Size() const {
  std::lock_guard lock(mu_);
  return subs_.size();
}

void StreamHub::Pump(std::stop_token stop) {
  auto next = std::chrono::steady_clock::now() + kRoundEvery;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mu_);
      // Without a stream there is nothing to look at until one is added.
      if (!cv_.wait(lock, stop, [&] { return !subs_.empty(); })) return;
      cv_.wait_until(lock, stop, next, [&] { return changed_; });
      changed_ = false;
    }
    if (stop.stop_requested()) return;
    Round();
    next = std::chrono::steady_clock::now() + kRoundEvery;
  }
}

void StreamHub::Round() {
  std::vector<Sub> subs;
  {
    std::lock_guard lock(mu_);
    subs = subs_;
  }
  if (subs.empty()) return;
  std::map<std::string, base::Result<TaskView>> views;
  std::vector<const StreamConn*> gone;
  for (auto& s : subs) {
    auto it = views.find(s.key);
    if (it == views.end()) it = views.emplace(s.key, View(s.key)).first;
    bool keep = false;
    if (it->second) {
      keep = s.conn->Send(pollStreamView(*s.st, *it->second));
    } else {
      s.conn->Finish();  // the task left the manager, or its directory cannot be listed
    }
    if (!keep) gone.push_back(s.conn.get());
  }
  if (gone.empty()) return;
  std::lock_guard lock(mu_);
  std::erase_if(subs_, [&](const Sub& s) {
    return std::find(gone.begin(), gone.end(), s.conn.get()) != gone.end();
  });
}

}  // namespace vantor::web
