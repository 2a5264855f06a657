#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace vantor::base {

using Clock = std::chrono::steady_clock;
using CancelFn = std::function<void()>;

// Cancellation and an optional deadline, shared by copies. Cancelling a context cancels every
// context derived from it. Deadlines are checked lazily: Done() compares against the clock.
class Context {
 public:
  // A context that is never cancelled and has no deadline.
  static Context Background();
  static std::pair<Context, CancelFn> WithCancel(const Context& parent);
  static std::pair<Context, CancelFn> WithDeadline(const Context& parent, Clock::time_point at);
  static std::pair<Context, CancelFn> WithTimeout(const Context& parent, Clock::duration d);

  bool Done() const;
  // "context canceled" or "context deadline exceeded" once Done(); empty before.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Sleeps for d; false when the context ended first.
  bool SleepFor(Clock::duration d) const;
  // An eventfd that becomes readable once the context is cancelled (not at the deadline; use
  // PollTimeoutMs for that). Owned by the context.
  int WakeFd() const;
  // min(cap_ms, time left to the deadline) for poll(2); cap_ms < 0 means no cap.
  int PollTimeoutMs(int cap_ms) const;
  // Runs fn once when the context is cancelled (at once if it already is). The returned id can
  // be passed to RemoveCallback; callbacks must not block.
  uint64_t OnCancel(std::function<void()> fn) const;
  void RemoveCallback(uint64_t id) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

Error ContextCanceledError();
Error DeadlineExceededError();

}  // namespace vantor::base
