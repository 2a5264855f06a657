#include "web/event_hub.h"

#include <algorithm>

#include "runner/manager.h"
#include "web/logs.h"

namespace vantor::web {
namespace {

// Removed tasks are remembered so that a resuming client learns of the removal; beyond this
// many the oldest are forgotten and resuming from before them needs a reset.
constexpr size_t kMaxRemoved = 4096;

void AppendEvent(std::string& out, uint64_t id, std::string_view event, std::string_view data) {
  out += "id: ";
  out += std::to_string(id);
  out += '\n';
  writeSSEEvent(out, event, data);
}

std::string RemovedJson(const std::string& key) {
  std::string out = "{\"key\":";
  base::AppendJsonString(out, key);
  out += '}';
  return out;
}

}  // namespace

EventHub::EventHub(runner::Manager& mgr, std::string hello, TaskEncoder task,
                   CatalogEncoder catalog, UsageEncoder usage, std::chrono::milliseconds ping_every)
    : mgr_(mgr),
      hello_(std::move(hello)),
      encode_task_(std::move(task)),
      encode_catalog_(std::move(catalog)),
      encode_usage_(std::move(usage)),
      ping_every_(ping_every) {
  // Called on a publishing thread, in serial order: only note the item and wake the pump.
  uint64_t from = 0;
  listener_ = mgr_.Changes().Add(
      [this](const runner::Change& c) {
        {
          std::lock_guard lock(mu_);
          if (c.kind == runner::ChangeKind::kCatalog) {
            pending_catalog_ = c.serial;
          } else {
            pending_[c.key] = c.serial;
          }
          pending_upto_ = c.serial;
        }
        cv_.notify_all();
      },
      &from);
  // Every item after `from` reaches the listener, so the tasks as read now are the baseline: a
  // change they already show comes again as an item and finds its encoding unchanged.
  std::map<std::string, Entry> entries;
  for (const auto& key : mgr_.TaskNames()) {
    if (auto json = encode_task_(key)) entries[key] = Entry{std::move(*json), from};
  }
  CatalogView catalog_view = encode_catalog_();
  {
    std::lock_guard lock(mu_);
    entries_ = std::move(entries);
    catalog_ = std::move(catalog_view);
    catalog_serial_ = baseline_ = current_ = from;
    pending_upto_ = std::max(pending_upto_, from);
  }
  if (encode_usage_) {
    usage_listener_ = mgr_.UsageSamples().Add([this](const runner::Change&) {
      {
        std::lock_guard lock(mu_);
        usage_sampled_ = true;
      }
      cv_.notify_all();
    });
  }
  pump_ = std::jthread([this](std::stop_token stop) { Pump(stop); });
}

EventHub::~EventHub() {
  mgr_.Changes().Remove(listener_);
  if (encode_usage_) mgr_.UsageSamples().Remove(usage_listener_);
  pump_.request_stop();
  cv_.notify_all();
  if (pump_.joinable()) pump_.join();
  std::lock_guard lock(mu_);
  for (auto& s : subs_) s.conn->Finish();
  subs_.clear();
}

size_t EventHub::Size() const {
  std::lock_guard lock(mu_);
  return subs_.size();
}

void EventHub::CatalogChanged() {
  // An item of its own, so that a client resuming after it still gets the catalog event.
  mgr_.Changes().Publish({}, runner::ChangeKind::kCatalog);
}

void EventHub::Apply() {
  std::map<std::string, uint64_t> tasks;
  uint64_t catalog_serial = 0;
  uint64_t upto = 0;
  {
    std::lock_guard lock(mu_);
    tasks.swap(pending_);
    catalog_serial = std::exchange(pending_catalog_, 0);
    upto = pending_upto_;
  }
  if (upto <= current_ && tasks.empty() && !catalog_serial) return;
  // Encoded outside the lock, each task as it is now: that may already show a later item of
  // it, whose own encoding then finds nothing new, so a task's events keep the order of its
  // changes.
  std::vector<std::pair<std::string, std::optional<std::string>>> encoded;
  encoded.reserve(tasks.size());
  for (const auto& [key, serial] : tasks) encoded.emplace_back(key, encode_task_(key));
  std::optional<CatalogView> catalog_view;
  if (catalog_serial) catalog_view = encode_catalog_();

  std::lock_guard lock(mu_);
  for (auto& [key, json] : encoded) {
    const uint64_t serial = tasks[key];
    auto it = entries_.find(key);
    if (!json) {
      if (it != entries_.end() && !it->second.json.empty()) {
        it->second.json.clear();
        it->second.serial = serial;
      }
      continue;
    }
    if (it != entries_.end() && it->second.json == *json) continue;
    entries_[key] = Entry{std::move(*json), serial};
  }
  if (catalog_view && catalog_view->fingerprint != catalog_.fingerprint) {
    catalog_ = std::move(*catalog_view);
    catalog_serial_ = catalog_serial;
  }
  current_ = std::max(current_, upto);
  ForgetOldRemovals();
}

void EventHub::ForgetOldRemovals() {
  size_t removed = std::count_if(entries_.begin(), entries_.end(),
                                 [](const auto& kv) { return kv.second.json.empty(); });
  while (removed > kMaxRemoved) {
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.json.empty() &&
          (oldest == entries_.end() || it->second.serial < oldest->second.serial)) {
        oldest = it;
      }
    }
    baseline_ = std::max(baseline_, oldest->second.serial);
    entries_.erase(oldest);
    --removed;
  }
}

std::string EventHub::EventsAfterLocked(uint64_t since) const {
  std::vector<std::pair<uint64_t, const std::pair<const std::string, Entry>*>> changed;
  // What waits for its publish goes out with it.
  for (const auto& kv : entries_) {
    if (kv.second.serial > since && kv.second.serial <= current_) {
      changed.emplace_back(kv.second.serial, &kv);
    }
  }
  std::stable_sort(changed.begin(), changed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  bool catalog_sent = catalog_serial_ <= since || catalog_serial_ > current_;
  for (const auto& [serial, kv] : changed) {
    if (!catalog_sent && catalog_serial_ <= serial) {
      AppendEvent(out, catalog_serial_, "catalog", catalog_.data);
      catalog_sent = true;
    }
    if (kv->second.json.empty()) {
      AppendEvent(out, serial, "task_removed", RemovedJson(kv->first));
    } else {
      AppendEvent(out, serial, "task", kv->second.json);
    }
  }
  if (!catalog_sent) AppendEvent(out, catalog_serial_, "catalog", catalog_.data);
  return out;
}

void EventHub::Open(std::shared_ptr<StreamConn> conn, std::optional<uint64_t> since) {
  std::string first;
  uint64_t upto = 0;  // what `first` brings the stream up to
  {
    std::lock_guard lock(mu_);
    upto = current_;
    std::string hello = hello_;
    // hello_ is an object: the serial goes in as its first member.
    hello.insert(1, "\"serial\":" + std::to_string(current_) + (hello.size() > 2 ? "," : ""));
    AppendEvent(first, current_, "hello", hello);
    if (since && (*since < baseline_ || *since > current_)) {
      // No id of its own: it marks no change, and the hello's id is where to resume from.
      writeSSEEvent(first, "reset", "{}");
    } else if (since) {
      first += EventsAfterLocked(*since);
    }
  }
  if (!conn->Send(first)) return;
  {
    std::lock_guard lock(mu_);
    // Whatever a round recorded since `first` was taken goes out with the next delivery: the
    // pump may have moved current_ on while `first` was being sent.
    subs_.push_back({std::move(conn), upto});
    deliver_ = true;
  }
  cv_.notify_all();
}

void EventHub::Pump(std::stop_token stop) {
  auto next_ping = std::chrono::steady_clock::now() + ping_every_;
  while (!stop.stop_requested()) {
    bool changed = false;
    bool sampled = false;
    {
      std::unique_lock lock(mu_);
      // No stream, no work: changes are looked at when the next stream opens.
      if (!cv_.wait(lock, stop, [&] { return !subs_.empty(); })) return;
      cv_.wait_until(lock, stop, next_ping,
                     [&] { return pending_upto_ > current_ || deliver_ || usage_sampled_; });
      changed = pending_upto_ > current_;
      deliver_ = false;
      sampled = std::exchange(usage_sampled_, false);
    }
    if (stop.stop_requested()) return;
    if (changed) Apply();
    std::string usage;
    if (sampled) writeSSEEvent(usage, "usage", encode_usage_());
    bool ping = std::chrono::steady_clock::now() >= next_ping;
    Deliver(ping, usage);
    if (ping) next_ping = std::chrono::steady_clock::now() + ping_every_;
  }
}

void EventHub::Deliver(bool ping, const std::string& usage) {
  std::vector<Sub> subs;
  std::vector<std::string> texts;
  {
    std::lock_guard lock(mu_);
    for (auto& s : subs_) {
      std::string text = s.sent < current_ ? EventsAfterLocked(s.sent) : std::string();
      s.sent = current_;
      text += usage;
      if (ping) text += ": ping\n\n";
      if (text.empty()) continue;
      subs.push_back(s);
      texts.push_back(std::move(text));
    }
  }
  std::vector<const StreamConn*> gone;
  for (size_t i = 0; i < subs.size(); ++i) {
    if (!subs[i].conn->Send(texts[i])) gone.push_back(subs[i].conn.get());
  }
  if (gone.empty()) return;
  std::lock_guard lock(mu_);
  std::erase_if(subs_, [&](const Sub& s) {
    return std::find(gone.begin(), gone.end(), s.conn.get()) != gone.end();
  });
}

}  // namespace vantor::web
