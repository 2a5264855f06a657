#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "web/http_server.h"

namespace vantor::runner {
class Manager;
}

namespace vantor::web {

// The daemon-wide event stream: every task change and catalog change, each event numbered with
// the serial of the change item that brought it, so that a client can resume. One pump thread,
// woken by the change feed, encodes each task a change item names (once per round however many
// items named it) and feeds every open stream; an idle stream costs a keep-alive ping now and
// then, nothing else.
class EventHub {
 public:
  // One task as the task list serves it; nullopt when the manager no longer has it.
  using TaskEncoder = std::function<std::optional<std::string>(const std::string& key)>;
  // The data of a catalog event, and what tells one catalog from another (the event goes out
  // only when that changed).
  struct CatalogView {
    std::string data;
    std::string fingerprint;
  };
  using CatalogEncoder = std::function<CatalogView()>;
  // The data of a usage event: the latest figures of every running task, by key.
  using UsageEncoder = std::function<std::string()>;

  // `hello` is the JSON object of the first event without its serial; `ping_every` spaces the
  // keep-alive comments. mgr must outlive the hub.
  // `usage` (optional) is asked after each usage sample of the manager; its event carries no
  // serial, since figures are not state a client resumes from.
  EventHub(runner::Manager& mgr, std::string hello, TaskEncoder task, CatalogEncoder catalog,
           UsageEncoder usage = nullptr,
           std::chrono::milliseconds ping_every = std::chrono::seconds(15));
  ~EventHub();  // stops the pump and ends the streams still open
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // What a new stream gets first: hello, then the changes after `since` (or a reset when
  // `since` is older than what the hub remembers, or from another daemon); the stream is
  // followed from there on. Without `since` only hello.
  void Open(std::shared_ptr<StreamConn> conn, std::optional<uint64_t> since);
  // Publishes a catalog change item; the catalog event follows if its data changed.
  void CatalogChanged();
  // Streams followed right now (tests and benchmarks).
  size_t Size() const;

 private:
  struct Entry {
    std::string json;  // empty once removed
    uint64_t serial = 0;
  };
  struct Sub {
    std::shared_ptr<StreamConn> conn;
    uint64_t sent = 0;  // the serial this stream is up to date with
  };
  void Pump(std::stop_token stop);
  // Encodes what the change items gathered since the last round name, and brings entries_ and
  // current_ up to the last of them.
  void Apply();
  // Every event after `since`, in serial order. Needs mu_.
  std::string EventsAfterLocked(uint64_t since) const;
  void Deliver(bool ping, const std::string& usage);
  void ForgetOldRemovals();

  runner::Manager& mgr_;
  const std::string hello_;
  const TaskEncoder encode_task_;
  const CatalogEncoder encode_catalog_;
  const UsageEncoder encode_usage_;
  const std::chrono::milliseconds ping_every_;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::string, Entry> entries_;  // guarded by mu_; task key -> last sent state
  CatalogView catalog_;                   // guarded by mu_
  uint64_t catalog_serial_ = 0;           // guarded by mu_
  uint64_t baseline_ = 0;                 // guarded by mu_; resuming from before this needs a reset
  uint64_t current_ = 0;                  // guarded by mu_; every item up to it is in entries_
  // Items delivered since the last round, by task: the latest serial of each. Bounded by the
  // number of tasks, however long no stream is open.
  std::map<std::string, uint64_t> pending_;  // guarded by mu_
  uint64_t pending_catalog_ = 0;             // guarded by mu_; 0: no catalog item pending
  uint64_t pending_upto_ = 0;                // guarded by mu_; the last item delivered
  bool deliver_ = false;                     // guarded by mu_; a new stream waits for its catch-up
  bool usage_sampled_ = false;               // guarded by mu_; a usage sample since the last round
  std::vector<Sub> subs_;                    // guarded by mu_
  uint64_t listener_ = 0;
  uint64_t usage_listener_ = 0;
  std::jthread pump_;
};

}  // namespace vantor::web
