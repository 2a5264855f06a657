#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "web/http_server.h"
#include "web/logs.h"

namespace vantor::runner {
class Manager;
}

namespace vantor::web {

// Every open task event stream, fed by one pump thread instead of a thread per stream. A round
// runs every 500 ms and at once when the manager publishes a task change; it looks at each
// followed task once (snapshot, encoding, log listing), however many streams follow it, and
// sends each stream only what changed for it, then a ping.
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
  void Round();

  runner::Manager& mgr_;
  std::string logs_prefix_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<Sub> subs_;  // guarded by mu_
  bool changed_ = false;   // guarded by mu_
  uint64_t listener_ = 0;
  std::jthread pump_;
};

}  // namespace vantor::web
