#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/result.h"
#include "web/http_server.h"
#include "web/logs.h"

namespace vantor::runner {
class Manager;
}

namespace vantor::web {

// Every open task event stream, fed by one pump thread instead of a thread per stream. A round
// runs every 500 ms, at once when the manager publishes a task change, and as soon as a followed
// log file is written (inotify on the run directories of streams that follow a file; rounds
// triggered by writes are at least 20 ms apart, so a chatty task cannot keep the pump busy). A
// round looks at each followed task once (snapshot, encoding, log listing), however many streams
// follow it, and sends each stream only what changed for it, then a ping.
class StreamHub {
 public:
  // `logs_prefix` builds each task's logURLBase. mgr must outlive the hub.
  StreamHub(runner::Manager& mgr, std::string logs_prefix);
  ~StreamHub();  // stops the pump and ends the streams still open
  StreamHub(const StreamHub&) = delete;
  StreamHub& operator=(const StreamHub&) = delete;

  // One poll of `task_key` for `st` right now (the stream's first answer). Fails with "task not
  // found" or a listing error.
  base::Result<std::string> Poll(const std::string& task_key, StreamState& st) const;
  // Follows the stream from the next round on.
  void Add(std::string task_key, std::shared_ptr<StreamState> st, std::shared_ptr<StreamConn> conn);
  // Streams followed right now (tests and benchmarks).
  size_t Size() const;

 private:
  struct Sub {
    std::string key;
    std::shared_ptr<StreamState> st;
    std::shared_ptr<StreamConn> conn;
  };
  base::Result<TaskView> View(const std::string& task_key) const;
  void Pump(std::stop_token stop);
  // The directories whose files the streams follow after the round.
  std::vector<std::string> Round();
  // Waits until `deadline`, a task change or a write to a watched directory.
  void Wait(std::chrono::steady_clock::time_point deadline);
  void Wake();
  // Watches exactly `dirs` (pump thread only).
  void WatchDirs(const std::vector<std::string>& dirs);

  runner::Manager& mgr_;
  std::string logs_prefix_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<Sub> subs_;  // guarded by mu_
  bool changed_ = false;   // guarded by mu_
  uint64_t listener_ = 0;
  base::Fd wake_;     // eventfd: a change, a new stream, or the end
  base::Fd inotify_;  // may be empty: then only the rounds every 500 ms read the logs
  std::map<std::string, int> watched_;  // pump thread only: directory -> watch descriptor
  std::chrono::steady_clock::time_point last_round_{};  // pump thread only
  std::jthread pump_;
};

}  // namespace vantor::web
