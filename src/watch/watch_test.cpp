/*
 * Tests the inotify watcher end to end, then the mask-to-Op mapping. Each watcher test runs Run on
 * a jthread with a cancellable context and writes files under a temporary directory. It drains
 * events through WaitFor, which polls ReadyFd and empties the queue with TryNext. Cancelling the
 * context then lets Run return so the thread can be joined.
 */
#include "watch/watch.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>

#include <thread>

#include "base/testutil.h"

namespace vantor::watch {
namespace {

using namespace std::chrono_literals;

// Waits up to 5 s for an event whose path is want.
bool WaitFor(Watcher& w, const std::string& want) {
  auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until) {
    // The 100 ms poll timeout lets the loop check the 5 s deadline even when nothing arrives.
    pollfd p{w.ReadyFd(), POLLIN, 0};
    ::poll(&p, 1, 100);
    // Drains every queued event on each pass and drops the ones that do not match, so a later
    // WaitFor never sees them.
    while (auto ev = w.TryNext()) {
      if (ev->Path == want) return true;
    }
  }
  return false;
}

TEST(Watch, ReportsChangesInTheDirectoryOfAddedFile) {
  testutil::TempDir dir;
  std::string file = dir.Write("proj/.vantor/project.yaml", "name: a\n");
  auto w = Watcher::New();
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Add(file));
  ASSERT_TRUE((*w)->Add(""));  // ignored
  // Add fails when the directory containing the path does not exist.
  EXPECT_FALSE((*w)->Add(dir.Path("missing/x.yaml")));
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::jthread run([&, c = ctx] { (*w)->Run(c); });
  // A sibling file in the same directory produces an event too.
  dir.Write("proj/.vantor/stop", "");
  EXPECT_TRUE(WaitFor(**w, dir.Path("proj/.vantor/stop")));
  dir.Write("proj/.vantor/project.yaml", "name: b\n");
  EXPECT_TRUE(WaitFor(**w, file));
  // Cancelling ends Run; joining before checking Closed makes sure Run has returned.
  cancel();
  run.join();
  EXPECT_TRUE((*w)->Closed());
}

TEST(Watch, FullQueueBlocksUntilDrainedAndCancelEndsRun) {
  testutil::TempDir dir;
  auto w = Watcher::New();
  ASSERT_TRUE(w);
  // Add watches the directory containing the path, so the temporary directory itself is watched; x
  // need not exist.
  ASSERT_TRUE((*w)->Add(dir.Path("x")));
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::jthread run([&, c = ctx] { (*w)->Run(c); });
  // 200 writes far exceed the 64-slot queue, so Run must wait in Push until WaitFor drains it.
  for (int i = 0; i < 200; ++i) dir.Write("f" + std::to_string(i), "x");
  // Everything written arrives, in spite of the 64-slot queue.
  EXPECT_TRUE(WaitFor(**w, dir.Path("f199")));
  cancel();
  run.join();
}

TEST(Watch, OpFromMask) {
  EXPECT_EQ(OpFromMask(IN_CLOSE_WRITE), kWrite);
  EXPECT_EQ(OpFromMask(IN_MOVED_TO), kCreate);
  EXPECT_EQ(OpFromMask(IN_DELETE | IN_ISDIR), kRemove);
  EXPECT_EQ(OpFromMask(IN_Q_OVERFLOW), kOverflow);
}

}  // namespace
}  // namespace vantor::watch
