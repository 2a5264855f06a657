#include "runner/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>

namespace vantor::runner {
namespace {

// Jobs may block for the life of a process: a new job must never queue behind them.
TEST(ThreadSet, BlockedJobsNeverHoldBackANewOne) {
  ThreadSet set;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < 3; ++i) set.Spawn([released] { released.wait(); });
  std::promise<void> ran;
  set.Spawn([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  release.set_value();
  set.JoinAll();
  EXPECT_EQ(set.Size(), 0u);
}

// A job that throws is logged; its worker and the process go on to the next job.
TEST(ThreadSet, ThrowingJobIsLoggedAndTheWorkerGoesOn) {
  ThreadSet set;
  testing::internal::CaptureStderr();
  set.Spawn([] { throw std::runtime_error("boom"); });
  std::promise<void> ran;
  set.Spawn([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  set.JoinAll();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "vantor: task worker: boom\n");
}

// A finished worker takes the next job instead of a new thread being made for it.
TEST(ThreadSet, IdleWorkerIsReused) {
  ThreadSet set;
  for (int i = 0; i < 20; ++i) {
    std::promise<void> done;
    set.Spawn([&] { done.set_value(); });
    done.get_future().wait();
    // The next job arrives once the worker waits for it.
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (set.Waiting() == 0 && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(set.Size(), 1u);
}

// Idle workers leave after the idle limit; those leaving collect the ones that left before.
TEST(ThreadSet, IdleWorkersLeaveAndAreCollected) {
  ThreadSet set(std::chrono::milliseconds(50));
  std::latch all(5);
  for (int i = 0; i < 5; ++i) set.Spawn([&] { all.arrive_and_wait(); });
  EXPECT_EQ(set.Size(), 5u);
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (set.Size() > 1 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_LE(set.Size(), 1u);
  EXPECT_EQ(set.Waiting(), 0u);
}

// JoinAll runs jobs to their end, also those started by the jobs it is joining, and the set
// works as before afterwards.
TEST(ThreadSet, JoinAllRunsJobsStartedByJobs) {
  ThreadSet set;
  std::atomic<int> count{0};
  std::latch started(1);
  set.Spawn([&] {
    started.count_down();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    set.Spawn([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ++count;
    });
    ++count;
  });
  started.wait();
  set.JoinAll();
  EXPECT_EQ(count.load(), 2);
  EXPECT_EQ(set.Size(), 0u);

  std::promise<void> ran;
  set.Spawn([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace vantor::runner
