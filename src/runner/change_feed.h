#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

// Tells subscribers that task state changed, so that nobody has to poll the manager.
namespace vantor::runner {

// A serial number that grows by one with every published change. Listeners are called on the
// publishing thread after the change, outside the manager's lock; they must be quick and must
// not call back into the manager's lifecycle operations.
class ChangeFeed {
 public:
  using Listener = std::function<void(uint64_t serial)>;

  // Records one change and tells every listener.
  void Publish() {
    std::map<uint64_t, Listener> listeners;
    uint64_t serial;
    {
      std::lock_guard lock(mu_);
      serial = ++serial_;
      listeners = listeners_;
    }
    for (auto& [id, fn] : listeners) fn(serial);
  }
  // Adds a listener; the id is for Remove.
  uint64_t Add(Listener fn) {
    std::lock_guard lock(mu_);
    listeners_[++nextId_] = std::move(fn);
    return nextId_;
  }
  void Remove(uint64_t id) {
    std::lock_guard lock(mu_);
    listeners_.erase(id);
  }
  // The number of changes published so far.
  uint64_t Serial() const {
    std::lock_guard lock(mu_);
    return serial_;
  }

 private:
  mutable std::mutex mu_;
  uint64_t serial_ = 0;                     // guarded by mu_
  uint64_t nextId_ = 0;                     // guarded by mu_
  std::map<uint64_t, Listener> listeners_;  // guarded by mu_
};

}  // namespace vantor::runner
