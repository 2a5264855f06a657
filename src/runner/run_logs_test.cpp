/*
 * Tests the free run-log functions in a temporary directory. It also covers reading a state record
 * back and finding the latest run's record through the task's latest markers. Read maps a missing
 * file to "<missing>", so an absent file can be told apart from an empty one. The last test checks
 * that each of these yields nothing: links and latest.txt pointing out of the task log directory,
 * a run directory that is a link, and special files used as state records.
 */
#include "runner/run_logs.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "runner/adoption.h"

namespace vantor::runner {
namespace {

namespace fs = base::fs;
using testutil::TempDir;

std::string Read(const std::string& p) { return fs::ReadFile(p).value_or("<missing>"); }

TEST(RunID, HasNineDigitsOfNanosecondsAndDiffersWithinASecond) {
  auto t = std::chrono::system_clock::now();
  std::string a = NewRunID(t);
  std::string b = NewRunID(t + std::chrono::nanoseconds(1));
  ASSERT_EQ(a.size(), std::string("20240309-140500.041250300").size());
  EXPECT_EQ(a[8], '-');
  EXPECT_EQ(a[15], '.');
  // The 1 ns step changes only the nanosecond digits.
  EXPECT_NE(a, b);
}

TEST(RotateFile, KeepsPrevWithoutCurrentAndReplacesItOtherwise) {
  TempDir d;
  d.Write("x.prev", "old");
  // There is no x, so the old .prev stays.
  rotateFile(d.path(), "x", "x.prev");
  EXPECT_EQ(Read(d.Path("x.prev")), "old");
  d.Write("x", "new");
  // x exists now, so it replaces x.prev and is gone afterwards.
  rotateFile(d.path(), "x", "x.prev");
  EXPECT_EQ(Read(d.Path("x.prev")), "new");
  EXPECT_FALSE(fs::Exists(d.Path("x")));
}

TEST(PrepareRunLogs, RotatesLogAndStateAndLeavesEmptyLog) {
  TempDir d;
  d.Write("vantor.log", "line\n");
  d.Write("state.json", "{}\n");
  // The directory already exists, so rotation takes place and an empty vantor.log is written after
  // it.
  prepareRunLogs(d.path());
  EXPECT_EQ(Read(d.Path("vantor.prev.log")), "line\n");
  EXPECT_EQ(Read(d.Path("state.prev.json")), "{}\n");
  EXPECT_EQ(Read(d.Path("vantor.log")), "");
  EXPECT_FALSE(fs::Exists(d.Path("state.json")));
}

TEST(AppendRunnerLog, WritesTimestampedLinesAndNothingWithoutDirectory) {
  TempDir d;
  appendRunnerLog(d.path(), "[ports] port 80 ready");
  std::string log = Read(d.Path("vantor.log"));
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(log.ends_with(" [ports] port 80 ready\n")) << log;
  EXPECT_TRUE(base::ParseRFC3339(log.substr(0, log.find(' '))).has_value()) << log;
  appendRunnerLog("", "x");
  // Opening the file does not create the missing directory.
  appendRunnerLog(d.Path("missing"), "x");
  EXPECT_FALSE(fs::Exists(d.Path("missing")));
}

TaskState FullState() {
  TaskState s;
  s.Key = "ws:proj:web";
  s.Name = "web";
  s.Version = "1";
  s.SourcePath = "/p/task.yaml";
  s.Status = "running";
  s.Running = true;
  s.RunID = "20240309-140500.041250300";
  s.StartedAt = base::ParseRFC3339("2024-03-09T14:05:00.0412503Z");
  s.Processes.push_back(
      {"api", "run <a&b>", {8080}, 42, *s.StartedAt, "/l/api.stdout.log", "/l/api.stderr.log"});
  s.DeclaredProcesses.push_back({"api", {}});
  s.HTTPProbes.push_back({"health", "http://127.0.0.1:8080/"});
  s.LogDir = "/l";
  return s;
}

TEST(StateJson, KeyOrderOmissionAndEscapes) {
  std::string text = EncodeTaskState(FullState());
  const char* keys[] = {"\"key\"",        "\"name\"",    "\"version\"",   "\"sourcePath\"",
                        "\"status\"",     "\"running\"", "\"runId\"",     "\"startedAt\"",
                        "\"processes\"",  "\"pid\"",     "\"stdoutLog\"", "\"declaredProcesses\"",
                        "\"httpProbes\"", "\"logDir\""};
  size_t pos = 0;
  for (const char* k : keys) {
    // Searching from the last match makes the key order matter.
    size_t at = text.find(k, pos);
    ASSERT_NE(at, std::string::npos) << k << " out of order in\n" << text;
    pos = at;
  }
  for (const char* absent : {"project", "stoppedAt", "keepAliveForever", "logURLBase", "tags"}) {
    EXPECT_EQ(text.find(std::string("\"") + absent + "\""), std::string::npos) << absent;
  }
  EXPECT_NE(text.find("run \\u003ca\\u0026b\\u003e"), std::string::npos);
  EXPECT_NE(text.find("\n  \"key\": \"ws:proj:web\",\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("}\n"));
}

TEST(StateJson, WrittenRecordReadsBackEqual) {
  TempDir d;
  ASSERT_TRUE(writeJSON(d.Path("state.json"), FullState()));
  auto back = readTaskStateJSON(d.Path("state.json"));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(EncodeTaskState(*back), EncodeTaskState(FullState()));
  // Only one entry is left, so the temporary file was renamed over state.json.
  EXPECT_EQ(fs::ReadDir(d.path())->size(), 1u);  // no temporary file left behind
  // An empty path fails with the message "path missing".
  EXPECT_EQ(readTaskStateJSON("").error().Message(), "path missing");
}

TEST(LatestStateJSONPath, FollowsLinkElseLatestTxt) {
  TempDir d;
  d.Write("logs/web/r1/state.json", "{}");
  EXPECT_EQ(latestStateJSONPath(d.Path("logs"), "web"), "");
  markLatestRun(d.Path("logs/web"), "r1");
  // The link written by markLatestRun leads to r1's record.
  EXPECT_EQ(latestStateJSONPath(d.Path("logs"), "web"), d.Path("logs/web/r1/state.json"));
  ASSERT_TRUE(fs::Remove(d.Path("logs/web/latest")));
  // Without the link, latest.txt still leads to r1.
  EXPECT_EQ(latestStateJSONPath(d.Path("logs"), "web"), d.Path("logs/web/r1/state.json"));
  // An empty logs root gives the empty string.
  EXPECT_EQ(latestStateJSONPath("", "web"), "");
}

// A cloned repository may ship a logs directory: links out of it and files that are not regular
// files are never followed or read.
TEST(LatestStateJSONPath, FollowsNothingOutOfTheTaskLogDirectory) {
  TempDir d;
  d.Write("elsewhere/state.json", "{}");
  ASSERT_TRUE(fs::MkdirAll(d.Path("logs/web")));
  ASSERT_TRUE(fs::Symlink("../../elsewhere", d.Path("logs/web/latest")));
  d.Write("logs/web/latest.txt", "../../elsewhere\n");
  // Neither the ../../elsewhere link nor the same text in latest.txt is followed.
  EXPECT_EQ(latestStateJSONPath(d.Path("logs"), "web"), "");
  ASSERT_TRUE(fs::Symlink(d.Path("elsewhere"), d.Path("logs/web/r2")));
  d.Write("logs/web/latest.txt", "r2\n");
  EXPECT_EQ(latestStateJSONPath(d.Path("logs"), "web"), "");  // the run directory is a link
  for (const char* kind : testutil::kSpecialKinds) {
    ASSERT_TRUE(fs::MkdirAll(d.Path("logs/web/r3")));
    // Each special kind of file at state.json must not read as a record.
    ASSERT_TRUE(testutil::MakeSpecial(d.Path("logs/web/r3/state.json"), kind));
    auto rec = readTaskStateJSON(d.Path("logs/web/r3/state.json"));
    EXPECT_FALSE(rec) << kind;
  }
}

}  // namespace
}  // namespace vantor::runner
