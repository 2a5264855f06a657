#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/subprocess.h"
#include "base/testutil.h"
#include "runner/manager.h"
#include "runner/run_dir.h"
#include "runner/test_helpers.h"

namespace vantor::runner {
namespace {

namespace fs = base::fs;
using testing::FakeLoader;
using testing::ProcessGone;
using testing::WaitFor;

constexpr const char* kDaemonDirEnv = "VANTOR_RUNNER_TEST_DAEMON_DIR";
constexpr const char* kKey = "ws1:proj:svc";

// The task the stand-in daemon runs: its group leader exits on SIGTERM while a member ignores it.
taskconfig::Task DaemonTask(const std::string& dir) {
  auto t = testing::MakeTask(dir, "svc");
  t.Processes = {testing::Proc(
      "srv", "(trap '' TERM; echo $BASHPID > " + dir + "/member.pid; exec sleep 318) & wait")};
  return t;
}

// Tasks of the commonest shapes, beside it: bash replaces itself by a lone command, with or
// without an explicit exec, so no "bash" is left on their command lines.
std::vector<std::pair<std::string, taskconfig::Task>> DaemonTasks(const std::string& dir) {
  auto single = testing::MakeTask(dir, "single");
  single.Processes = {testing::Proc("p", "sleep 321")};
  auto execd = testing::MakeTask(dir, "execd");
  execd.Processes = {testing::Proc("p", "exec sleep 322")};
  auto multi = testing::MakeTask(dir, "multi");
  multi.Processes = {testing::Proc("a", "sleep 323"), testing::Proc("b", "exec sleep 324")};
  return {{kKey, DaemonTask(dir)},
          {"ws1:proj:single", single},
          {"ws1:proj:execd", execd},
          {"ws1:proj:multi", multi}};
}

// Not a test of its own: the adoption test runs this binary again with this filter, kills it
// while the task runs and takes the task over.
TEST(AdoptionDaemon, PlaysTheDaemon) {
  const char* dir = std::getenv(kDaemonDirEnv);
  if (!dir) GTEST_SKIP() << "helper process of the adoption test";
  FakeLoader loader;
  Manager m(loader.Loader());
  std::string result = "ok";
  for (auto& [key, t] : DaemonTasks(dir)) {
    loader.Set(t);
    ASSERT_TRUE(m.UpsertTaskWithDefaults(key, "proj", &t, {}));
    auto st = m.Restart(base::Context::Background(), key);
    if (!st) result = st.error().Message();
  }
  // The exec'd shells must have become their commands before the daemon dies.
  WaitFor([&] {
    for (const auto& s : m.Snapshot()) {
      for (const auto& p : s.Processes) {
        if (fs::ReadFile("/proc/" + std::to_string(p.PID) + "/cmdline").value_or("").find("bash") !=
                std::string::npos &&
            p.Cmd.find("sleep 32") != std::string::npos)
          return false;
      }
    }
    return true;
  });
  (void)fs::WriteFileAtomic(std::string(dir) + "/ready", result);
  std::this_thread::sleep_for(std::chrono::seconds(120));  // until the test kills us
}

pid_t ReadPid(const std::string& path) {
  auto s = fs::ReadFile(path);
  return s && !s->empty() && s->back() == '\n' ? std::stoi(*s) : 0;
}

TEST(Adoption, NewManagerTakesOverAfterTheDaemonWasKilledAndStopEndsTheGroups) {
  testutil::TempDir d;
  auto self = fs::ReadLink("/proc/self/exe");
  ASSERT_TRUE(self);
  base::Spawn spawn;
  spawn.argv = {*self, "--gtest_filter=AdoptionDaemon.PlaysTheDaemon"};
  spawn.env = base::Environ();
  spawn.env->push_back(std::string(kDaemonDirEnv) + "=" + d.path());
  auto daemon = base::Start(std::move(spawn));
  ASSERT_TRUE(daemon) << daemon.error().Message();
  pid_t member = 0;
  bool ready = WaitFor(
      [&] {
        member = ReadPid(d.Path("member.pid"));
        return fs::Exists(d.Path("ready")) && member > 0;
      },
      std::chrono::seconds(60));
  ::kill(daemon->Pid(), SIGKILL);
  (void)daemon->Wait(base::Context::Background());
  ASSERT_TRUE(ready);
  ASSERT_EQ(fs::ReadFile(d.Path("ready")).value_or(""), "ok");

  FakeLoader loader;
  Manager m(loader.Loader());
  for (auto& [key, t] : DaemonTasks(d.path())) {
    loader.Set(t);
    ASSERT_TRUE(m.UpsertTaskWithDefaults(key, "proj", &t, {}));
  }
  auto t = DaemonTask(d.path());
  ASSERT_TRUE(m.UpsertTaskWithDefaults("ws2:proj:svc", "proj", &t, {}));
  EXPECT_FALSE(m.TryAdoptFromLatestLogs("ws2:proj:svc"));  // the record names another key
  ASSERT_TRUE(m.TryAdoptFromLatestLogs(kKey));
  auto s = *m.SnapshotTask(kKey);
  EXPECT_EQ(s.Status, "running");
  EXPECT_TRUE(s.Running);
  ASSERT_EQ(s.Processes.size(), 1u);
  pid_t leader = s.Processes[0].PID;
  EXPECT_FALSE(ProcessGone(leader));
  EXPECT_FALSE(ProcessGone(member));
  // An adopted run's processes are sampled like those of a run started here.
  m.SampleUsage();
  auto usage = m.SnapshotTask(kKey)->Usage;
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->ProcessCount, 2);

  ASSERT_TRUE(m.Stop(base::Context::Background(), kKey));
  EXPECT_TRUE(WaitFor([&] { return ProcessGone(leader) && ProcessGone(member); }));
  auto after = RunDir(s.LogDir).ReadState();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Status, "stopped");
  EXPECT_EQ(after->RunID, s.RunID);

  for (const char* key : {"ws1:proj:single", "ws1:proj:execd", "ws1:proj:multi"}) {
    EXPECT_TRUE(m.TryAdoptFromLatestLogs(key)) << key;
    EXPECT_EQ(m.SnapshotTask(key)->Status, "running") << key;
  }

  // An adopted process that dies is noticed: the task leaves "running" once all have exited.
  auto multi = *m.SnapshotTask("ws1:proj:multi");
  ASSERT_EQ(multi.Processes.size(), 2u);
  ::kill(multi.Processes[0].PID, SIGKILL);
  ASSERT_TRUE(WaitFor([&] { return ProcessGone(multi.Processes[0].PID); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(m.SnapshotTask("ws1:proj:multi")->Status, "running");
  ::kill(multi.Processes[1].PID, SIGKILL);
  ASSERT_TRUE(WaitFor([&] {
    return !m.SnapshotTask("ws1:proj:multi")->Running &&
           RunDir(multi.LogDir).ReadState().value_or(TaskState{}).Status == "error";
  }));
  auto ended = *m.SnapshotTask("ws1:proj:multi");
  EXPECT_EQ(ended.Status, "error");
  EXPECT_EQ(ended.LastError, "process \"a\" exited while adopted: exit status unknown");
  EXPECT_TRUE(ended.StoppedAt.has_value());
  auto recorded = RunDir(multi.LogDir).ReadState();
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->Status, "error");
  EXPECT_EQ(recorded->LastError, ended.LastError);

  // A restart of an adopted task replaces its process instead of starting a second one.
  auto execd = *m.SnapshotTask("ws1:proj:execd");
  ASSERT_TRUE(m.Restart(base::Context::Background(), "ws1:proj:execd"));
  EXPECT_TRUE(ProcessGone(execd.Processes[0].PID));
  EXPECT_TRUE(WaitFor([&] { return testing::LiveWithCmdline("sleep 322").size() == 1; }));
  auto single = *m.SnapshotTask("ws1:proj:single");
  ASSERT_TRUE(m.Stop(base::Context::Background(), "ws1:proj:single"));
  ASSERT_TRUE(m.Stop(base::Context::Background(), "ws1:proj:execd"));
  EXPECT_TRUE(WaitFor([&] { return ProcessGone(single.Processes[0].PID); }));
  EXPECT_TRUE(testing::LiveWithCmdline("sleep 32").empty());
}

class AdoptRecord : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto* c : {&foreign_, &ours_}) {
      (void)c->Signal(SIGKILL);
      (void)c->Wait(base::Context::Background());
    }
  }
  base::Child Start(std::vector<std::string> argv) {
    base::Spawn s;
    s.argv = std::move(argv);
    auto c = base::Start(std::move(s));
    EXPECT_TRUE(c);
    return std::move(*c);
  }
  void WriteRecord(const std::string& status, std::vector<ProcessState> procs) {
    TaskState rec;
    rec.Key = kKey;
    rec.Name = "svc";
    rec.Status = status;
    rec.Running = true;
    rec.RunID = "r1";
    rec.LogDir = d_.Path("logs/svc/r1");
    rec.Processes = std::move(procs);
    ASSERT_TRUE(fs::MkdirAll(rec.LogDir));
    ASSERT_TRUE(RunDir(rec.LogDir).WriteState(rec));
    ASSERT_TRUE(fs::WriteFile(d_.Path("logs/svc/latest.txt"), "r1\n"));
  }
  testutil::TempDir d_;
  base::Child foreign_ = Start({"sleep", "319"});  // leads its group, but is no bash of ours
  base::Child ours_ = Start({"bash", "-lc", "sleep 320; true"});
};

TEST_F(AdoptRecord, ForeignProcessIsNeverAdoptedNorSignalled) {
  ASSERT_TRUE(WaitFor([&] {
    return fs::ReadFile("/proc/" + std::to_string(ours_.Pid()) + "/cmdline")
               .value_or("")
               .find("sleep 320") != std::string::npos;
  }));
  FakeLoader loader;
  auto t = testing::MakeTask(d_.path(), "svc");
  loader.Set(t);
  Manager m(loader.Loader());
  ASSERT_TRUE(m.UpsertTaskWithDefaults(kKey, "proj", &t, {}));
  ProcessState foreign{"f", "my-server --port 1", {}, foreign_.Pid(), {}, "", ""};
  ProcessState ours{"o", "sleep 320; true", {}, ours_.Pid(), {}, "", ""};

  WriteRecord("running", {foreign});
  EXPECT_FALSE(m.TryAdoptFromLatestLogs(kKey));
  WriteRecord("error", {ours});  // a failure keep-alive is not taken over
  EXPECT_FALSE(m.TryAdoptFromLatestLogs(kKey));
  WriteRecord("running", {foreign, ours});
  ASSERT_TRUE(m.TryAdoptFromLatestLogs(kKey));
  EXPECT_EQ(m.SnapshotTask(kKey)->Project, "proj");

  ASSERT_TRUE(m.Stop(base::Context::Background(), kKey));
  EXPECT_TRUE(WaitFor([&] { return ProcessGone(ours_.Pid()); }));
  EXPECT_FALSE(ProcessGone(foreign_.Pid()));
}

}  // namespace
}  // namespace vantor::runner
