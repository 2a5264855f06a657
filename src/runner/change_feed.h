#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// Tells subscribers what changed, so that nobody has to poll the manager or diff every task.
namespace vantor::runner {

enum class ChangeKind {
  kChanged,  // a task's record changed
  kAdded,    // a task was registered
  kRemoved,  // a task was forgotten
  kCatalog,  // the catalog was reloaded (no task key)
  kSample,   // a usage sample was taken (no task key)
};

// One published change. Serials grow by one per item, so a subscriber that saw serial n has
// seen every item up to n.
struct Change {
  uint64_t serial = 0;
  std::string key;  // the task's key; empty for kCatalog and kSample
  ChangeKind kind = ChangeKind::kChanged;
};

// Items are numbered when they are recorded, and a publisher records while it still holds the
// lock under which it made the change: two changes of one task are numbered in the order they
// were made. Listeners get every item once, in serial order, on a publishing thread after
// Deliver, never while the manager's lock is held; they must be quick and must not call back
// into the manager's lifecycle operations.
class ChangeFeed {
 public:
  using Listener = std::function<void(const Change&)>;

  // Numbers one change; it reaches the listeners at the next Deliver. Safe to call with the
  // publisher's own lock held: the feed's lock is taken last.
  uint64_t Record(std::string key, ChangeKind kind) {
    std::lock_guard lock(mu_);
    pending_.push_back({++serial_, std::move(key), kind});
    return serial_;
  }
  // Hands every recorded item not delivered yet to the listeners, in serial order.
  void Deliver() {
    std::lock_guard delivering(deliver_mu_);
    std::vector<Change> items;
    std::vector<Listener*> listeners;
    {
      std::lock_guard lock(mu_);
      items.swap(pending_);
      delivered_ = serial_;
      for (auto& [id, fn] : listeners_) listeners.push_back(&fn);
    }
    // listeners_ changes only under deliver_mu_ as well, so the pointers stay valid.
    for (const auto& item : items) {
      for (auto* fn : listeners) (*fn)(item);
    }
  }
  // Record, then Deliver: for a publisher without a lock of its own to keep the order under.
  uint64_t Publish(std::string key = {}, ChangeKind kind = ChangeKind::kChanged) {
    uint64_t serial = Record(std::move(key), kind);
    Deliver();
    return serial;
  }
  // Adds a listener; it gets every item after the serial returned in *from (when given),
  // including those recorded but not yet delivered. The id is for Remove.
  uint64_t Add(Listener fn, uint64_t* from = nullptr) {
    std::lock_guard delivering(deliver_mu_);
    std::lock_guard lock(mu_);
    listeners_[++next_id_] = std::move(fn);
    if (from) *from = delivered_;
    return next_id_;
  }
  // Once it returns, the listener is not running and is never called again.
  void Remove(uint64_t id) {
    std::lock_guard delivering(deliver_mu_);
    std::lock_guard lock(mu_);
    listeners_.erase(id);
  }
  // The number of changes recorded so far.
  uint64_t Serial() const {
    std::lock_guard lock(mu_);
    return serial_;
  }

 private:
  std::mutex deliver_mu_;  // held while listeners run; taken before mu_
  mutable std::mutex mu_;
  uint64_t serial_ = 0;                     // guarded by mu_
  uint64_t delivered_ = 0;                  // guarded by mu_; the last serial handed out
  uint64_t next_id_ = 0;                    // guarded by mu_
  std::vector<Change> pending_;             // guarded by mu_
  std::map<uint64_t, Listener> listeners_;  // guarded by mu_ and deliver_mu_
};

}  // namespace vantor::runner
