#include "runner/adoption.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <thread>

#include "base/fs.h"
#include "base/subprocess.h"
#include "base/testutil.h"
#include "runner/manager.h"
#include "runner/run_logs.h"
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

// Not a test of its own: the adoption test runs this binary again with this filter, kills it
// while the task runs and takes the task over.
TEST(AdoptionDaemon, PlaysTheDaemon) {
  const char* dir = std::getenv(kDaemonDirEnv);
  if (!dir) GTEST_SKIP() << "helper process of the adoption test";
  FakeLoader loader;
  auto t = DaemonTask(dir);
  loader.Set(t);
  Manager m(loader.Loader());
  ASSERT_TRUE(m.UpsertTaskWithDefaults(kKey, "proj", &t, {}));
  auto st = m.Restart(base::Context::Background(), kKey);
  (void)fs::WriteFileAtomic(std::string(dir) + "/ready", st ? "ok" : st.error().Message());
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
  auto t = DaemonTask(d.path());
  loader.Set(t);
  Manager m(loader.Loader());
  ASSERT_TRUE(m.UpsertTaskWithDefaults(kKey, "proj", &t, {}));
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

  ASSERT_TRUE(m.Stop(base::Context::Background(), kKey));
  EXPECT_TRUE(WaitFor([&] { return ProcessGone(leader) && ProcessGone(member); }));
  auto after = readTaskStateJSON(s.LogDir + "/state.json");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Status, "stopped");
  EXPECT_EQ(after->RunID, s.RunID);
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
    ASSERT_TRUE(writeJSON(rec.LogDir + "/state.json", rec));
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
