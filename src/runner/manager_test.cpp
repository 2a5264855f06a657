/*
 * Exercises the runner's Manager: it registers tasks from a loader, starts and stops their runs,
 * and publishes each task's state in two places. One is memory, read through SnapshotTask and
 * change listeners. The other is a per-run log directory holding state.json, vantor.log,
 * per-process stdout and stderr logs, and a latest link. The ManagerTest fixture builds a Manager
 * over a FakeLoader. A test sets a definition into the loader, upserts it, drives Restart, Stop or
 * their async forms, then polls with WaitFor until the background run settles. A start reads the
 * definition again through the loader, so the loader must hold the wanted definition before each
 * restart.
 */
#include "runner/manager.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "base/fs.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "fetch/transfer.h"
#include "runner/control_files.h"
#include "runner/probes.h"
#include "runner/test_helpers.h"

namespace vantor::runner {
namespace {

namespace fs = base::fs;
using namespace std::chrono_literals;
using testing::FakeLoader;
using testing::MakeTask;
using testing::Proc;
using testing::ProcessGone;
using testing::WaitFor;

// Shared fixture: a temporary directory for task roots and logs, a fake loader, and a Manager
// reading definitions through that loader.
class ManagerTest : public ::testing::Test {
 protected:
  // Runs once for the suite; the assertion makes a failed fetch initialisation fail the suite
  // instead of failing later inside a probe.
  static void SetUpTestSuite() { ASSERT_TRUE(fetch::GlobalInit()); }

  // Registers t under key (the task name when empty).
  void Add(const taskconfig::Task& t, const std::string& key = "") {
    // The loader is set first because starts read the definition through it, not through the
    // pointer passed to the upsert.
    loader_.Set(t);
    // The result holds true when the key was new and false when an existing task was updated, as
    // RegistrationAndUpsert checks.
    auto created = m_.UpsertTaskWithDefaults(key, "proj", &t, {});
    ASSERT_TRUE(created) << created.error().Message();
  }
  // An unknown key yields a default TaskState, so polls on a removed or missing task compare
  // against empty fields instead of failing on an empty optional.
  TaskState State(const std::string& key) { return m_.SnapshotTask(key).value_or(TaskState{}); }
  // Both fields must match because they can disagree: a keep-alive window shows "error" while
  // processes still run.
  bool WaitStatus(const std::string& key, const std::string& status, bool running) {
    return WaitFor([&] {
      auto s = State(key);
      return s.Status == status && s.Running == running;
    });
  }
  // Entry texts of the run's vantor.log, without timestamps.
  std::vector<std::string> LogEntries(const std::string& dir) {
    std::vector<std::string> out;
    // Split keeps empty pieces, so the trailing newline yields an empty entry, which is skipped.
    for (auto& line : base::Split(fs::ReadFile(dir + "/vantor.log").value_or(""), "\n")) {
      // Drops everything up to the first space, taken to be the timestamp; a line without a space
      // gives npos + 1, which wraps to 0, so the whole line is kept.
      if (!line.empty()) out.push_back(line.substr(line.find(' ') + 1));
    }
    return out;
  }
  // Reads the run's on-disk record. A missing or undecodable file both give a default state, so
  // WaitFor callers simply keep polling until the record appears.
  TaskState StateFile(const std::string& dir) {
    auto text = fs::ReadFile(dir + "/state.json");
    if (!text) return {};
    return DecodeTaskState(*text).value_or(TaskState{});
  }

  // Declared before m_, so the directory and loader are built before the Manager and destroyed
  // after it.
  testutil::TempDir dir_;
  FakeLoader loader_;
  // Initialised from loader_, which is safe only because loader_ is declared, and so constructed,
  // earlier.
  Manager m_{loader_.Loader()};
};

// The first upsert creates a stopped task showing its declared ports and probes but no live
// processes. A second upsert under the same name updates it in place and reports false.
TEST_F(ManagerTest, RegistrationAndUpsert) {
  auto t = MakeTask(dir_.path(), "web");
  t.Processes.push_back(Proc("api", "true"));
  t.Processes[0].Ports = {8080};
  t.Health.HTTP.push_back({"health", "http://127.0.0.1:8080/", 0});
  Add(t);
  auto s = State("web");
  EXPECT_EQ(s.Key, "web");
  EXPECT_EQ(s.Status, "stopped");
  EXPECT_FALSE(s.Running);
  ASSERT_EQ(s.DeclaredProcesses.size(), 1u);
  EXPECT_EQ(s.DeclaredProcesses[0].Ports, std::vector<int>{8080});
  EXPECT_EQ(s.HTTPProbes.size(), 1u);
  EXPECT_TRUE(s.Processes.empty());

  t.Description = "new";
  t.Processes[0].Ports = {9090};
  // The empty key resolves to the task name "web" again, so this is an update rather than a second
  // task.
  auto created = m_.UpsertTaskWithDefaults("", "proj", &t, {});
  ASSERT_TRUE(created);
  EXPECT_FALSE(*created);
  EXPECT_EQ(State("web").Description, "new");
  EXPECT_EQ(State("web").DeclaredProcesses[0].Ports, std::vector<int>{9090});
  // A null task pointer is rejected with an error instead of being stored.
  EXPECT_EQ(m_.UpsertTaskWithDefaults("k", "p", nullptr, {}).error().Message(), "task missing");
  // Removing an unknown key succeeds. Restarting or stopping one fails with "task not found".
  EXPECT_TRUE(m_.RemoveTask(base::Context::Background(), "nope"));
  EXPECT_EQ(m_.Restart(base::Context::Background(), "nope").error().Message(), "task not found");
  EXPECT_EQ(m_.StopAsync("nope").error().Message(), "task not found");
}

// An empty allow list admits any runner, even an unnamed one. List entries are trimmed but
// compared case-sensitively. Once a list exists, an empty runner name is refused.
TEST(RunnerAllowed, Rules) {
  EXPECT_TRUE(runnerAllowed("", {}));
  EXPECT_TRUE(runnerAllowed("a", {" a "}));
  EXPECT_FALSE(runnerAllowed("A", {" a "}));
  EXPECT_FALSE(runnerAllowed("", {" a "}));
}

// One row of the run outcome table.
struct Outcome {
  // Also becomes the generated test name through the lambda at the end of the instantiation.
  const char* name;
  // Edits the task; receives the port of the fixture's local HTTP server for probe URLs.
  std::function<void(taskconfig::Task&, int port)> setup;
  const char* status;
  // Checked with rfind(prefix, 0) == 0, a starts-with test, so an empty prefix accepts any
  // LastError.
  const char* lastErrorPrefix;
};

// Adds a loopback HTTP server, started for each test, that probes in the table can point at.
class RunOutcome : public ManagerTest, public ::testing::WithParamInterface<Outcome> {
 protected:
  void SetUp() override {
    // Answers with the status taken from the path, e.g. /status/500 returns 500.
    svr_.Get("/status/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
    });
    svr_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      // Holds the response up to 300 × 10 ms = 3 s. It returns early once stopping_ is set, so
      // TearDown is not held up by a probe still waiting.
      for (int i = 0; i < 300 && !stopping_; ++i) std::this_thread::sleep_for(10ms);
      res.status = 200;
    });
    // Binds a free port chosen by the system, so parallel tests do not collide.
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::jthread([this] { svr_.listen_after_bind(); });
    // Waits until the listener is serving, so a probe cannot reach the port before it accepts
    // connections.
    ASSERT_TRUE(WaitFor([&] { return svr_.is_running(); }));
  }
  void TearDown() override {
    // Set before stop() so an in-flight /slow handler ends its loop; the jthread member joins the
    // listener thread when the fixture is destroyed.
    stopping_ = true;
    svr_.stop();
  }
  httplib::Server svr_;
  // Atomic because TearDown writes it while the server thread reads it.
  std::atomic<bool> stopping_{false};
  int port_ = 0;
  std::jthread thread_;
};

TEST_P(RunOutcome, EndsAsExpected) {
  auto t = MakeTask(dir_.path(), "job");
  GetParam().setup(t, port_);
  Add(t);
  (void)m_.Restart(base::Context::Background(), "job");  // readiness failures are not returned
  // The run is over once Running clears. Status alone could match too early, as with a keep-alive
  // "error" that is still running.
  ASSERT_TRUE(WaitFor([&] { return !State("job").Running; })) << State("job").Status;
  auto s = State("job");
  EXPECT_EQ(s.Status, GetParam().status);
  EXPECT_EQ(s.LastError.rfind(GetParam().lastErrorPrefix, 0), 0u) << s.LastError;
  if (!s.LogDir.empty()) {  // the file follows the record
    EXPECT_TRUE(WaitFor([&] { return StateFile(s.LogDir).Status == GetParam().status; }));
  }
  // Every process the run started must be gone afterwards, including one still alive when another
  // failed.
  for (const auto& p : s.Processes) EXPECT_TRUE(WaitFor([&] { return ProcessGone(p.PID); }));
}

std::string Url(int port, const std::string& p) {
  return "http://127.0.0.1:" + std::to_string(port) + p;
}

// Each row names its case; the last lambda turns that name into the test name.
INSTANTIATE_TEST_SUITE_P(
    Table, RunOutcome,
    ::testing::Values(Outcome{"all_processes_exit_ok",
                              [](auto& t, int) {
                                // Both exit 0; the run reaches "done" only after the slower one
                                // ends.
                                t.Processes = {Proc("a", "exit 0"), Proc("b", "sleep 0.2; exit 0")};
                              },
                              "done", ""},
                      Outcome{"process_fails_while_other_runs",
                              [](auto& t, int) {
                                // a fails while b is still sleeping. The run ends in error naming
                                // a, and b must also be gone per the ProcessGone loop.
                                t.Processes = {Proc("a", "exit 3"), Proc("b", "sleep 0.5; exit 0")};
                              },
                              "error", "process \"a\" exited: exit status 3"},
                      Outcome{"run_command_fails",
                              [](auto& t, int) {
                                // The commands run in order and the error carries the failing
                                // command's exit status, 2.
                                t.Run.Cmds = {"true", "exit 2", "touch never"};
                              },
                              "error", "exit status 2"},
                      Outcome{"port_never_opens",
                              [](auto& t, int) {
                                t.Processes = {Proc("a", "sleep 30; true")};
                                // Nothing listens on this port, so with a 1 s startup timeout
                                // readiness fails with an error starting "port ".
                                t.Processes[0].Ports = {testing::UnusedPort()};
                                t.Processes[0].StartupTimeoutSeconds = 1;
                              },
                              "error", "port "},
                      Outcome{"probe_answers_500",
                              [](auto& t, int port) {
                                t.Processes = {Proc("a", "sleep 30; true")};
                                // The probe gets a 500, and the error reports code and reason
                                // text.
                                t.Health.HTTP = {{"health", Url(port, "/status/500"), 0}};
                              },
                              "error", "probe \"health\" failed: 500 Internal Server Error"},
                      Outcome{"probe_slower_than_its_limit",
                              [](auto& t, int port) {
                                t.Processes = {Proc("a", "sleep 30; true")};
                                // The probe's limit is 1 while /slow holds up to 3 s, so the probe
                                // fails on its time limit.
                                t.Health.HTTP = {{"health", Url(port, "/slow"), 1}};
                              },
                              "error", "probe \"health\" failed: "},
                      Outcome{"runner_not_allowed",
                              [](auto& t, int) {
                                // The fixture's Manager has no runner name set, so the empty name
                                // is refused and the error joins the allowed names with ", ".
                                t.Runners = {"ci", "build"};
                              },
                              "error",
                              "task not allowed on runner \"\" (allowed runners: ci, build)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Cleanup runs before the run banner. Each command's output is logged under its phase tag, and a
// run without processes ends with "done (no processes)".
TEST_F(ManagerTest, RunWithoutProcessesLogsItsSteps) {
  auto t = MakeTask(dir_.path(), "job");
  // A whitespace-only cleanup command leaves no entry in the log, as the expected list below
  // shows.
  t.Cleanup.Cmds = {"echo cleaning", " "};
  t.Run.Cmds = {"echo hi"};
  Add(t);
  // With only commands, the synchronous Restart returns after they finish, so the status is read
  // without waiting.
  ASSERT_TRUE(m_.Restart(base::Context::Background(), "job"));
  auto s = State("job");
  EXPECT_EQ(s.Status, "done");
  EXPECT_EQ(LogEntries(s.LogDir),
            (std::vector<std::string>{"[cleanup] cmd: echo cleaning", "[cleanup] out: cleaning",
                                      "=== run " + s.RunID + " start ===", "[run] cmd: echo hi",
                                      "[run] out: hi",
                                      "=== run " + s.RunID + " done (no processes) ==="}));
  // latest.txt holds the run ID plus a newline, and the latest link's target is the bare run ID.
  EXPECT_EQ(fs::ReadFile(dir_.Path("logs/job/latest.txt")).value_or(""), s.RunID + "\n");
  EXPECT_EQ(fs::ReadLink(dir_.Path("logs/job/latest")).value_or(""), s.RunID);
  // Injected envs are reported only while a run is live.
  EXPECT_FALSE(m_.SnapshotTaskInjectedEnvs("job"));
}

TEST_F(ManagerTest, RunnerNotAllowedCreatesNoRunDirectory) {
  // The name is trimmed when set, so "  laptop " is stored as "laptop".
  m_.SetRunnerName("  laptop ");
  EXPECT_EQ(m_.RunnerName(), "laptop");
  auto t = MakeTask(dir_.path(), "job");
  t.Runners = {"ci"};
  Add(t);
  auto st = m_.Restart(base::Context::Background(), "job");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "task not allowed on runner \"laptop\" (allowed runners: ci)");
  // A refused start creates neither a run directory nor the task's logs directory.
  EXPECT_FALSE(fs::Exists(dir_.Path("logs/job")));
}

// Names and logs roots from a checkout: a start refuses to write anywhere but inside the
// project, however the task file got past its load (or a link appeared after it).
struct RunPathCase {
  // Becomes the generated test name.
  const char* name;
  const char* task;     // the task name
  const char* process;  // its one process's name
  bool linked_logs;     // <project>/.vantor/logs is a link to a directory outside
  const char* error;    // with $P for the project
};
// Parameterised over RunPathCase; uses the plain ManagerTest fixture.
class RunPaths : public ManagerTest, public ::testing::WithParamInterface<RunPathCase> {};
TEST_P(RunPaths, StartRefusesToWriteOutside) {
  const RunPathCase& c = GetParam();
  // The project and the "outside" directory are siblings, so any escape lands in the temp dir
  // where the counts below can see it.
  std::string project = dir_.Path("p");
  ASSERT_TRUE(fs::MkdirAll(project + "/.vantor"));
  ASSERT_TRUE(fs::MkdirAll(dir_.Path("outside")));
  if (c.linked_logs) {
    ASSERT_TRUE(fs::Symlink(dir_.Path("outside"), project + "/.vantor/logs"));
  }
  auto t = MakeTask(project, c.task);
  t.Logs.RootDir = project + "/.vantor/logs";
  t.Processes = {Proc(c.process, "true")};
  loader_.Set(t);
  taskconfig::Defaults d;
  // The project root comes from the defaults; the logs root is checked against it.
  d.RootDir = project;
  ASSERT_TRUE(m_.UpsertTaskWithDefaults("k", "proj", &t, d));
  ASSERT_TRUE(m_.RestartAsync("k"));  // as the API and control files ask for it
  ASSERT_TRUE(WaitStatus("k", "error", false)) << State("k").Status;
  std::string want = c.error;
  // Replaces the first "$P" in the expected error with the project path.
  if (auto at = want.find("$P"); at != std::string::npos) want.replace(at, 2, project);
  EXPECT_EQ(State("k").LastError, want);
  EXPECT_EQ(testing::CountEntries(dir_.Path("outside")), 0u);
  // Only p and outside may exist in the temp dir, so a logs tree written beside the project would
  // fail this count.
  EXPECT_EQ(testing::CountEntries(dir_.path()), 2u);  // p and outside, nothing else
}
INSTANTIATE_TEST_SUITE_P(
    Checkout, RunPaths,
    ::testing::Values(
        RunPathCase{"linked_logs_root", "svc", "m", true,
                    "logs root outside the project: $P/.vantor/logs"},
        RunPathCase{"task_name_climbing_out", "../../x", "m", false,
                    "task name \"../../x\": a name may not contain \"/\", \"\\\" or control "
                    "characters, nor be \".\" or \"..\""},
        RunPathCase{"process_name_climbing_out", "svc", "../../../x", false,
                    "process name \"../../../x\": a name may not contain \"/\", \"\\\" or control "
                    "characters, nor be \".\" or \"..\""}),
    [](const auto& info) { return std::string(info.param.name); });

// A daemon that starts again shows each task as its last run left it: its outcome, failure and
// run directory (so its logs and earlier runs stay in reach).
TEST_F(ManagerTest, LastOutcomeSurvivesANewManager) {
  // One task per outcome, each checked before and after a second Manager takes it over.
  struct Row {
    const char* name;
    const char* cmd;
    const char* status;  // after the first manager's run, and after the second took it back
  };
  // A success, a failure with exit 3 and stderr output, and a long sleep that is stopped
  // explicitly.
  const Row rows[] = {{"ok", "true", "done"},
                      {"failed", "echo boom >&2; exit 3", "error"},
                      {"stopped", "sleep 344", "stopped"}};
  auto bg = base::Context::Background();
  for (const auto& r : rows) {
    auto t = MakeTask(dir_.path(), r.name);
    t.Processes = {Proc("main", r.cmd)};
    Add(t);
    (void)m_.Restart(bg, r.name);
  }
  ASSERT_TRUE(WaitStatus("ok", "done", false));
  ASSERT_TRUE(WaitStatus("failed", "error", false));
  ASSERT_TRUE(m_.Stop(bg, "stopped"));
  std::map<std::string, TaskState> before;
  // Snapshot taken before the second Manager starts, to compare run ID, log dir and error against.
  for (const auto& r : rows) before[r.name] = State(r.name);

  // A second Manager over the same loader and logs root stands in for a daemon restart.
  Manager next(loader_.Loader());
  auto never = MakeTask(dir_.path(), "never");
  loader_.Set(never);
  ASSERT_TRUE(next.UpsertTaskWithDefaults("never", "proj", &never, {}));
  // A task that never ran has no latest logs: adoption reports false and the status stays the
  // default "stopped".
  EXPECT_FALSE(next.TryAdoptFromLatestLogs("never"));
  EXPECT_EQ(next.SnapshotTask("never")->Status, "stopped");
  for (const auto& r : rows) {
    auto t = MakeTask(dir_.path(), r.name);
    ASSERT_TRUE(next.UpsertTaskWithDefaults(r.name, "proj", &t, {}));
    // No row has a live run left to take over, so adoption reports false, yet the last run's
    // record is still read back.
    EXPECT_FALSE(next.TryAdoptFromLatestLogs(r.name)) << r.name;
    auto s = *next.SnapshotTask(r.name);
    const TaskState& was = before[r.name];
    EXPECT_EQ(s.Status, r.status) << r.name;
    EXPECT_FALSE(s.Running) << r.name;
    EXPECT_EQ(s.RunID, was.RunID) << r.name;
    EXPECT_EQ(s.LogDir, was.LogDir) << r.name;
    // Only the failed run keeps its error; the others come back with none.
    EXPECT_EQ(s.LastError, std::string(r.name) == "failed" ? was.LastError : "") << r.name;
  }
  EXPECT_EQ(next.SnapshotTask("failed")->LastError.rfind("process \"main\" exited", 0), 0u)
      << next.SnapshotTask("failed")->LastError;
  // Stops anything the second Manager may hold before the temp dir is removed.
  next.StopAll(bg);
}

// The logs a run starts inside a git worktree do not show up in its status; logs the user's
// own directory already held are left as they are.
TEST_F(ManagerTest, LogsRootMadeInsideAProjectIsIgnoredByGit) {
  std::string project = dir_.Path("repo");
  // Makes the project a git worktree so git status can be checked afterwards.
  ASSERT_EQ(testutil::Sh("git init -q " + project), 0);
  auto t = MakeTask(project, "job");
  t.Logs.RootDir = project + "/.vantor/logs";
  t.Processes = {Proc("main", "true")};
  loader_.Set(t);
  taskconfig::Defaults d;
  d.RootDir = project;
  ASSERT_TRUE(m_.UpsertTaskWithDefaults("job", "proj", &t, d));
  ASSERT_TRUE(m_.Restart(base::Context::Background(), "job"));
  ASSERT_TRUE(WaitStatus("job", "done", false));
  // The logs root the Manager created gets a .gitignore of "*", which hides the whole logs tree
  // from the worktree's status.
  EXPECT_EQ(fs::ReadFile(project + "/.vantor/logs/.gitignore").value_or(""), "*\n");
  EXPECT_EQ(testutil::ShOut("cd " + project + " && git status --porcelain"), "");

  // This logs root exists before the run, so no .gitignore may be added to it.
  ASSERT_TRUE(fs::MkdirAll(dir_.Path("own/logs")));
  auto own = MakeTask(dir_.Path("own"), "own");
  own.Logs.RootDir = dir_.Path("own/logs");
  loader_.Set(own);
  // Reuses the same defaults with the root moved to the new directory.
  d.RootDir = dir_.Path("own");
  ASSERT_TRUE(m_.UpsertTaskWithDefaults("own", "proj", &own, d));
  ASSERT_TRUE(m_.Restart(base::Context::Background(), "own"));
  EXPECT_FALSE(fs::Exists(dir_.Path("own/logs/.gitignore")));
}

TEST_F(ManagerTest, RunningStateIsRecordedWithProcessesAndRestartReplacesTheRun) {
  auto t = MakeTask(dir_.path(), "svc");
  t.Processes = {Proc("srv", "sleep 305; true")};
  Add(t);
  // With no ports or probes, the synchronous Restart returns with the process already running.
  ASSERT_TRUE(m_.Restart(base::Context::Background(), "svc"));
  auto first = State("svc");
  ASSERT_EQ(first.Status, "running");
  ASSERT_EQ(first.Processes.size(), 1u);
  // The record on disk lists the processes while the run is on.
  auto on_disk = StateFile(first.LogDir);
  EXPECT_EQ(on_disk.Status, "running");
  ASSERT_EQ(on_disk.Processes.size(), 1u);
  EXPECT_EQ(on_disk.Processes[0].PID, first.Processes[0].PID);
  // The process line, with its PID, is the last entry written once the process is up.
  EXPECT_EQ(LogEntries(first.LogDir).back(),
            "[process] srv pid=" + std::to_string(first.Processes[0].PID));

  // Restarting ends the old run before returning: its process is gone and its record says stopped,
  // with StoppedAt, while keeping its process list.
  ASSERT_TRUE(m_.Restart(base::Context::Background(), "svc"));
  auto second = State("svc");
  EXPECT_NE(second.RunID, first.RunID);
  EXPECT_EQ(second.Status, "running");
  EXPECT_TRUE(ProcessGone(first.Processes[0].PID));
  auto old = StateFile(first.LogDir);
  EXPECT_EQ(old.Status, "stopped");
  EXPECT_FALSE(old.Running);
  EXPECT_TRUE(old.StoppedAt.has_value());
  EXPECT_EQ(old.RunID, first.RunID);
  EXPECT_EQ(old.Processes.size(), 1u);
  // latest now names the new run.
  EXPECT_EQ(fs::ReadLink(dir_.Path("logs/svc/latest")).value_or(""), second.RunID);

  ASSERT_TRUE(m_.Stop(base::Context::Background(), "svc"));
  EXPECT_EQ(State("svc").Status, "stopped");
  EXPECT_TRUE(WaitFor([&] { return ProcessGone(second.Processes[0].PID); }));
}

TEST_F(ManagerTest, StopReachesBackgroundGrandchildren) {
  auto t = MakeTask(dir_.path(), "tree");
  std::string pids = dir_.Path("pids");
  // The shell starts a plain background sleep and a subshell sleep, appends both PIDs to the file,
  // then waits. Stop must reach these grandchildren, not only the shell.
  t.Processes = {Proc("sh", "sleep 306 & echo $! >> " + pids + "; (sleep 307; true) & echo $! >> " +
                                pids + "; wait")};
  Add(t);
  ASSERT_TRUE(m_.Restart(base::Context::Background(), "tree"));
  std::vector<pid_t> children;
  // Polls until both PIDs are written, so Stop does not run before they exist.
  ASSERT_TRUE(WaitFor([&] {
    children.clear();
    for (auto& l : base::Split(fs::ReadFile(pids).value_or(""), "\n")) {
      if (!l.empty()) children.push_back(std::stoi(l));
    }
    return children.size() == 2;
  }));
  ASSERT_TRUE(m_.Stop(base::Context::Background(), "tree"));
  for (pid_t c : children) EXPECT_TRUE(WaitFor([&] { return ProcessGone(c); })) << c;
}

// Every way of ending a run gives the processes a SIGTERM they can act on before anything else.
TEST_F(ManagerTest, EveryStopRunsTheTermTrap) {
  auto t = MakeTask(dir_.path(), "trap");
  std::string out = dir_.Path("trapped");
  std::string ups = dir_.Path("ups");
  // The TERM trap appends $VANTOR_RUN and exits 0. "up" is written only after the trap is set, so
  // a start is awaited until then.
  t.Processes = {Proc("srv", "trap 'echo $VANTOR_RUN >> " + out + "; exit 0' TERM; echo up >> " +
                                 ups + "; while true; do sleep 0.05; done")};
  t.Watch.StopFile = dir_.Path("stop");
  Add(t);
  auto bg = base::Context::Background();
  // Split keeps the trailing empty piece, so lines = pieces − 1; e.g. "a\nb\n" gives 3 pieces, 2
  // lines.
  auto trapped = [&] { return base::Split(fs::ReadFile(out).value_or(""), "\n").size() - 1; };
  std::vector<std::string> runs;
  // Each start records the new run ID and waits for the process's "up" line, so the next stop
  // cannot come before the trap is set.
  auto start = [&] {
    ASSERT_TRUE(m_.Restart(bg, "trap"));
    runs.push_back(State("trap").RunID);
    // The trap is set once the process says it is up.
    ASSERT_TRUE(WaitFor([&] {
      // As in trapped(): pieces equal written lines plus one, so after the second start two "up"
      // lines give 3 pieces.
      return base::Split(fs::ReadFile(ups).value_or(""), "\n").size() == runs.size() + 1;
    }));
  };
  // Four runs are ended four ways: restart, Stop, the stop file and StopAll, giving four trap
  // lines.
  start();
  start();                           // restart
  ASSERT_TRUE(m_.Stop(bg, "trap"));  // stop
  start();
  dir_.Write("stop", "STOP");
  // Returns true when the stop file's content asked for a stop and the stop was carried out.
  ASSERT_TRUE(*StopIfRequested(m_, bg, "trap"));  // stop file
  start();
  m_.StopAll(bg);  // shutdown
  ASSERT_TRUE(WaitFor([&] { return trapped() == 4; }));
  // Each trap saw the marker of its own run.
  auto lines = base::Split(fs::ReadFile(out).value_or(""), "\n");
  // $VANTOR_RUN is the task key, "/", and the run ID, e.g. "trap/<run>", so each line is matched
  // to its run in order.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(lines[i], "trap/" + runs[i]);
  EXPECT_EQ(State("trap").Status, "stopped");
}

TEST_F(ManagerTest, ATaskIgnoringTermIsKilledAfterItsGracePeriod) {
  auto t = MakeTask(dir_.path(), "stubborn");
  // The empty trap ignores TERM, so only the kill after the 300 ms grace period can end the
  // process.
  t.Processes = {Proc("srv", "trap '' TERM; while true; do sleep 0.05; done")};
  t.Stop.GracePeriod = 300ms;
  Add(t);
  ASSERT_TRUE(m_.Restart(base::Context::Background(), "stubborn"));
  pid_t pid = State("stubborn").Processes[0].PID;
  ASSERT_TRUE(m_.Stop(base::Context::Background(), "stubborn"));
  EXPECT_TRUE(WaitFor([&] { return ProcessGone(pid); }));
}

// A port someone else listens on fails the start naming the holder, before anything runs; a
// port that a stranger takes while our process fails to bind never counts as ready.
TEST_F(ManagerTest, APortHeldByAnotherProcessIsNeverReady) {
  int port = testing::UnusedPort();
  httplib::Server foreign;
  // The foreign server runs inside this test process, so the holder named in the error is
  // getpid().
  ASSERT_TRUE(foreign.bind_to_port("127.0.0.1", port));
  std::thread serve([&] { foreign.listen_after_bind(); });
  ASSERT_TRUE(WaitFor([&] { return foreign.is_running(); }));

  auto t = MakeTask(dir_.path(), "web");
  t.Processes = {Proc("srv", "sleep 309; true")};
  t.Processes[0].Ports = {port};
  t.Processes[0].StartupTimeoutSeconds = 1;
  Add(t);
  auto st = m_.Restart(base::Context::Background(), "web");
  ASSERT_FALSE(st);
  std::string want =
      "port " + std::to_string(port) + " already in use by pid " + std::to_string(::getpid());
  // Only the prefix is compared; the message may carry more about the holder after it.
  EXPECT_EQ(st.error().Message().substr(0, want.size()), want);
  auto s = State("web");
  EXPECT_EQ(s.Status, "error");
  EXPECT_EQ(s.LastError, st.error().Message());
  EXPECT_TRUE(s.Processes.empty());  // nothing was started
  foreign.stop();
  serve.join();

  // The port is free at the start; a stranger takes it while our process never binds it.
  ASSERT_TRUE(m_.RestartAsync("web"));
  // The stranger binds only after the process exists, so the holder appears while readiness is
  // being awaited.
  ASSERT_TRUE(WaitFor([&] { return !State("web").Processes.empty(); }));
  httplib::Server late;
  ASSERT_TRUE(late.bind_to_port("127.0.0.1", port));
  std::thread serve_late([&] { late.listen_after_bind(); });
  ASSERT_TRUE(WaitStatus("web", "error", false));
  // A readiness failure wraps the same holder text after "port N not ready: ".
  std::string late_want = "port " + std::to_string(port) + " not ready: " + want;
  EXPECT_EQ(State("web").LastError.substr(0, late_want.size()), late_want);
  late.stop();
  serve_late.join();
}

// Ready follows the readiness steps: not while the probe has not answered, at once when it has,
// and no longer once the run is stopped; a run that ends well is ready too.
TEST_F(ManagerTest, ReadyOnlyOnceTheReadinessStepsPassed) {
  // The probe's server comes up only when the test says so; until then the probe is refused.
  int port = testing::UnusedPort();
  // Handlers are registered now but the server is bound only later, so the probe is refused until
  // then.
  httplib::Server svr;
  svr.Get("/gate", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  std::jthread serve;

  auto t = MakeTask(dir_.path(), "web");
  t.Processes = {Proc("srv", "sleep 348; true")};
  // The probe's time limit is 10, long enough that the late server comes up within it.
  t.Health.HTTP.push_back({"gate", "http://127.0.0.1:" + std::to_string(port) + "/gate", 10});
  Add(t);
  ASSERT_TRUE(m_.RestartAsync("web"));
  ASSERT_TRUE(WaitFor([&] { return !State("web").Processes.empty(); }));
  // Ready and ReadyAt stay unset while the probe is refused, even though the process runs.
  EXPECT_FALSE(State("web").Ready);
  EXPECT_FALSE(State("web").ReadyAt.has_value());
  ASSERT_TRUE(svr.bind_to_port("127.0.0.1", port));
  serve = std::jthread([&] { svr.listen_after_bind(); });
  ASSERT_TRUE(WaitFor([&] { return State("web").Ready; })) << State("web").Status;
  auto s = State("web");
  EXPECT_EQ(s.Status, "running");
  ASSERT_TRUE(s.ReadyAt.has_value());
  // The time it became ready is never earlier than the start.
  EXPECT_GE(*s.ReadyAt, *s.StartedAt);
  EXPECT_TRUE(WaitFor([&] { return StateFile(s.LogDir).Ready; }));
  ASSERT_TRUE(m_.Stop(base::Context::Background(), "web"));
  // Stop clears Ready at once; it does not linger from the finished run.
  EXPECT_FALSE(State("web").Ready);
  svr.stop();

  auto job = MakeTask(dir_.path(), "job");
  job.Run.Cmds = {"true"};
  Add(job);
  (void)m_.Restart(base::Context::Background(), "job");
  ASSERT_TRUE(WaitStatus("job", "done", false));
  // A run made only of commands that end well counts as ready.
  EXPECT_TRUE(State("job").Ready);
}

// A client waiting for the end of a restart must never see "stopped" on the way: every status a
// restart publishes is "starting" or "stopping" until its outcome, here a failure because a
// stranger holds the port, while the old run's own record ends as "stopped".
TEST_F(ManagerTest, ARestartNeverReadsStoppedOnItsWay) {
  int port = testing::UnusedPort();
  auto t = MakeTask(dir_.path(), "web");
  // The first run has no ports, so it becomes running with no holder check.
  t.Processes = {Proc("srv", "sleep 345")};
  Add(t);
  ASSERT_TRUE(m_.Restart(base::Context::Background(), "web"));
  std::string old_dir = State("web").LogDir;
  // The port and 1 s timeout are only set into the loader, not upserted; the restart picks them up
  // because starts read the loader.
  t.Processes[0].Ports = {port};
  t.Processes[0].StartupTimeoutSeconds = 1;
  loader_.Set(t);
  httplib::Server foreign;
  ASSERT_TRUE(foreign.bind_to_port("127.0.0.1", port));
  std::thread serve([&] { foreign.listen_after_bind(); });

  std::mutex mu;
  std::vector<std::string> seen;
  // Records a status only when it differs from the last one seen. The mutex guards seen because
  // the callback runs on the Manager's threads while the test reads it.
  uint64_t id = m_.Changes().Add([&](const Change&) {
    auto s = m_.SnapshotTask("web");
    std::lock_guard lock(mu);
    if (s && (seen.empty() || seen.back() != s->Status)) seen.push_back(s->Status);
  });
  ASSERT_TRUE(m_.RestartAsync("web"));
  EXPECT_TRUE(WaitStatus("web", "error", false));
  // Removed before seen is read, so no later change adds entries during the checks.
  m_.Changes().Remove(id);
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "error");
    for (size_t i = 0; i + 1 < seen.size(); ++i) {
      // Every status before the final "error" must be starting, stopping or running; a "stopped"
      // here fails and prints the whole sequence.
      EXPECT_TRUE(seen[i] == "starting" || seen[i] == "stopping" || seen[i] == "running")
          << base::Join(seen, " ");
    }
  }
  // The old run's own record still ends as stopped, unlike the task's published status.
  EXPECT_EQ(StateFile(old_dir).Status, "stopped");
  foreign.stop();
  serve.join();
}

TEST_F(ManagerTest, AStateThatCannotBeRecordedIsShownOnTheTask) {
  auto t = MakeTask(dir_.path(), "norec");
  t.Processes = {Proc("srv", "sleep 310; true")};
  Add(t);
  ASSERT_TRUE(m_.Restart(base::Context::Background(), "norec"));
  std::string log_dir = State("norec").LogDir;
  pid_t pid = State("norec").Processes[0].PID;
  // The run directory is gone and a file stands in its place: no record can be written there.
  ASSERT_TRUE(fs::RemoveAll(log_dir));
  // The relative path is the log dir with the temp dir prefix and its slash removed; an empty file
  // takes the directory's place.
  dir_.Write(log_dir.substr(dir_.path().size() + 1), "");
  ASSERT_TRUE(m_.Stop(base::Context::Background(), "norec"));
  EXPECT_TRUE(WaitFor([&] { return ProcessGone(pid); }));
  // The failed write shows up as a LastError starting "state not recorded: ".
  EXPECT_EQ(State("norec").LastError.rfind("state not recorded: ", 0), 0u)
      << State("norec").LastError;
  ASSERT_TRUE(m_.Restart(base::Context::Background(), "norec"));
  // A new run that can record its state clears that error.
  EXPECT_EQ(State("norec").LastError, "");
  ASSERT_TRUE(m_.Stop(base::Context::Background(), "norec"));
}

// The daemon raises its own open-file limit for its connections; its tasks keep the one it
// started with.
TEST(ManagerLimits, TasksKeepTheOpenFileLimitTheDaemonStartedWith) {
  struct rlimit lim {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  const rlim_t orig = lim.rlim_cur;
  // The hard limit must allow a soft limit above 1000, or raising it would not tell the two limits
  // apart.
  if (lim.rlim_max < 1001) GTEST_SKIP() << "hard limit too low";
  // Lowered before the Manager is built, so that is the limit it records.
  lim.rlim_cur = 1000;  // the daemon starts with this...
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  testutil::TempDir dir;
  FakeLoader loader;
  Manager m(loader.Loader());
  // Raised after construction to stand for the daemon raising its own limit.
  lim.rlim_cur = lim.rlim_max;  // ...and raises it for its connections
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  auto t = MakeTask(dir.path(), "nofile");
  t.Processes = {Proc("p", "ulimit -n > " + dir.Path("nofile"))};
  loader.Set(t);
  ASSERT_TRUE(m.UpsertTaskWithDefaults("", "proj", &t, {}));
  auto st = m.Restart(base::Context::Background(), "nofile");
  // Restored before any assertion, so a failure cannot leave this test process with a changed
  // limit.
  lim.rlim_cur = orig;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  ASSERT_TRUE(st);
  EXPECT_TRUE(WaitFor([&] { return !m.SnapshotTask("nofile")->Running; }));
  // The child saw 1000, the limit at Manager construction, not the raised one.
  EXPECT_EQ(fs::ReadFile(dir.Path("nofile")).value_or(""), "1000\n");
}

TEST_F(ManagerTest, SameNamedProcessesRotateTheFirstLogs) {
  auto t = MakeTask(dir_.path(), "dup");
  // Both processes are named p and share one set of log names; the second, starting later, moves
  // the first's logs to .prev.
  t.Processes = {Proc("p", "echo first; exit 0"), Proc("p", "sleep 0.3; echo second")};
  Add(t);
  ASSERT_TRUE(m_.Restart(base::Context::Background(), "dup"));
  ASSERT_TRUE(WaitStatus("dup", "done", false));
  std::string dir = State("dup").LogDir;
  EXPECT_TRUE(
      WaitFor([&] { return fs::ReadFile(dir + "/p.stdout.prev.log").value_or("") == "first\n"; }));
  EXPECT_EQ(fs::ReadFile(dir + "/p.stdout.log").value_or(""), "second\n");
  EXPECT_TRUE(fs::Exists(dir + "/p.stderr.prev.log"));
}

TEST_F(ManagerTest, KeepAliveWindowHoldsProcessesThenStops) {
  auto t = MakeTask(dir_.path(), "ka");
  t.Processes = {Proc("a", "sleep 308; true")};
  t.Processes[0].Ports = {testing::UnusedPort()};
  // The port never opens, so readiness fails after 1 s; KeepAliveFor then keeps the processes
  // alive for one more second.
  t.Processes[0].StartupTimeoutSeconds = 1;
  t.Failure.KeepAliveFor = std::chrono::seconds(1);
  Add(t);
  // Restart returns success even though readiness failed; the failure is only on the task's state.
  ASSERT_TRUE(m_.Restart(base::Context::Background(), "ka"));
  auto s = State("ka");
  ASSERT_EQ(s.Status, "error");
  // During the window the status is already "error" while Running stays true, and the deadline is
  // also in the on-disk record.
  ASSERT_TRUE(s.Running);
  ASSERT_TRUE(s.KeepAliveUntil.has_value());
  EXPECT_FALSE(ProcessGone(s.Processes[0].PID));
  EXPECT_TRUE(m_.SnapshotTaskInjectedEnvs("ka").has_value());
  EXPECT_EQ(StateFile(s.LogDir).KeepAliveUntil, s.KeepAliveUntil);
  ASSERT_TRUE(WaitStatus("ka", "error", false));
  // After the window Running clears, KeepAliveUntil is reset, and the process is gone.
  EXPECT_FALSE(State("ka").KeepAliveUntil.has_value());
  EXPECT_TRUE(WaitFor([&] { return ProcessGone(s.Processes[0].PID); }));
}

TEST_F(ManagerTest, KeepAliveForeverHoldsUntilStopped) {
  auto t = MakeTask(dir_.path(), "kf");
  t.Processes = {Proc("a", "sleep 309; true")};
  t.Processes[0].Ports = {testing::UnusedPort()};
  t.Processes[0].StartupTimeoutSeconds = 1;
  t.Failure.KeepAliveForever = true;
  Add(t);
  ASSERT_TRUE(m_.Restart(base::Context::Background(), "kf"));
  auto s = State("kf");
  EXPECT_EQ(s.Status, "error");
  EXPECT_TRUE(s.Running);
  EXPECT_TRUE(s.KeepAliveForever);
  // Held forever, the task shows no deadline, only the KeepAliveForever flag.
  EXPECT_FALSE(s.KeepAliveUntil.has_value());
  EXPECT_EQ(s.LastError.rfind("port ", 0), 0u) << s.LastError;
  EXPECT_FALSE(ProcessGone(s.Processes[0].PID));
  ASSERT_TRUE(m_.Stop(base::Context::Background(), "kf"));
  s = State("kf");
  // Stopping after a failure keeps the "error" status instead of "stopped"; only Running and the
  // flag clear.
  EXPECT_EQ(s.Status, "error");
  EXPECT_FALSE(s.Running);
  EXPECT_FALSE(s.KeepAliveForever);
  EXPECT_TRUE(WaitFor([&] { return ProcessGone(s.Processes[0].PID); }));
}

TEST_F(ManagerTest, AsyncRestartShowsStartingThenRuns) {
  auto t = MakeTask(dir_.path(), "as");
  // The first run fails with exit 1, so the async restart below must clear that error.
  t.Run.Cmds = {"exit 1"};
  Add(t);
  ASSERT_TRUE(m_.Restart(base::Context::Background(), "as"));
  ASSERT_EQ(State("as").Status, "error");
  t.Run.Cmds = {};
  t.Processes = {Proc("a", "sleep 310; true")};
  loader_.Set(t);
  ASSERT_TRUE(m_.RestartAsync("as"));
  auto s = State("as");
  // Right after RestartAsync returns, the old "error" and its LastError are already replaced.
  EXPECT_NE(s.Status, "error");
  EXPECT_TRUE(s.LastError.empty());
  ASSERT_TRUE(WaitStatus("as", "running", true));
  ASSERT_TRUE(m_.StopAsync("as"));
  ASSERT_TRUE(WaitStatus("as", "stopped", false));
}

TEST_F(ManagerTest, AsyncRestartRecordsAStartupError) {
  auto t = MakeTask(dir_.path(), "bad");
  t.Run.Cmds = {"true"};
  Add(t);
  ASSERT_TRUE(m_.Restart(base::Context::Background(), "bad"));
  std::string dir = State("bad").LogDir;
  // The fake loader knows no such file, so the next start fails while loading the definition.
  t.SourcePath = dir_.Path("tasks/other.yaml");  // the fake loader knows no such file
  ASSERT_TRUE(m_.UpsertTaskWithDefaults("", "proj", &t, {}));
  ASSERT_TRUE(m_.RestartAsync("bad"));
  ASSERT_TRUE(WaitStatus("bad", "error", false));
  std::string msg = "open " + t.SourcePath + ": no such file or directory";
  EXPECT_EQ(State("bad").LastError, msg);
  // The startup error is appended as the last entry of the log directory captured from the earlier
  // run.
  EXPECT_EQ(LogEntries(dir).back(), "[startup-error] " + msg);
}

TEST_F(ManagerTest, StoppingANeverRunTaskWritesNothingAndStoppingADoneTaskRefreshesIt) {
  auto t = MakeTask(dir_.path(), "s");
  t.Processes = {Proc("a", "exit 0")};
  Add(t);
  // Stopping a task that never ran writes nothing: not even the logs root is created.
  ASSERT_TRUE(m_.Stop(base::Context::Background(), "s"));
  EXPECT_EQ(State("s").Status, "stopped");
  EXPECT_FALSE(fs::Exists(dir_.Path("logs")));
  ASSERT_TRUE(m_.Restart(base::Context::Background(), "s"));
  ASSERT_TRUE(WaitStatus("s", "done", false));
  auto done = State("s");
  ASSERT_TRUE(m_.Stop(base::Context::Background(), "s"));
  EXPECT_EQ(State("s").Status, "stopped");
  // Stopping a done run changes it to stopped and moves StoppedAt to a time no earlier than
  // before.
  EXPECT_GE(*State("s").StoppedAt, *done.StoppedAt);
}

TEST_F(ManagerTest, RestartDuringAPortWaitLeavesOnlyTheNewRun) {
  auto t = MakeTask(dir_.path(), "pw");
  t.Processes = {Proc("a", "sleep 311; true")};
  // With no listener the first Restart waits on this port until superseded.
  t.Processes[0].Ports = {testing::UnusedPort()};  // 30 s wait unless superseded
  Add(t);
  // The first Restart blocks in its own thread; the second, with no ports, must end that wait.
  std::jthread first([&] { (void)m_.Restart(base::Context::Background(), "pw"); });
  ASSERT_TRUE(WaitFor([&] { return State("pw").Processes.size() == 1; }));
  auto old = State("pw");
  t.Processes[0].Ports = {};
  loader_.Set(t);
  ASSERT_TRUE(m_.Restart(base::Context::Background(), "pw"));
  first.join();
  auto s = State("pw");
  EXPECT_NE(s.RunID, old.RunID);
  EXPECT_EQ(s.Status, "running");
  EXPECT_TRUE(s.LastError.empty());
  EXPECT_TRUE(ProcessGone(old.Processes[0].PID));
  EXPECT_FALSE(ProcessGone(s.Processes[0].PID));
  // The superseded run's log holds no entry with "fail": being replaced is not logged as a
  // failure.
  for (const auto& e : LogEntries(old.LogDir)) EXPECT_EQ(e.find("fail"), std::string::npos) << e;
}

TEST_F(ManagerTest, ControlFiles) {
  auto t = MakeTask(dir_.path(), "cf");
  t.Processes = {Proc("a", "sleep 312; true")};
  t.Watch.StopFile = dir_.Path("stop");
  t.Watch.StateFile = dir_.Path("state");
  Add(t);
  auto bg = base::Context::Background();
  dir_.Write("state", "STOP\n");
  // Priming records the state file's current content without acting on it and reports each primed
  // task with that content.
  auto primed = PrimeAllStateFiles(m_);
  ASSERT_TRUE(primed);
  EXPECT_EQ(*primed, std::vector<std::string>{"cf (STOP)"});
  EXPECT_FALSE(*ApplyStateFile(m_, bg, "cf"));  // primed: not replayed

  // A new content triggers a restart; the word's case does not matter, as "RESTART build-8" also
  // triggers.
  dir_.Write("state", "restart build-7");
  EXPECT_TRUE(*ApplyStateFile(m_, bg, "cf"));
  std::string run1 = State("cf").RunID;
  EXPECT_EQ(State("cf").Status, "running");
  // The same content again does nothing, so a restart needs a changed line, here a new build
  // token.
  EXPECT_FALSE(*ApplyStateFile(m_, bg, "cf"));
  dir_.Write("state", "RESTART build-8");
  EXPECT_TRUE(*ApplyStateFile(m_, bg, "cf"));
  EXPECT_NE(State("cf").RunID, run1);

  dir_.Write("stop", "stop");
  // Lowercase "stop" is ignored; "STOP" within other text stops the task, and the stop file is
  // emptied afterwards.
  EXPECT_FALSE(*StopIfRequested(m_, bg, "cf"));
  dir_.Write("stop", "please STOP now");
  EXPECT_TRUE(*StopIfRequested(m_, bg, "cf"));
  EXPECT_EQ(State("cf").Status, "stopped");
  EXPECT_EQ(fs::ReadFile(dir_.Path("stop")).value_or("x"), "");
  EXPECT_EQ(ApplyStateFile(m_, bg, "nope").error().Message(), "task not found");
}

TEST_F(ManagerTest, ReloadKeepsTheRunAndFollowsTheFile) {
  auto t = MakeTask(dir_.path(), "rl");
  t.Processes = {Proc("a", "sleep 313; true")};
  Add(t);
  ASSERT_TRUE(m_.Restart(base::Context::Background(), "rl"));
  auto before = State("rl");
  t.Description = "reloaded";
  t.Processes[0].Ports = {1234};
  loader_.Set(t);
  // Reload replaces the definition shown for the task but keeps the running run, its ID and its
  // processes.
  ASSERT_TRUE(m_.ReloadTaskDefinition("rl"));
  auto after = State("rl");
  EXPECT_EQ(after.Description, "reloaded");
  EXPECT_EQ(after.DeclaredProcesses[0].Ports, std::vector<int>{1234});
  EXPECT_EQ(after.Status, "running");
  EXPECT_EQ(after.RunID, before.RunID);
  EXPECT_EQ(after.Processes.size(), 1u);
  EXPECT_EQ(m_.ReloadTaskDefinition("nope").error().Message(), "task not found");
  ASSERT_TRUE(m_.Stop(base::Context::Background(), "rl"));
}

TEST_F(ManagerTest, EnvViews) {
  auto t = MakeTask(dir_.path(), "env");
  // The process echoes four variables, so its stdout shows which source each value came from.
  t.Processes = {Proc("a", "echo \"$SECRET_TOKEN $API_URL $OWN $TASK_CONFIG_PATH\"")};
  t.Processes[0].Env = {{"OWN", "mine"}, {"API_URL", "own"}};
  Add(t);
  taskconfig::Defaults d;
  // Names that look like secrets, in either case, are redacted in the env view; other env-file
  // values are shown as they are.
  d.EnvFiles = {{"SECRET_TOKEN", "s3"}, {"secret_key", "k"}, {"API_URL", "http://x"}};
  d.Builtins = {{"PROJECT_ROOT", dir_.path()}};
  ASSERT_TRUE(m_.UpsertTaskWithDefaults("", "proj", &t, d));

  // Before any run the next-run view carries the run ID "next".
  auto next = SnapshotTaskInjectedEnvsNext(m_, "env");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->RunID, "next");
  EXPECT_EQ(next->Base->at("SECRET_TOKEN"), "<redacted>");
  EXPECT_EQ(next->Base->at("secret_key"), "<redacted>");
  EXPECT_EQ(next->Base->at("API_URL"), "http://x");
  EXPECT_EQ(next->Base->at("TASK_CONFIG_PATH"), t.SourcePath);
  // A process's own Env overrides the env-file value in its own view.
  EXPECT_EQ(next->Processes[0].Env->at("API_URL"), "own");

  ASSERT_TRUE(m_.Restart(base::Context::Background(), "env"));
  ASSERT_TRUE(WaitStatus("env", "done", false));
  auto s = State("env");
  EXPECT_EQ(fs::ReadFile(s.LogDir + "/a.stdout.log").value_or(""),
            "s3 own mine " + t.SourcePath + "\n");
  EXPECT_FALSE(m_.SnapshotTaskInjectedEnvs("env"));
  // After a run, the next-run view is labelled with the last run's ID plus " (next)".
  EXPECT_EQ(SnapshotTaskInjectedEnvsNext(m_, "env")->RunID, s.RunID + " (next)");
}

TEST_F(ManagerTest, RemoveTaskStopsItsRun) {
  auto t = MakeTask(dir_.path(), "rm");
  t.Processes = {Proc("a", "sleep 314; true")};
  Add(t);
  ASSERT_TRUE(m_.Restart(base::Context::Background(), "rm"));
  pid_t pid = State("rm").Processes[0].PID;
  ASSERT_TRUE(m_.RemoveTask(base::Context::Background(), "rm"));
  // Removing a task stops its run and drops the task, leaving no entry at all.
  EXPECT_FALSE(m_.SnapshotTask("rm"));
  EXPECT_TRUE(m_.Snapshot().empty());
  EXPECT_TRUE(WaitFor([&] { return ProcessGone(pid); }));
}

}  // namespace
}  // namespace vantor::runner

namespace vantor::runner {
namespace {

// The daemon's own loader: task file and env files read from disk at every start.
TEST(ManagerFromDisk, EveryStartReadsTheTaskAndEnvFilesAgain) {
  // Needed here too: this is a plain TEST, not part of the fixture that initialises once per
  // suite.
  ASSERT_TRUE(fetch::GlobalInit());
  testutil::TempDir d;
  std::string cfg = d.Write(".vantor/tasks/real.yaml",
                            "name: real\nversion: \"1\"\nprocesses:\n"
                            "  - name: p\n    cmd: echo \"$GREETING\" \"$TASK_CONFIG_DIR\"\n");
  d.Write("app.env", "GREETING=hello\n");
  taskconfig::Defaults defaults;
  defaults.RootDir = d.path();
  defaults.ProjectEnvFiles = {d.Path("app.env")};
  // Loading from disk sets the logs root to .vantor/logs under the defaults' root dir.
  auto loaded = LoadDefinitionFromDisk(cfg, defaults);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->task.Logs.RootDir, d.Path(".vantor/logs"));

  // Default-constructed, so it uses the loader that reads from disk, rereading task and env files
  // at each start.
  Manager m;
  ASSERT_TRUE(m.UpsertTaskWithDefaults("ws:proj:real", "proj", &loaded->task, defaults));
  // Each call restarts, waits for "done", and returns the process's stdout from that run's log
  // dir.
  auto output = [&] {
    EXPECT_TRUE(m.Restart(base::Context::Background(), "ws:proj:real"));
    EXPECT_TRUE(WaitFor([&] { return m.SnapshotTask("ws:proj:real")->Status == "done"; }));
    return fs::ReadFile(m.SnapshotTask("ws:proj:real")->LogDir + "/p.stdout.log").value_or("");
  };
  // TASK_CONFIG_DIR is the directory holding the task file.
  EXPECT_EQ(output(), "hello " + d.Path(".vantor/tasks") + "\n");
  d.Write("app.env", "GREETING=again\n");
  // The changed env file shows up in the next run without another upsert.
  EXPECT_EQ(output(), "again " + d.Path(".vantor/tasks") + "\n");

  auto explain = ExplainTaskEnv(m, "ws:proj:real");
  EXPECT_TRUE(explain) << explain.error().Message();
  // Env views for an unknown key fail with "task not found".
  EXPECT_EQ(ReadinessTaskEnv(m, "nope").error().Message(), "task not found");
}

}  // namespace
}  // namespace vantor::runner
