#include "runner/change_feed.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace vantor::runner {
namespace {

// Publishers number their items under a lock of their own and deliver after it, as the
// manager does; the listener must still see every item once, in serial order, and each
// publisher's items in the order it made them.
TEST(ChangeFeedTest, ItemsRecordedUnderALockReachListenersOnceInSerialOrder) {
  ChangeFeed feed;
  std::mutex seen_mu;
  std::vector<Change> seen;
  uint64_t from = 99;
  feed.Add(
      [&](const Change& c) {
        std::lock_guard lock(seen_mu);
        seen.push_back(c);
      },
      &from);
  EXPECT_EQ(from, 0u);

  constexpr int kThreads = 4;
  constexpr int kEach = 400;
  std::mutex publisher_mu;  // stands for the manager's lock
  std::vector<std::vector<uint64_t>> made(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < kEach; ++n) {
        {
          std::lock_guard lock(publisher_mu);
          made[i].push_back(feed.Record("t" + std::to_string(i), ChangeKind::kChanged));
        }
        feed.Deliver();
      }
    });
  }
  for (auto& t : threads) t.join();

  ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].serial, i + 1);
  for (int i = 0; i < kThreads; ++i) {
    std::vector<uint64_t> got;
    for (const auto& c : seen) {
      if (c.key == "t" + std::to_string(i)) got.push_back(c.serial);
    }
    EXPECT_EQ(got, made[i]) << "publisher " << i;
  }
  EXPECT_EQ(feed.Serial(), static_cast<uint64_t>(kThreads * kEach));
}

// A listener added while items wait for delivery gets exactly those after the serial it is
// told, so a subscriber's baseline plus its items misses nothing and repeats nothing.
TEST(ChangeFeedTest, ALateListenerGetsEveryItemAfterItsStartingSerial) {
  ChangeFeed feed;
  feed.Publish("a", ChangeKind::kAdded);
  feed.Record("a", ChangeKind::kChanged);  // recorded, not delivered yet
  std::vector<uint64_t> seen;
  uint64_t from = 0;
  uint64_t id = feed.Add([&](const Change& c) { seen.push_back(c.serial); }, &from);
  EXPECT_EQ(from, 1u);
  feed.Publish("b", ChangeKind::kRemoved);
  EXPECT_EQ(seen, (std::vector<uint64_t>{2, 3}));
  feed.Remove(id);
  feed.Publish({}, ChangeKind::kCatalog);
  EXPECT_EQ(seen.size(), 2u);
}

// Once Remove returns, the listener is neither running nor called again: its owner may go.
TEST(ChangeFeedTest, RemoveWaitsForARunningListener) {
  ChangeFeed feed;
  std::atomic<bool> inside{false}, release{false}, removed{false}, called_after{false};
  uint64_t id = feed.Add([&](const Change&) {
    if (removed.load()) called_after = true;
    inside = true;
    while (!release.load()) std::this_thread::yield();
  });
  std::thread publisher([&] { feed.Publish("a"); });
  while (!inside.load()) std::this_thread::yield();
  std::thread remover([&] {
    feed.Remove(id);
    removed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(removed.load());
  release = true;
  remover.join();
  publisher.join();
  feed.Publish("a");
  EXPECT_TRUE(removed.load());
  EXPECT_FALSE(called_after.load());
}

}  // namespace
}  // namespace vantor::runner
