/*
 * Runs real bash commands through runShell and checks both the returned result and the entries in
 * the run directory's vantor.log. It also checks mergeEnv's rule that later entries win.
 */
#include "runner/shell.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/strings.h"
#include "base/testutil.h"

namespace vantor::runner {
namespace {

using testutil::TempDir;

// The entry texts of a runner log, without their timestamps.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  auto log = base::fs::ReadFile(dir + "/vantor.log");
  if (!log) return out;
  for (auto& line : base::Split(*log, "\n")) {
    // Drops everything up to the first space, the timestamp. A line with no space stays whole,
    // since npos + 1 wraps to 0.
    if (!line.empty()) out.push_back(line.substr(line.find(' ') + 1));
  }
  return out;
}

TEST(RunShell, SplitsOutputIntoLinesAndFlushesTheLastOne) {
  TempDir d;
  // Because the two printf calls run in order and both write into one pipe, "b" from stdout and
  // "c\r" from stderr end up on one logged line.
  auto res = runShell(base::Context::Background(), d.path(), {}, RunDir(d.path()), "run",
                      "printf 'a\\nb'; printf 'c\\r\\n' >&2");
  EXPECT_TRUE(res.err.Empty()) << res.err.Message();
  EXPECT_EQ(res.output, "a\nbc\r\n");
  EXPECT_EQ(Entries(d.path()),
            (std::vector<std::string>{"[run] cmd: printf 'a\\nb'; printf 'c\\r\\n' >&2",
                                      "[run] out: a", "[run] out: bc\r"}));
}

TEST(RunShell, FailureIsLoggedAndReturnedWithItsOutput) {
  TempDir d;
  // An empty workdir is accepted here. A non-zero exit still returns "x\n" as output, and the
  // error is the last log entry.
  auto res =
      runShell(base::Context::Background(), "", {}, RunDir(d.path()), "cleanup", "echo x; exit 3");
  EXPECT_EQ(res.err.Message(), "exit status 3");
  EXPECT_EQ(res.output, "x\n");
  EXPECT_EQ(Entries(d.path()).back(), "[cleanup] err: exit status 3");
}

TEST(RunShell, EmptyCommandDoesNothingAndSilentCommandLogsOnlyCmd) {
  TempDir d;
  auto res = runShell(base::Context::Background(), "", {}, RunDir(d.path()), "run", "");
  EXPECT_TRUE(res.err.Empty());
  EXPECT_TRUE(Entries(d.path()).empty());
  // A command that prints nothing produces only its cmd entry, because Close has no pending line
  // to flush.
  res = runShell(base::Context::Background(), "", {}, RunDir(d.path()), "run", "true");
  EXPECT_EQ(Entries(d.path()), std::vector<std::string>{"[run] cmd: true"});
}

TEST(RunShell, EnvWorkdirAndPwd) {
  TempDir d;
  // "A=2" wins over "A=1", and both $PWD and pwd must print the working directory given here.
  auto res = runShell(base::Context::Background(), d.path(), {"A=1", "A=2", "B=x"}, RunDir(), "run",
                      "echo $A $B $PWD; pwd");
  EXPECT_EQ(res.output, "2 x " + d.path() + "\n" + d.path() + "\n");
}

TEST(RunShell, CancelledContextKillsTheCommand) {
  TempDir d;
  auto [ctx, cancel] =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
  // The 200 ms deadline ends the command long before sleep 30 would. Only an error is required,
  // not any particular message.
  auto res = runShell(ctx, "", {}, RunDir(d.path()), "run", "sleep 30; true");
  EXPECT_FALSE(res.err.Empty());
  cancel();
}

TEST(RunShell, KeepsOnlyABoundedCapture) {
  // One million bytes with no newline must be fully drained for head to succeed, yet only the
  // first kCaptureLimit bytes are kept.
  auto res =
      runShell(base::Context::Background(), "", {}, RunDir(), "run", "head -c 1000000 /dev/zero");
  EXPECT_TRUE(res.err.Empty());
  EXPECT_EQ(res.output.size(), CommandLogWriter::kCaptureLimit);
}

TEST(MergeEnv, LaterEntriesWin) {
  std::vector<std::string> a{"A=1", "B=1"}, b{"A=2", "C"};
  // "C" has no '=', so its whole text is its name and it keeps its place.
  EXPECT_EQ(mergeEnv({&a, &b}), (std::vector<std::string>{"A=2", "B=1", "C"}));
}

}  // namespace
}  // namespace vantor::runner
