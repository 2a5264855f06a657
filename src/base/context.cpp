/*
 * Implements cancellable contexts as one shared State per context, linked to its parent by a
 * strong pointer upward and a cancel callback registered downward. Cancel sets the flag once under
 * the mutex and signals the eventfd if it exists. It then takes the callback map, wakes sleepers
 * and runs the callbacks outside the lock, so a parent's cancel reaches each child through its
 * callback. Deadlines are fixed at creation as the earlier of the context's own and its parent's,
 * and are compared against the clock only when asked.
 */
#include "base/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "base/fd.h"

namespace vantor::base {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;                     // guarded by mu
  Error err;                                  // guarded by mu
  std::optional<Clock::time_point> deadline;  // effective: min of own and parent's; immutable
  Fd wake;                                    // guarded by mu; created on first WakeFd()
  std::map<uint64_t, std::function<void()>> callbacks;  // guarded by mu
  uint64_t next_id = 1;                                 // guarded by mu
  std::shared_ptr<State> parent;                        // keeps the chain alive
  uint64_t parent_cb = 0;                               // our callback id in the parent

  // Unregisters from the parent, so a long-lived parent's callback map does not grow with every
  // child that has gone away.
  ~State() {
    if (parent && parent_cb) {
      std::lock_guard lock(parent->mu);
      parent->callbacks.erase(parent_cb);
    }
  }

  void Cancel(const Error& e) {
    std::map<uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard lock(mu);
      // Only the first cancel counts, so err keeps the first error and each callback runs once.
      if (cancelled) return;
      cancelled = true;
      err = e;
      if (wake) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake.Get(), &one, sizeof one);
      }
      // Running callbacks after mu is released matters: a callback may drop the last reference to
      // a child, whose destructor locks this mutex again.
      cbs.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : cbs) fn();
  }
};

Error ContextCanceledError() {
  return Error::New("context canceled", std::errc::operation_canceled);
}
Error DeadlineExceededError() {
  return Error::New("context deadline exceeded", std::errc::timed_out);
}

Context Context::Background() { return Context(std::make_shared<State>()); }

std::pair<Context, CancelFn> Context::WithDeadline(const Context& parent, Clock::time_point at) {
  auto s = std::make_shared<State>();
  s->deadline = at;
  // For example, with a parent due in 20 ms and a child asking for 1 h, the child gets the
  // parent's 20 ms.
  if (parent.s_->deadline && *parent.s_->deadline < at) s->deadline = parent.s_->deadline;
  s->parent = parent.s_;
  std::weak_ptr<State> weak = s;
  // Weak pointers keep the parent's callback and the returned cancel function from keeping the
  // child alive. If the parent is already cancelled, OnCancel runs the callback at once and
  // returns 0, so the child starts cancelled.
  s->parent_cb = parent.OnCancel([weak] {
    if (auto child = weak.lock()) child->Cancel(ContextCanceledError());
  });
  CancelFn cancel = [weak] {
    if (auto child = weak.lock()) child->Cancel(ContextCanceledError());
  };
  return {Context(s), cancel};
}

std::pair<Context, CancelFn> Context::WithCancel(const Context& parent) {
  auto [ctx, cancel] = WithDeadline(parent, Clock::time_point::max());
  // WithCancel is a deadline of max that is then cleared unless an earlier parent deadline
  // replaced it, so a chain without deadlines stays without one.
  if (ctx.s_->deadline == Clock::time_point::max()) ctx.s_->deadline.reset();
  return {ctx, cancel};
}

std::pair<Context, CancelFn> Context::WithTimeout(const Context& parent, Clock::duration d) {
  return WithDeadline(parent, Clock::now() + d);
}

bool Context::Done() const {
  {
    std::lock_guard lock(s_->mu);
    if (s_->cancelled) return true;
  }
  // Being past the deadline is computed on each call rather than recorded, so Done and Err agree
  // without a timer.
  return s_->deadline && Clock::now() >= *s_->deadline;
}

Error Context::Err() const {
  {
    std::lock_guard lock(s_->mu);
    if (s_->cancelled) return s_->err;
  }
  if (s_->deadline && Clock::now() >= *s_->deadline) return DeadlineExceededError();
  return Error();
}

std::optional<Clock::time_point> Context::Deadline() const { return s_->deadline; }

bool Context::SleepFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  bool hit_deadline = false;
  if (s_->deadline && *s_->deadline < until) {
    until = *s_->deadline;
    hit_deadline = true;
  }
  std::unique_lock lock(s_->mu);
  // Returns on cancellation through cv or when until passes; the result is false if the context
  // was cancelled or the wait ended at the capped deadline.
  bool cancelled = s_->cv.wait_until(lock, until, [&] { return s_->cancelled; });
  return !cancelled && !hit_deadline;
}

int Context::WakeFd() const {
  std::lock_guard lock(s_->mu);
  if (!s_->wake) {
    auto fd = MakeEventFd();
    // If the eventfd cannot be made the result is -1, which poll ignores, so callers then see only
    // their timeout.
    if (!fd) return -1;
    s_->wake = std::move(*fd);
    // Cancel writes only to a descriptor that already exists, so a context cancelled before its
    // first WakeFd call is marked readable here.
    if (s_->cancelled) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(s_->wake.Get(), &one, sizeof one);
    }
  }
  return s_->wake.Get();
}

int Context::PollTimeoutMs(int cap_ms) const {
  if (!s_->deadline) return cap_ms;
  // Rounded up, so 0.3 ms left gives 1 rather than a zero timeout.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*s_->deadline - Clock::now()).count();
  if (left < 0) left = 0;
  // With no cap, the time left is bounded by 2^30 ms to fit in an int; for example, a deadline 5 s
  // away gives 5000.
  if (cap_ms < 0) return static_cast<int>(std::min<long long>(left, 1LL << 30));
  return static_cast<int>(std::min<long long>(left, cap_ms));
}

uint64_t Context::OnCancel(std::function<void()> fn) const {
  {
    std::lock_guard lock(s_->mu);
    if (!s_->cancelled) {
      uint64_t id = s_->next_id++;
      s_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  // The context is already cancelled, so fn runs now in the caller's thread outside the lock; the
  // id 0 means nothing was registered, and RemoveCallback ignores it.
  fn();
  return 0;
}

void Context::RemoveCallback(uint64_t id) const {
  if (id == 0) return;
  std::lock_guard lock(s_->mu);
  s_->callbacks.erase(id);
}

}  // namespace vantor::base
