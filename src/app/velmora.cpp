/*
 * Keeps a runtime registered with the host through four parts: a retry-delay table, an
 * eventfd-backed wake-up, a loop that calls a register function on a fixed interval or after a
 * backoff, and a reregistrar that points the client at a new host and registers once. The loop
 * waits in poll on both the context's wake descriptor and the WakeSignal's. Either cancellation or
 * a posted wake-up can therefore end a wait early.
 */
#include "app/velmora.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "base/log.h"

namespace vantor::app {

std::chrono::seconds velmoraRuntimeRetryDelay(int failures_before) {
  static constexpr int kDelays[] = {1, 2, 5, 10, 30};
  // Clamping to 0..4 keeps the index inside the five-entry table; for example, 9 failures gives
  // index 4 (30 s) and -3 gives index 0 (1 s).
  if (failures_before < 0) failures_before = 0;
  if (failures_before > 4) failures_before = 4;
  return std::chrono::seconds(kDelays[failures_before]);
}

WakeSignal::WakeSignal() {
  auto fd = base::MakeEventFd();
  if (fd) fd_ = std::move(*fd);
}

void WakeSignal::Post() {
  uint64_t one = 1;
  // A second Post before a Take only adds to the eventfd counter rather than queueing another
  // event.
  [[maybe_unused]] ssize_t n = ::write(fd_.Get(), &one, sizeof one);
}

bool WakeSignal::Take() {
  uint64_t v = 0;
  return ::read(fd_.Get(), &v, sizeof v) == static_cast<ssize_t>(sizeof v) && v > 0;
}

void runVelmoraRuntimeRegistration(const base::Context& ctx, const RegisterFn& reg,
                                   const velmorahost::RuntimeRegistration& record,
                                   std::chrono::milliseconds interval, WakeSignal* wake) {
  if (!reg) {
    base::Diag("velmora runtime registration:", "register function is required");
    return;
  }
  if (interval <= std::chrono::milliseconds::zero()) interval = std::chrono::seconds(15);
  int failures = 0;
  while (true) {
    std::chrono::milliseconds wait = interval;
    // failures counts the failures before this attempt, so the first failure waits 1 s and the
    // second 2 s; a success resets it and goes back to the interval.
    if (auto st = reg(record); !st) {
      auto delay = velmoraRuntimeRetryDelay(failures);
      wait = delay;
      base::Diag("velmora runtime registration:", st.error().Message(), "(retrying in",
                 std::to_string(delay.count()) + "s)");
      ++failures;
    } else {
      failures = 0;
    }
    auto until = base::Clock::now() + wait;
    while (true) {
      if (ctx.Done()) return;
      // Rounding up keeps a sub-millisecond remainder from becoming 0 and ending the wait before
      // `until`.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - base::Clock::now());
      if (left.count() <= 0) break;
      // With no WakeSignal the second entry's descriptor is -1, which poll ignores.
      pollfd fds[2] = {{ctx.WakeFd(), POLLIN, 0}, {wake ? wake->Fd() : -1, POLLIN, 0}};
      // PollTimeoutMs shortens the wait to the context's deadline, because the context's wake
      // descriptor only becomes readable on cancellation.
      int n = ::poll(fds, 2, ctx.PollTimeoutMs(static_cast<int>(left.count())));
      if (ctx.Done()) return;
      // Only a consumed wake-up cuts the wait short; a cancelled context is caught by Done, and
      // any other return loops to recompute the time left.
      if (n > 0 && wake && (fds[1].revents & POLLIN) && wake->Take()) break;
    }
  }
}

VelmoraReregistrar::VelmoraReregistrar(velmorahost::Client* client,
                                       velmorahost::RuntimeRegistration record, RegisterFn reg)
    : client_(client), record_(std::move(record)), reg_(std::move(reg)) {}

base::Result<velmorahost::RuntimeRegistration> VelmoraReregistrar::Reregister(
    const std::string& api_base, const std::string& token) {
  if (client_ == nullptr) return base::Fail("velmora host client is required");
  if (!reg_) return base::Fail("velmora runtime register function is required");
  // The client is switched before registering, so a failed registration still leaves it pointed at
  // the new host.
  client_->UpdateConfig(api_base, token);
  if (auto st = reg_(record_); !st) return base::Fail(st.error());
  return record_;
}

}  // namespace vantor::app
