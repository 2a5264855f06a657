/*
 * Tests run IDs, the run and task log directory types and the state record encoding against
 * temporary directories. Each test builds the files it needs with TempDir, calls the code and
 * reads the results back with Read. Read turns an absent file into "<missing>", so absence and
 * emptiness differ. The last test plants links and special files the way a cloned repository
 * might. It checks that nothing outside the task log directory is followed.
 */
#include "runner/run_dir.h"

#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/testutil.h"

namespace vantor::runner {
namespace {

namespace fs = base::fs;
using testutil::TempDir;

std::string Read(const std::string& p) { return fs::ReadFile(p).value_or("<missing>"); }

TEST(RunID, HasNineDigitsOfNanosecondsAndDiffersWithinASecond) {
  auto t = std::chrono::system_clock::now();
  std::string a = NewRunID(t);
  // One nanosecond later changes only the nanosecond field, so the two IDs still differ.
  std::string b = NewRunID(t + std::chrono::nanoseconds(1));
  // 25 bytes, the length looksLikeRunID requires.
  ASSERT_EQ(a.size(), std::string("20240309-140500.041250300").size());
  EXPECT_EQ(a[8], '-');
  EXPECT_EQ(a[15], '.');
  EXPECT_NE(a, b);
}

TEST(RunID, Shape) {
  EXPECT_TRUE(looksLikeRunID("20240309-140500.041250300"));
  // One digit short, an underscore for the dash, a plain word, a letter in the date, and the empty
  // string.
  for (const char* bad : {"20240309-140500.04125030", "20240309_140500.041250300", "latest",
                          "2024030x-140500.041250300", ""}) {
    EXPECT_FALSE(looksLikeRunID(bad)) << bad;
  }
}

// A process's logs of an earlier start of the same run become .prev files: an old .prev stays
// while there is nothing newer, and is replaced otherwise.
TEST(RunDir, ProcessLogsRotateToPrev) {
  TempDir d;
  RunDir run(d.path());
  d.Write("web.stdout.prev.log", "old");
  // No web.stdout.log exists yet, so the old .prev stays and no stderr .prev is made.
  ASSERT_TRUE(run.OpenProcessLogs("web"));
  EXPECT_EQ(Read(d.Path("web.stdout.prev.log")), "old");
  EXPECT_EQ(Read(d.Path("web.stdout.log")), "");
  EXPECT_EQ(Read(d.Path("web.stderr.log")), "");
  EXPECT_FALSE(fs::Exists(d.Path("web.stderr.prev.log")));
  d.Write("web.stdout.log", "new");
  d.Write("web.stderr.log", "err");
  // Now both current logs exist and are rotated, and the returned stdout descriptor writes to the
  // fresh file.
  auto logs = run.OpenProcessLogs("web");
  ASSERT_TRUE(logs);
  ASSERT_TRUE(base::WriteAll(logs->first.Get(), "out\n"));
  EXPECT_EQ(Read(d.Path("web.stdout.prev.log")), "new");
  EXPECT_EQ(Read(d.Path("web.stderr.prev.log")), "err");
  EXPECT_EQ(Read(d.Path("web.stdout.log")), "out\n");
  EXPECT_EQ(run.File(RunDir::StdoutLogName("web")), d.Path("web.stdout.log"));
  EXPECT_EQ(run.File(RunDir::StderrLogName("web")), d.Path("web.stderr.log"));
}

TEST(RunDir, CreateRotatesLogAndStateAndLeavesEmptyLog) {
  TempDir d;
  d.Write("run/vantor.log", "line\n");
  d.Write("run/state.json", "{}\n");
  RunDir run(d.Path("run"));
  ASSERT_TRUE(run.Create());
  EXPECT_EQ(Read(d.Path("run/vantor.prev.log")), "line\n");
  EXPECT_EQ(Read(d.Path("run/state.prev.json")), "{}\n");
  EXPECT_EQ(Read(d.Path("run/vantor.log")), "");
  // state.json moved to .prev, and Create does not write a new one.
  EXPECT_FALSE(fs::Exists(d.Path("run/state.json")));
  // A missing parent directory is created as well.
  ASSERT_TRUE(RunDir(d.Path("new/run")).Create());
  EXPECT_EQ(Read(d.Path("new/run/vantor.log")), "");
  // A default RunDir has an empty path, so Create fails.
  EXPECT_FALSE(RunDir().Create());
}

TEST(AppendRunnerLog, WritesTimestampedLinesAndNothingWithoutDirectory) {
  TempDir d;
  RunDir(d.path()).AppendLog("[ports] port 80 ready");
  std::string log = Read(d.Path("vantor.log"));
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(log.ends_with(" [ports] port 80 ready\n")) << log;
  EXPECT_TRUE(base::ParseRFC3339(log.substr(0, log.find(' '))).has_value()) << log;
  RunDir().AppendLog("x");
  // The log file may be created, but not its directory.
  RunDir(d.Path("missing")).AppendLog("x");
  EXPECT_FALSE(fs::Exists(d.Path("missing")));
}

// Fills every field the expected key list names and leaves out the ones the test expects to be
// omitted.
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
  // Each key is searched for from where the previous one was found, so a key out of order is not
  // found.
  for (const char* k : keys) {
    size_t at = text.find(k, pos);
    ASSERT_NE(at, std::string::npos) << k << " out of order in\n" << text;
    pos = at;
  }
  for (const char* absent : {"project", "stoppedAt", "keepAliveForever", "logURLBase", "tags"}) {
    EXPECT_EQ(text.find(std::string("\"") + absent + "\""), std::string::npos) << absent;
  }
  EXPECT_NE(text.find("run \\u003ca\\u0026b\\u003e"), std::string::npos);
  // Two-space indentation, with one key per line.
  EXPECT_NE(text.find("\n  \"key\": \"ws:proj:web\",\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("}\n"));
}

TEST(StateJson, WrittenRecordReadsBackEqual) {
  TempDir d;
  RunDir run(d.path());
  ASSERT_TRUE(run.WriteState(FullState()));
  EXPECT_EQ(run.StatePath(), d.Path("state.json"));
  auto back = run.ReadState();
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(EncodeTaskState(*back), EncodeTaskState(FullState()));
  // Only state.json remains, so the temporary file was renamed over it.
  EXPECT_EQ(fs::ReadDir(d.path())->size(), 1u);  // no temporary file left behind
  // A RunDir with no path yields no record.
  EXPECT_FALSE(RunDir().ReadState());
}

// The path of the latest run with a state record; "" when there is none.
std::string LatestState(const std::string& logs_root, const std::string& task) {
  auto run = TaskLogDir(logs_root, task).LatestRun();
  return run ? run->StatePath() : "";
}

TEST(LatestRun, FollowsLinkElseLatestTxt) {
  TempDir d;
  d.Write("logs/web/r1/state.json", "{}");
  // With neither latest.txt nor the link present, nothing is found.
  EXPECT_EQ(LatestState(d.Path("logs"), "web"), "");
  TaskLogDir(d.Path("logs"), "web").MarkLatest("r1");
  EXPECT_EQ(Read(d.Path("logs/web/latest.txt")), "r1\n");
  EXPECT_EQ(fs::ReadLink(d.Path("logs/web/latest")).value_or(""), "r1");
  EXPECT_EQ(LatestState(d.Path("logs"), "web"), d.Path("logs/web/r1/state.json"));
  // With the link removed, latest.txt alone still leads to r1.
  ASSERT_TRUE(fs::Remove(d.Path("logs/web/latest")));
  EXPECT_EQ(LatestState(d.Path("logs"), "web"), d.Path("logs/web/r1/state.json"));
  EXPECT_EQ(TaskLogDir(d.Path("logs"), "web").LatestNames(), std::set<std::string>{"r1"});
}

// Runs are listed newest first; links, files and other names are not runs.
TEST(TaskLogDir, ListsRealRunDirectoriesNewestFirst) {
  TempDir d;
  const std::string older = "20240309-140500.041250300", newer = "20240310-080000.000000001";
  d.Write("web/" + older + "/vantor.log", "");
  d.Write("web/" + newer + "/vantor.log", "");
  // A file named like a run ID and a link named like the newest run are both left out, as is
  // notes.
  d.Write("web/20240311-080000.000000001", "a file");
  d.Write("web/notes/x", "");
  ASSERT_TRUE(fs::Symlink(d.Path("web/" + older), d.Path("web/20240312-080000.000000001")));
  TaskLogDir task(d.Path("web"));
  EXPECT_EQ(task.RunIDs(), (std::vector<std::string>{newer, older}));
  // Task of a run gives back the directory one level up.
  EXPECT_EQ(task.Run(newer).Task().Path(), task.Path());
  // A missing directory gives an empty list.
  EXPECT_TRUE(TaskLogDir(d.Path("missing")).RunIDs().empty());
}

// A cloned repository may ship a logs directory: links out of it and files that are not regular
// files are never followed or read.
TEST(LatestStateJSONPath, FollowsNothingOutOfTheTaskLogDirectory) {
  TempDir d;
  d.Write("elsewhere/state.json", "{}");
  ASSERT_TRUE(fs::MkdirAll(d.Path("logs/web")));
  // A link and a latest.txt that both point two levels up are refused, since neither is a plain
  // name.
  ASSERT_TRUE(fs::Symlink("../../elsewhere", d.Path("logs/web/latest")));
  d.Write("logs/web/latest.txt", "../../elsewhere\n");
  EXPECT_EQ(LatestState(d.Path("logs"), "web"), "");
  // r2 is a plain name, but its directory is a link to outside the tree.
  ASSERT_TRUE(fs::Symlink(d.Path("elsewhere"), d.Path("logs/web/r2")));
  d.Write("logs/web/latest.txt", "r2\n");
  EXPECT_EQ(LatestState(d.Path("logs"), "web"), "");  // the run directory is a link
  // Each special kind of file placed as state.json must fail to read.
  for (const char* kind : testutil::kSpecialKinds) {
    ASSERT_TRUE(fs::MkdirAll(d.Path("logs/web/r3")));
    ASSERT_TRUE(testutil::MakeSpecial(d.Path("logs/web/r3/state.json"), kind));
    auto rec = RunDir(d.Path("logs/web/r3")).ReadState();
    EXPECT_FALSE(rec) << kind;
  }
}

}  // namespace
}  // namespace vantor::runner
