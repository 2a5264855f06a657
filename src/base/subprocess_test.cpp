/*
 * Exercises Start, RunCapture, Child and Reaper against real bash and sleep processes. They cover
 * output capture, process groups, context cancellation, missing programs, kill-on-destruction and
 * the order in which the reaper reports exits.
 */
#include "base/subprocess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "base/fs.h"
#include "base/reaper.h"
#include "base/testutil.h"

namespace vantor::base {
namespace {

using namespace std::chrono_literals;

TEST(Subprocess, CapturesOutputEnvAndDir) {
  testutil::TempDir dir;
  Spawn s;
  // The non-zero exit still yields a result; the status appears in exit, not as an error.
  s.argv = {"bash", "-c", "echo out:$FOO; pwd; echo err >&2; exit 3"};
  // env replaces the whole environment, so only FOO and PATH reach the child.
  s.env = std::vector<std::string>{"FOO=bar", "PATH=/usr/bin:/bin"};
  s.dir = dir.path();
  auto r = RunCapture(Context::Background(), std::move(s));
  ASSERT_TRUE(r) << r.error().Message();
  // pwd prints the resolved temp path, which is why TempDir runs realpath.
  EXPECT_EQ(r->out, "out:bar\n" + dir.path() + "\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exit.String(), "exit status 3");
}

TEST(Subprocess, OwnGroupAndOutputFiles) {
  testutil::TempDir dir;
  auto out = OpenFile(dir.Path("out.log"), O_WRONLY | O_CREAT | O_TRUNC);
  ASSERT_TRUE(out);
  Spawn s;
  // Prints the shell's process group id, then its pid; they match only if the child leads its own
  // group.
  s.argv = {"bash", "-c", "ps -o pgid= -p $$ | tr -d ' '; echo $$"};
  s.out = std::move(*out);
  auto c = Start(std::move(s));
  ASSERT_TRUE(c) << c.error().Message();
  auto ex = c->Wait(Context::Background());
  ASSERT_TRUE(ex);
  EXPECT_TRUE(ex->Success());
  auto text = fs::ReadFile(dir.Path("out.log"));
  ASSERT_TRUE(text);
  auto nl = text->find('\n');
  // The second line is taken without its trailing newline, hence size minus nl minus 2.
  EXPECT_EQ(text->substr(0, nl), text->substr(nl + 1, text->size() - nl - 2));
}

TEST(Subprocess, ContextEndKillsChild) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  Spawn s;
  s.argv = {"sleep", "30"};
  auto c = Start(std::move(s));
  ASSERT_TRUE(c);
  // The 50 ms deadline passes first, so Wait kills the sleep.
  auto ex = c->Wait(ctx);
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->String(), "signal: killed");

  Spawn s2;
  s2.argv = {"sleep", "30"};
  // The same context has already expired, so RunCapture returns its error rather than an exit
  // status.
  auto r = RunCapture(ctx, std::move(s2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "context deadline exceeded");
}

TEST(Subprocess, MissingProgramFailsAtStart) {
  Spawn s;
  s.argv = {"vantor-no-such-program"};
  auto c = Start(std::move(s));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(),
            "exec: \"vantor-no-such-program\": executable file not found in $PATH");
}

TEST(Subprocess, DestructorKillsUnwaitedChild) {
  pid_t pid;
  {
    Spawn s;
    s.argv = {"sleep", "30"};
    auto c = Start(std::move(s));
    ASSERT_TRUE(c);
    pid = c->Pid();
  }
  // Signal 0 only probes for the process; it fails once the child is killed and reaped.
  EXPECT_NE(::kill(pid, 0), 0);  // reaped: no such process
}

// Collects exit reports from the reaper's thread.
struct Exits {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  // The callback runs on the reaper's thread, so got is only touched under mu.
  Reaper::OnExit Add(std::string name) {
    return [this, name](const Result<ExitInfo>& r) {
      std::lock_guard lock(mu);
      got.push_back(name + ":" + (r ? r->String() : r.error().Message()));
      cv.notify_all();
    };
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    // The 20 s bound only limits how long a failing test hangs.
    return cv.wait_for(lock, 20s, [&] { return got.size() >= n; });
  }
};

Child StartSh(const std::string& cmd) {
  Spawn s;
  s.argv = {"bash", "-c", cmd};
  auto c = Start(std::move(s));
  EXPECT_TRUE(c) << c.error().Message();
  // An empty Child still lets a failed start be handed to Watch.
  return c ? std::move(*c) : Child();
}

TEST(Reaper, ReportsChildrenAndForeignProcessesOnOneThread) {
  Exits exits;
  Reaper reaper;
  // Children exit in the order of their sleeps, whatever the order they were handed over in.
  ASSERT_TRUE(reaper.Watch(StartSh("sleep 0.4; exit 3"), exits.Add("slow")));
  ASSERT_TRUE(reaper.Watch(StartSh("exit 0"), exits.Add("quick")));
  Child other = StartSh("sleep 0.2");
  // Only a pidfd is handed over, not the Child, so the reaper reports "exit status unknown" and
  // other is reaped by its own Wait.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, other.Pid(), 0));
  ASSERT_GE(pidfd, 0);
  ASSERT_TRUE(reaper.WatchPidfd(Fd(pidfd), exits.Add("foreign")));
  ASSERT_TRUE(exits.WaitFor(3));
  EXPECT_EQ(exits.got,
            (std::vector<std::string>{"quick:exit status 0", "foreign:exit status unknown",
                                      "slow:exit status 3"}));
  // Each watched entry is dropped once its exit has been reported.
  EXPECT_EQ(reaper.Size(), 0u);
  EXPECT_TRUE(other.Wait(Context::Background()));
}

TEST(Reaper, DestructionKillsChildrenStillWatched) {
  pid_t pid;
  {
    Reaper reaper;
    Child c = StartSh("sleep 30");
    pid = c.Pid();
    // A null callback is accepted; the child is still killed when the reaper is destroyed.
    ASSERT_TRUE(reaper.Watch(std::move(c), nullptr));
  }
  EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
}  // namespace vantor::base
