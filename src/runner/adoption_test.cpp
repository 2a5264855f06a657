#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/subprocess.h"
#include "base/testutil.h"
#include "runner/control_files.h"
#include "runner/manager.h"
#include "runner/process_groups.h"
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

// A checkout may ship its own .vantor/logs: every record below is forged, and only a process
// that carries the run's marker may be taken over. Nothing else is ever signalled.
struct ForgedCase {
  const char* name;
  std::vector<const char*> procs;  // "foreign", "unmarked", "ours", "self"
  const char* runID;               // the record's run ID; the directory is always kRun
  bool withCmd;
  bool adopted;
};

constexpr const char* kRun = "20240101-000000.000000001";

class ForgedRecord : public ::testing::TestWithParam<ForgedCase> {
 protected:
  void TearDown() override {
    for (auto* c : {&foreign_, &unmarked_, &ours_}) {
      (void)c->Signal(SIGKILL);
      (void)c->Wait(base::Context::Background());
    }
  }
  static base::Child Start(std::vector<std::string> argv, std::vector<std::string> extra = {}) {
    base::Spawn s;
    s.argv = std::move(argv);
    auto env = base::Environ();
    env.insert(env.end(), extra.begin(), extra.end());
    s.env = env;
    auto c = base::Start(std::move(s));
    EXPECT_TRUE(c);
    return std::move(*c);
  }
  ProcessState Recorded(const std::string& kind, bool with_cmd) {
    ProcessState p;
    p.Name = kind;
    if (kind == "foreign") p.PID = foreign_.Pid(), p.Cmd = "sleep 341";
    if (kind == "unmarked") p.PID = unmarked_.Pid(), p.Cmd = "sleep 342; true";
    if (kind == "ours") p.PID = ours_.Pid(), p.Cmd = "sleep 343; true";
    if (kind == "self") p.PID = ::getpid(), p.Cmd = "bash";
    if (!with_cmd) p.Cmd.clear();
    return p;
  }
  testutil::TempDir d_;
  base::Child foreign_ = Start({"sleep", "341"});  // leads its group, but is no bash of ours
  // The recorded command, started a minute "later" than recorded, without the marker.
  base::Child unmarked_ = Start({"bash", "-lc", "sleep 342; true"});
  base::Child ours_ = Start({"bash", "-c", "sleep 343; true"}, {runMarkerEntry(kKey, kRun)});
};

TEST_P(ForgedRecord, OnlyMarkedProcessesAreTakenOverAndNothingElseIsSignalled) {
  const ForgedCase& c = GetParam();
  // Both shells have replaced the test's image by their own (and so their environment).
  for (auto [pid, cmd] : {std::pair{unmarked_.Pid(), "sleep 342"}, {ours_.Pid(), "sleep 343"}}) {
    ASSERT_TRUE(WaitFor([&] {
      return fs::ReadFile("/proc/" + std::to_string(pid) + "/cmdline").value_or("").find(cmd) !=
             std::string::npos;
    }));
  }
  // The record points its paths outside the project: none of them may be used.
  std::string canary = d_.Write("outside/notes.txt", "keep STOP\n");
  TaskState rec;
  rec.Key = kKey;
  rec.Name = "svc";
  rec.Status = "running";
  rec.Running = true;
  rec.RunID = c.runID;
  rec.StartedAt = std::chrono::system_clock::now() - std::chrono::minutes(1);
  rec.LogDir = d_.Path("outside");
  rec.StopFile = canary;
  rec.StateFile = canary;
  for (const char* kind : c.procs) rec.Processes.push_back(Recorded(kind, c.withCmd));
  std::string run_dir = d_.Path("project/.vantor/logs/svc/" + std::string(kRun));
  ASSERT_TRUE(fs::MkdirAll(run_dir));
  ASSERT_TRUE(RunDir(run_dir).WriteState(rec));
  ASSERT_TRUE(fs::Symlink(kRun, d_.Path("project/.vantor/logs/svc/latest")));

  auto t = testing::MakeTask(d_.Path("project"), "svc");
  t.Logs.RootDir = d_.Path("project/.vantor/logs");
  FakeLoader loader;
  loader.Set(t);
  Manager m(loader.Loader());
  taskconfig::Defaults defaults;
  defaults.RootDir = d_.Path("project");
  ASSERT_TRUE(m.UpsertTaskWithDefaults(kKey, "proj", &t, defaults));
  EXPECT_EQ(m.TryAdoptFromLatestLogs(kKey), c.adopted);
  auto s = *m.SnapshotTask(kKey);
  if (c.adopted) {
    EXPECT_EQ(s.Status, "running");
    EXPECT_EQ(s.LogDir, run_dir);
    EXPECT_EQ(s.StopFile, "");
    ASSERT_EQ(s.Processes.size(), 1u);  // only the process proven ours
    EXPECT_EQ(s.Processes[0].PID, ours_.Pid());
  } else {
    EXPECT_EQ(s.Status, "stopped");
    EXPECT_TRUE(s.Processes.empty());
  }
  EXPECT_FALSE(*StopIfRequested(m, base::Context::Background(), kKey));
  EXPECT_FALSE(*ApplyStateFile(m, base::Context::Background(), kKey));
  m.StopAll(base::Context::Background());
  if (c.adopted) {
    EXPECT_TRUE(WaitFor([&] { return ProcessGone(ours_.Pid()); }));
  }
  EXPECT_FALSE(ProcessGone(foreign_.Pid()));
  EXPECT_FALSE(ProcessGone(unmarked_.Pid()));
  EXPECT_EQ(fs::ReadFile(canary).value_or(""), "keep STOP\n");
  EXPECT_FALSE(fs::Exists(d_.Path("outside/state.json")));
}

INSTANTIATE_TEST_SUITE_P(
    Adoption, ForgedRecord,
    ::testing::Values(
        ForgedCase{"no_command", {"foreign"}, kRun, false, false},
        ForgedCase{"foreign_group_leader", {"foreign"}, kRun, true, false},
        ForgedCase{"right_command_without_marker", {"unmarked"}, kRun, true, false},
        ForgedCase{"the_daemon_itself", {"self"}, kRun, true, false},
        ForgedCase{
            "run_id_of_another_directory", {"ours"}, "20240101-000000.000000002", true, false},
        ForgedCase{"marked_beside_foreign", {"foreign", "unmarked", "ours"}, kRun, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A record naming PID 1 is acted on inside a PID namespace of its own, where a signal to -1
// would end every other process of the namespace: a canary the namespace's init started.
constexpr const char* kNamespaceDirEnv = "VANTOR_RUNNER_TEST_NS_DIR";

TEST(AdoptionInNamespace, PlaysTheDaemon) {
  const char* dir = std::getenv(kNamespaceDirEnv);
  if (!dir) GTEST_SKIP() << "helper process of the namespace test";
  std::string root = dir;
  std::string run_dir = root + "/logs/svc/" + kRun;
  TaskState rec;
  rec.Key = kKey;
  rec.Name = "svc";
  rec.Status = "running";
  rec.Running = true;
  rec.RunID = kRun;
  rec.Processes = {ProcessState{"init", "", {}, 1, {}, "", ""}};
  ASSERT_TRUE(fs::MkdirAll(run_dir));
  ASSERT_TRUE(RunDir(run_dir).WriteState(rec));
  ASSERT_TRUE(fs::WriteFile(root + "/logs/svc/latest.txt", std::string(kRun) + "\n"));
  auto t = testing::MakeTask(root, "svc");
  FakeLoader loader;
  loader.Set(t);
  Manager m(loader.Loader());
  ASSERT_TRUE(m.UpsertTaskWithDefaults(kKey, "proj", &t, {}));
  EXPECT_FALSE(m.TryAdoptFromLatestLogs(kKey));
  m.StopAll(base::Context::Background());
  // Even a plan that names init's or the daemon's group as its own signals neither.
  StopPlan plan;
  plan.groups = {StopTarget{1, std::nullopt}, StopTarget{::getpgrp(), std::nullopt}};
  plan.grace = std::chrono::milliseconds(100);
  terminateRuns(base::Context::Background(), {plan});
  pid_t canary = ReadPid(root + "/canary.pid");
  ASSERT_GT(canary, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(ProcessGone(canary));
  (void)fs::WriteFile(root + "/result", ::testing::Test::HasFailure() ? "failed" : "ok");
}

TEST(AdoptionInNamespace, RecordNamingInitSignalsNothing) {
  testutil::TempDir d;
  if (std::system("unshare --pid --fork --mount-proc true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no PID namespaces here";
  }
  auto self = fs::ReadLink("/proc/self/exe");
  ASSERT_TRUE(self);
  // The namespace's init is sh; it starts the canary, then the stand-in daemon as its child.
  std::string script = "sleep 331 & echo $! > " + d.Path("canary.pid") + "; " + *self +
                       " --gtest_filter=AdoptionInNamespace.PlaysTheDaemon >" + d.Path("out.txt") +
                       " 2>&1; kill $!";
  base::Spawn spawn;
  spawn.argv = {"unshare", "--pid", "--fork", "--mount-proc", "sh", "-c", script};
  spawn.env = base::Environ();
  spawn.env->push_back(std::string(kNamespaceDirEnv) + "=" + d.path());
  auto ns = base::Start(std::move(spawn));
  ASSERT_TRUE(ns) << ns.error().Message();
  auto exit = ns->Wait(
      base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60)).first);
  ASSERT_TRUE(exit) << exit.error().Message();
  EXPECT_EQ(fs::ReadFile(d.Path("result")).value_or("none"), "ok")
      << fs::ReadFile(d.Path("out.txt")).value_or("");
}

}  // namespace
}  // namespace vantor::runner
