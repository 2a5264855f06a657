/*
 * Tests that cancelling a parent reaches a child and its wake descriptor, that a child inherits a
 * shorter parent deadline and reports it, and that cancelling a child leaves the parent running.
 */
#include "base/context.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

namespace vantor::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenAndWakeFd) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, child_cancel] = Context::WithCancel(parent);
  int fd = child.WakeFd();
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(child.Done());
  EXPECT_TRUE(child.Err().Empty());
  // Cancel comes from another thread after 10 ms, so poll is normally already waiting when the
  // eventfd is written.
  std::jthread t([&, c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err().Message(), "context canceled");
  EXPECT_FALSE(child.SleepFor(1s));
}

TEST(Context, DeadlineIsInheritedAndReported) {
  auto [parent, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  auto [child, child_cancel] = Context::WithTimeout(parent, 1h);
  // The 1 h timeout is capped by the parent's 20 ms, so SleepFor ends early and returns false.
  EXPECT_FALSE(child.SleepFor(5s));
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err().Message(), "context deadline exceeded");
  // Once past the deadline the poll timeout is 0, whatever the cap.
  EXPECT_EQ(child.PollTimeoutMs(100), 0);
}

TEST(Context, ChildCancelLeavesParentAlone) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, child_cancel] = Context::WithCancel(parent);
  child_cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  // A child made from a cancelled parent starts cancelled.
  cancel();
  auto [late, late_cancel] = Context::WithCancel(parent);
  EXPECT_TRUE(late.Done());
}

}  // namespace
}  // namespace vantor::base
