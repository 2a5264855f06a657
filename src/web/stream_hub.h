#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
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

// Every open task event stream, fed by one pump thread instead of a thread per stream. The pump
// subscribes to the manager's change items and looks at a task only when an item names a task
// some stream follows, or when inotify reports a write in the run directory of a followed task
// (rounds started by writes are at least 20 ms apart, so a chatty task cannot keep the pump
// busy; a stream that follows no file reads the directory's listing at most every 500 ms). A
// timer sends each stream a ping every 500 ms, and looks again only at the tasks whose
// directory could not be watched. A round looks at each task once (snapshot, encoding, log
// listing), however many streams follow it, and sends each stream only what changed for it.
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
  // One followed stream, as the pump keeps it.
  struct Sub {
    std::string key;
    std::shared_ptr<StreamState> st;
    std::shared_ptr<StreamConn> conn;
    std::string dir;           // the task's run directory as last looked at
    bool due = true;           // look at the task in the next round
    bool dir_written = false;  // its directory changed since it was last looked at
    std::chrono::steady_clock::time_point looked{};
  };
  base::Result<TaskView> View(const std::string& task_key) const;
  void Pump(std::stop_token stop);
  // Takes the new streams and the changed tasks the feed named.
  void TakeInbox();
  // Looks at the due streams and pings the others when `ping`.
  void Round(bool ping);
  // Waits until `deadline`, a change item or new stream, or a write to a watched directory;
  // the written directories go to written_.
  void Wait(std::chrono::steady_clock::time_point deadline);
  void Wake();
  // Watches exactly the directories of the followed streams; the streams of a directory
  // watched anew are looked at once more, for a write that came before the watch.
  void WatchDirs();
  void Drop(size_t index);

  runner::Manager& mgr_;
  std::string logs_prefix_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<Sub> added_;               // guarded by mu_: streams the pump has yet to take
  std::map<std::string, int> followed_;  // guarded by mu_: streams per task key
  std::set<std::string> changed_;        // guarded by mu_: followed tasks the feed named
  uint64_t listener_ = 0;
  base::Fd wake_;                       // eventfd: a change, a new stream, or the end
  base::Fd inotify_;                    // may be empty: then the ping timer reads every task again
  std::vector<Sub> subs_;               // pump thread only
  std::map<std::string, int> watched_;  // pump thread only: directory -> wd
  std::map<int, std::string> watched_dirs_;             // pump thread only: wd -> directory
  std::set<std::string> written_;                       // pump thread only
  std::chrono::steady_clock::time_point last_round_{};  // pump thread only
  std::jthread pump_;
};

}  // namespace vantor::web
