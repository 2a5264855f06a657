/*
 * Tests the retry-delay table; the registration loop's heartbeat, backoff, wake-up and shutdown on
 * a real thread with a counting fake register function; and the reregistrar's argument checks,
 * success and failure reporting.
 */
#include "app/velmora.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/testutil.h"

namespace vantor::app {
namespace {

using namespace std::chrono_literals;

TEST(Velmora, RetryDelays) {
  // Out-of-range counts clamp: -3 maps to the first delay and 9 to the last.
  const std::pair<int, int> cases[] = {{-3, 1}, {0, 1}, {1, 2}, {2, 5}, {3, 10}, {4, 30}, {9, 30}};
  for (auto [failures, secs] : cases) {
    EXPECT_EQ(velmoraRuntimeRetryDelay(failures).count(), secs) << failures;
  }
}

// Records the calls of a register function that fails while `fail` is set.
struct FakeRegister {
  // mu guards calls because the loop thread increments it while the test thread reads it.
  std::mutex mu;
  int calls = 0;
  std::atomic<bool> fail{false};
  RegisterFn Fn() {
    return [this](const velmorahost::RuntimeRegistration&) -> base::Status {
      std::lock_guard lock(mu);
      ++calls;
      if (fail) return base::Fail("refused");
      return base::Ok();
    };
  }
  int Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
};

bool WaitCalls(FakeRegister& f, int n) {
  // Polls up to 200 times at 25 ms, about 5 s, before giving up.
  for (int i = 0; i < 200 && f.Calls() < n; ++i) std::this_thread::sleep_for(25ms);
  return f.Calls() >= n;
}

TEST(Velmora, RegistrationHeartbeatsWakeUpAndShutdown) {
  FakeRegister fake;
  WakeSignal wake;
  velmorahost::RuntimeRegistration rec;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::jthread loop(
      [&, c = ctx] { runVelmoraRuntimeRegistration(c, fake.Fn(), rec, 50ms, &wake); });
  EXPECT_TRUE(WaitCalls(fake, 3));  // first attempt at once, then heartbeats
  // A failure backs off for 1 s, but a wake-up retries at once.
  fake.fail = true;
  int before = fake.Calls();
  // This call fails, so the loop now backs off 1 s before the next attempt.
  EXPECT_TRUE(WaitCalls(fake, before + 1));
  wake.Post();
  wake.Post();  // collapses with the first
  EXPECT_TRUE(WaitCalls(fake, before + 2));
  // Cancelling makes the loop return through Done, so the join finishes.
  cancel();
  loop.join();
}

TEST(Velmora, ReregisterSwitchesHostAndReportsFailure) {
  velmorahost::RuntimeRegistration rec;
  rec.ListenAddr = "127.0.0.1:1";
  EXPECT_EQ(VelmoraReregistrar(nullptr, rec, nullptr).Reregister("http://h", "t").error().Message(),
            "velmora host client is required");
  // Registration goes through the fake, so the client is only handed UpdateConfig calls.
  velmorahost::Client client("http://127.0.0.1:9", "old");
  EXPECT_EQ(VelmoraReregistrar(&client, rec, nullptr).Reregister("http://h", "t").error().Message(),
            "velmora runtime register function is required");
  FakeRegister fake;
  VelmoraReregistrar rereg(&client, rec, fake.Fn());
  auto ok = rereg.Reregister("http://127.0.0.1:10/", "new");
  ASSERT_TRUE(ok);
  // The result is the record given at construction, not anything read back from the host.
  EXPECT_EQ(ok->ListenAddr, "127.0.0.1:1");
  fake.fail = true;
  // The fake's failure message comes back without any added context.
  EXPECT_EQ(rereg.Reregister("http://127.0.0.1:11", "n").error().Message(), "refused");
}

}  // namespace
}  // namespace vantor::app
