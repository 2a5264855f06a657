// vantorctl against the real daemon and real bash tasks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/fs.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "base/testutil.h"
#include "e2e_util.h"

namespace vantor::e2e {
namespace {

using namespace std::chrono_literals;

// Builds a task with one process named "main". cmd is inserted as given, so callers quote it for
// YAML themselves, as the single-quoted commands below do.
std::string TaskYaml(const std::string& name, const std::string& cmd) {
  return "name: " + name + "\nversion: 1\nprocesses:\n  - name: main\n    cmd: " + cmd + "\n";
}

// Finds an unused loopback port by binding to port 0, reading back the port the kernel chose, and
// then closing the socket.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);  // nothing listens there now
  return ntohs(a.sin_port);
}

// True when something on that loopback port accepts a TCP connection at this moment.
bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

using testutil::Eventually;

// One daemon for the suite: project p (tasks web, fail, follow) and project q (task web), so
// "web" alone is ambiguous.
class Ctl : public testing::Test {
 protected:
  // Builds both projects once and starts a single daemon for every test in the suite, with its web
  // server on a loopback port the system picks. HOME points into the temp dir for the daemon and
  // for every client run.
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir();
    dir_->Mkdir("home");
    dir_->Write("p/.vantor/project.yaml", "name: p\n");
    // web writes one line to each stream and then keeps running, which the restart and logs tests
    // rely on.
    dir_->Write("p/.vantor/tasks/web.yaml",
                TaskYaml("web", "'echo hello-out; echo hello-err >&2; exec sleep 60'"));
    // fail writes two stderr lines and exits 3; the failure tests expect exactly this text.
    dir_->Write("p/.vantor/tasks/fail.yaml",
                TaskYaml("fail", "'echo warming up >&2; echo boom: no database >&2; exit 3'"));
    // follow prints "first", waits until the file "go" exists in the temp dir, then prints
    // "second"; the logs-follow test creates that file.
    dir_->Write("p/.vantor/tasks/follow.yaml",
                TaskYaml("follow", "'echo first; while [ ! -e " + dir_->Path("go") +
                                       " ]; do sleep 0.05; done; echo second; exec sleep 60'"));
    // slowport starts listening only after two seconds, on the same port it declares under ports:,
    // so a --wait restart must wait for that port to open.
    port_ = FreePort();
    dir_->Write("p/.vantor/tasks/slowport.yaml",
                TaskYaml("slowport", "'sleep 2; exec python3 -m http.server " +
                                         std::to_string(port_) + " --bind 127.0.0.1'") +
                    "    ports: [" + std::to_string(port_) + "]\n");
    // A job that runs only commands, for longer than the default settle time.
    dir_->Write("p/.vantor/tasks/job.yaml",
                "name: job\nversion: 1\nrun:\n  cmds:\n    - sleep 4; echo migrated\n");
    // A job with a process of its own: known as one once a run of it has ended done.
    dir_->Write("p/.vantor/tasks/batch.yaml", TaskYaml("batch", "'sleep 4; echo batch done'"));
    // crash exits 4 after about two seconds, which is inside the default settle time.
    dir_->Write("p/.vantor/tasks/crash.yaml",
                TaskYaml("crash", "'echo starting; sleep 2; echo giving up >&2; exit 4'"));
    dir_->Write("q/.vantor/project.yaml", "name: q\n");
    dir_->Write("q/.vantor/tasks/web.yaml", TaskYaml("web", "'exec sleep 60'"));
    dir_->Write("q/.vantor/tasks/idle.yaml", TaskYaml("idle", "'exec sleep 60'"));  // never run
    daemon_ = new Daemon(
        {"--project", dir_->Path("p"), "--project", dir_->Path("q"), "--web", "127.0.0.1:0"}, "",
        {"HOME=" + dir_->Path("home")});
    std::string url = daemon_->WaitForURL();
    addr_ = url.substr(url.find("//") + 2);
  }
  static void TearDownTestSuite() {
    delete daemon_;
    delete dir_;
  }
  // An empty address means the daemon never reported a URL, so each test stops at once and shows
  // the daemon's stderr.
  void SetUp() override { ASSERT_FALSE(addr_.empty()) << daemon_->Stderr(); }

  // Runs vantorctl against the suite's daemon through VANTOR_ADDR; the extra env entries come
  // after the defaults.
  static RunResult RunCtl(const std::vector<std::string>& args,
                          const std::vector<std::string>& env = {}) {
    std::vector<std::string> all_env{"VANTOR_ADDR=" + addr_, "HOME=" + dir_->Path("home")};
    all_env.insert(all_env.end(), env.begin(), env.end());
    return RunProgram(VANTORCTL_BINARY, args, "", all_env);
  }
  // Looks up a task's key through ls --json limited to one project. Returns "" when the output
  // does not parse or no task has that name. Keys are hash-based, so tests read them instead of
  // hard-coding them.
  static std::string Key(const std::string& project, const std::string& task) {
    auto r = RunCtl({"ls", "--json", "--project", project});
    auto list = nlohmann::json::parse(r.out, nullptr, false);
    if (!list.is_array()) return "";
    for (const auto& t : list) {
      if (t["name"] == task) return t["key"];
    }
    return "";
  }

  // Shared by all tests in the suite; they are heap objects so they live from SetUpTestSuite to
  // TearDownTestSuite.
  static testutil::TempDir* dir_;
  static Daemon* daemon_;
  static std::string addr_;
  static int port_;
};

testutil::TempDir* Ctl::dir_ = nullptr;
Daemon* Ctl::daemon_ = nullptr;
std::string Ctl::addr_;
int Ctl::port_ = 0;

// Piped output must contain no escape sequences and no header row.
TEST_F(Ctl, LsPipedIsTabSeparatedWithoutColourAndJsonParses) {
  auto r = RunCtl({"ls"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.find("\x1b["), std::string::npos);
  EXPECT_EQ(r.out.find("PROJECT"), std::string::npos);  // no header for scripts
  EXPECT_NE(r.out.find("p\tp\tfail\t"), std::string::npos) << r.out;
  // Every row has every column, whether or not a task runs.
  for (const std::string& row : base::Split(std::string(base::TrimSpace(r.out)), "\n")) {
    // Every row has 11 tab-separated columns; the usage test indexes into the same layout.
    EXPECT_EQ(base::Split(row, "\t").size(), 11u) << row;
  }

  // The glob "we*" matches the web task of both projects, hence exactly two records.
  auto json = RunCtl({"ls", "--json", "we*"});
  ASSERT_EQ(json.code, 0) << json.err;
  auto list = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_TRUE(list.is_array()) << json.out;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["name"], "web");
  EXPECT_TRUE(list[0].contains("sourcePath"));
  // Each record names its workspace (the list is in key order, which hashes decide).
  for (const auto& t : list) {
    EXPECT_EQ(t["workspaceName"], t["project"]) << t;  // each project is a workspace of its own
  }

  // Within project q, --names lists each task both bare and project-qualified, in sorted order.
  auto names = RunCtl({"ls", "--names", "--project", "q"});
  EXPECT_EQ(names.out, "idle\nq:idle\nq:web\nweb\n");
  // Across both projects "web" picks two tasks: completion offers each by its project only.
  auto all = RunCtl({"ls", "--names", "web"});
  EXPECT_EQ(all.out, "p:web\nq:web\n");
}

TEST_F(Ctl, ColoursAndTableOnlyAtATerminalWithoutNoColor) {
  // `script` gives the client a pseudo-terminal as its standard output.
  std::string cmd = std::string(VANTORCTL_BINARY) + " ls --project q";
  // script writes what the client printed to the pseudo-terminal onto its own stdout, and its
  // typescript file goes to /dev/null. An empty NO_COLOR still allows colours. Only a set value
  // turns them off, and the table header appears at a terminal either way.
  auto tty =
      RunProgram("script", {"-qec", cmd, "/dev/null"}, "", {"VANTOR_ADDR=" + addr_, "NO_COLOR="});
  ASSERT_EQ(tty.code, 0) << tty.err;
  EXPECT_NE(tty.out.find("PROJECT"), std::string::npos) << tty.out;
  EXPECT_NE(tty.out.find("\x1b["), std::string::npos) << tty.out;

  auto plain =
      RunProgram("script", {"-qec", cmd, "/dev/null"}, "", {"VANTOR_ADDR=" + addr_, "NO_COLOR=1"});
  ASSERT_EQ(plain.code, 0) << plain.err;
  EXPECT_NE(plain.out.find("PROJECT"), std::string::npos) << plain.out;
  EXPECT_EQ(plain.out.find("\x1b["), std::string::npos) << plain.out;
}

TEST_F(Ctl, StatusNamesTheDaemonAndCountsTasks) {
  auto r = RunCtl({"status"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("version:"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("uptime:"), std::string::npos) << r.out;
  // Nine tasks in all: seven in p (web, fail, follow, slowport, job, batch, crash) and two in q
  // (web, idle).
  EXPECT_NE(r.out.find("tasks:     9 ("), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("problems:  0\n"), std::string::npos) << r.out;

  auto version = RunCtl({"--version"});
  EXPECT_EQ(version.code, 0);
  // The client's own --version needs no daemon reply, only the version and commit lines.
  EXPECT_TRUE(version.out.starts_with("vantorctl v")) << version.out;
  EXPECT_NE(version.out.find("\ncommit: "), std::string::npos) << version.out;
}

TEST_F(Ctl, ReloadListsProblemsAndFailsAndStatusCountsThem) {
  // The file is deleted right after reload and status have run, before any check, so a failed
  // expectation cannot leave a broken task file for the later tests.
  std::string broken = dir_->Write("p/.vantor/tasks/broken.yaml", "name: broken\nprocesses: [\n");
  auto r = RunCtl({"reload"});
  auto status = RunCtl({"status"});
  ::unlink(broken.c_str());
  // A reload with problems still prints "reloaded" on stdout, but it exits 1 and names each
  // problem file on stderr.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "reloaded\n");
  EXPECT_TRUE(r.err.starts_with("vantorctl: 1 problem after the reload:\n  " + broken + ": "))
      << r.err;
  EXPECT_NE(status.out.find("problems:  1\n"), std::string::npos) << status.out;

  // With the file gone, a second reload is clean and the problem count falls back to 0.
  auto fixed = RunCtl({"reload"});
  EXPECT_EQ(fixed.code, 0) << fixed.err;
  EXPECT_EQ(fixed.err, "");
  EXPECT_NE(RunCtl({"status"}).out.find("problems:  0\n"), std::string::npos);
}

TEST_F(Ctl, RestartWaitsUntilRunningThenLogsAndStopWaitsUntilStopped) {
  auto r = RunCtl({"restart", "p:web", "--wait"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::string key = Key("p", "web");
  // With --wait, the command prints the key and its final state once the task is running.
  EXPECT_EQ(r.out, key + " running\n");

  auto ls = RunCtl({"ls", "web", "--project", "p"});
  EXPECT_NE(ls.out.find("\trunning\t"), std::string::npos) << ls.out;

  // Output reaches the daemon asynchronously, so each check is polled; stdout and stderr are kept
  // apart, and -n 1 limits the result to the last stderr line.
  EXPECT_TRUE(Eventually([&] { return RunCtl({"logs", "p:web"}).out == "hello-out\n"; }));
  EXPECT_TRUE(Eventually([&] {
    return RunCtl({"logs", "web", "--project", "p", "--stderr", "-n", "1"}).out == "hello-err\n";
  }));

  // Without --wait: one line with whatever state the request left (the restart goes on).
  auto again = RunCtl({"restart", key});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_TRUE(again.out.starts_with(key + " ")) << again.out;
  // --wait makes the stop return only after the task has stopped, whatever the pending restart was
  // doing.
  auto stop = RunCtl({"stop", "--wait", key});
  ASSERT_EQ(stop.code, 0) << stop.err;
  // The restart may be stopping the old run when the stop reads the list: "stopped" for a moment.
  // The stop ends the restart all the same.
  EXPECT_TRUE(stop.out == key + " stopped\n" || stop.out == key + " is already stopped\n")
      << stop.out;
  std::string last;
  EXPECT_TRUE(Eventually([&] {
    last = RunCtl({"ls", key}).out;
    return last.find("\tstopped\t-\t") != std::string::npos;  // no PIDs: nothing runs
  })) << last;
}

TEST_F(Ctl, LsShowsCpuAndMemoryOfARunningTaskOnly) {
  // q:web is started on its own so its usage can be read from a single row.
  ASSERT_EQ(RunCtl({"restart", "q:web", "--wait"}).code, 0);
  // The daemon samples at its tick; until then the usage columns show "-".
  std::string row;
  EXPECT_TRUE(Eventually([&] {
    row = RunCtl({"ls", "web", "--project", "q"}).out;
    return row.find('%') != std::string::npos;
  })) << row;
  auto fields = base::Split(std::string(base::TrimSpace(row)), "\t");
  ASSERT_EQ(fields.size(), 11u) << row;
  // fields[8] is the CPU column, which ends in '%', and fields[9] is the memory column, which is
  // no longer "-" once sampled.
  EXPECT_TRUE(fields[8].ends_with("%")) << row;
  EXPECT_NE(fields[9], "-") << row;
  auto list =
      nlohmann::json::parse(RunCtl({"ls", "--json", "web", "--project", "q"}).out, nullptr, false);
  ASSERT_TRUE(list.is_array());
  auto usage = list[0]["usage"];
  EXPECT_EQ(usage["processCount"], 1) << usage;  // bash replaced itself by sleep
  EXPECT_GT(usage["rssBytes"].get<int64_t>(), 0) << usage;
  EXPECT_FALSE(usage.contains("processes"));  // the detail's alone

  ASSERT_EQ(RunCtl({"stop", "--wait", "q:web"}).code, 0);
  row = RunCtl({"ls", "web", "--project", "q"}).out;
  // Once the task is stopped, the usage columns no longer show a percentage.
  EXPECT_EQ(row.find('%'), std::string::npos) << row;
}

TEST_F(Ctl, RestartWaitOnAFailingTaskPrintsTheErrorAndItsStderr) {
  // A failing task makes --wait exit 1 and print no success line.
  auto r = RunCtl({"restart", "fail", "--wait"});
  EXPECT_EQ(r.code, 1);
  std::string key = Key("p", "fail");
  // The error names the process and its exit status, followed by that process's last stderr lines,
  // each indented by two spaces.
  EXPECT_EQ(r.err, "vantorctl: " + key +
                       " failed: process \"main\" exited: exit status 3\n"
                       "last lines of main stderr:\n"
                       "  warming up\n"
                       "  boom: no database\n");
}

TEST_F(Ctl, RestartWaitsForASlowServicesPortsThenTheSettleTime) {
  // Passes only if --wait held until slowport's port accepted connections, because the port is
  // probed right after the command returns.
  auto r = RunCtl({"restart", "slowport", "--wait"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, Key("p", "slowport") + " running\n");
  EXPECT_TRUE(Accepts(port_));
  // Stopped so its server does not keep the port for the rest of the suite.
  RunCtl({"stop", "slowport", "--wait"});
}

TEST_F(Ctl, RestartWaitOnACrashWithinTheSettleTimeFails) {
  // Running for two seconds is not started: the default settle time is longer.
  auto r = RunCtl({"restart", "crash", "--wait"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "vantorctl: " + Key("p", "crash") +
                       " failed: process \"main\" exited: exit status 4\n"
                       "last lines of main stderr:\n"
                       "  giving up\n");
}

TEST_F(Ctl, RestartWaitOnAJobWaitsUntilItIsDone) {
  // Its run commands take longer than the settle time; it is done only when they end.
  auto job = RunCtl({"restart", "job", "--wait"});
  EXPECT_EQ(job.code, 0) << job.err;
  EXPECT_EQ(job.out, Key("p", "job") + " done\n");

  // A job of processes looks like a service until a run of it has ended by itself.
  std::string key = Key("p", "batch");
  ASSERT_EQ(RunCtl({"restart", "batch"}).code, 0);
  // The first run is started without --wait and polled for up to 20 s, since it sleeps for 4 s
  // before it ends.
  EXPECT_TRUE(Eventually(
      [&] {
        return RunCtl({"ls", "batch"}).out.find("\tdone\t") != std::string::npos;
      },
      20s));
  // After a run has ended done, --wait on batch waits for the new run to end as well and reports
  // done.
  auto batch = RunCtl({"restart", "batch", "--wait"});
  EXPECT_EQ(batch.code, 0) << batch.err;
  EXPECT_EQ(batch.out, key + " done\n");
  auto runs = RunCtl({"runs", "batch"});
  ASSERT_EQ(runs.code, 0) << runs.err;
  auto rows = base::Split(std::string(base::TrimSpace(runs.out)), "\n");
  // Two runs, both done. In the JSON the first run is the current one, and its runId matches the
  // first column of the first text row.
  ASSERT_EQ(rows.size(), 2u) << runs.out;
  for (const std::string& row : rows) {
    EXPECT_NE(row.find("\tdone\t"), std::string::npos) << runs.out;
  }
  auto json = nlohmann::json::parse(RunCtl({"runs", "batch", "--json"}).out, nullptr, false);
  ASSERT_TRUE(json.is_array());
  ASSERT_EQ(json.size(), 2u);
  EXPECT_EQ(json[0]["current"], true);
  EXPECT_EQ(rows[0].substr(0, rows[0].find('\t')), json[0]["runId"]);
}

TEST_F(Ctl, StopOnATaskThatDoesNotRunKeepsItsOutcome) {
  std::string fail = Key("p", "fail");
  ASSERT_EQ(RunCtl({"restart", "fail", "--wait"}).code, 1);
  auto stop = RunCtl({"stop", "fail", "--wait"});
  EXPECT_EQ(stop.code, 0) << stop.err;
  // Stopping a task that already ended leaves its error status and last error in place instead of
  // turning it into stopped.
  EXPECT_EQ(stop.out, fail + " is not running (error)\n");
  auto list = nlohmann::json::parse(RunCtl({"ls", "--json", "fail"}).out, nullptr, false);
  ASSERT_TRUE(list.is_array() && list.size() == 1u);
  EXPECT_EQ(list[0]["status"], "error");
  EXPECT_EQ(list[0]["lastError"], "process \"main\" exited: exit status 3");

  // idle was never started, so stop calls it already stopped, and runs prints nothing at all when
  // piped.
  std::string idle = Key("q", "idle");
  auto again = RunCtl({"stop", "idle"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, idle + " is already stopped\n");

  auto runs = RunCtl({"runs", "fail"});
  EXPECT_NE(runs.out.find("\terror\t"), std::string::npos) << runs.out;
  auto none = RunCtl({"runs", "idle"});
  EXPECT_EQ(none.code, 0) << none.err;
  EXPECT_EQ(none.out, "");  // piped: no rows, no words
}

TEST_F(Ctl, AmbiguousNameListsCandidatesAndExitsTwo) {
  // "web" names one task in each project, so without --all the command refuses and exits 2.
  auto r = RunCtl({"restart", "web"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("vantorctl: \"web\" is ambiguous; it names 2 tasks"), std::string::npos);
  // Each candidate is listed on its own line with its key, its workspace and the project
  // directory.
  EXPECT_NE(r.err.find("\n  " + Key("p", "web") + "  workspace p  " + dir_->Path("p")),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("\n  " + Key("q", "web") + "  workspace q  " + dir_->Path("q")),
            std::string::npos)
      << r.err;

  // --all acts on every task the name picks (in the daemon's key order).
  auto started = RunCtl({"restart", "web", "--all", "--wait", "--settle", "0"});
  EXPECT_EQ(started.code, 0) << started.err;
  auto all = RunCtl({"stop", "web", "--all", "--wait"});
  EXPECT_EQ(all.code, 0) << all.err;
  std::string p_line = Key("p", "web") + " stopped\n", q_line = Key("q", "web") + " stopped\n";
  EXPECT_TRUE(all.out == p_line + q_line || all.out == q_line + p_line) << all.out;

  auto open = RunCtl({"open", "web", "--project", "q"});
  ASSERT_EQ(open.code, 0) << open.err;
  std::string key = Key("q", "web");
  // The key's first 12 characters come first, then ":q:web" with each colon encoded as %3A, all
  // placed after /vantor/web/tasks/.
  std::string encoded = key.substr(0, 12) + "%3Aq%3Aweb";
  EXPECT_EQ(open.out, "http://" + addr_ + "/vantor/web/tasks/" + encoded + "\n");
}

TEST_F(Ctl, UnreachableDaemonIsOneLineAndExitThree) {
  // A port from FreePort has no listener, so each command fails to connect.
  std::string addr = "127.0.0.1:" + std::to_string(FreePort());
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--addr", addr, "ls"},
                                               {"status", "--addr", addr},
                                               {"restart", "web", "--addr", addr}}) {
    auto r = RunCtl(args);
    EXPECT_EQ(r.code, 3) << args[0];
    // The message names the address and the command to start vantor there, and the exit code is 3
    // whether --addr comes before or after the subcommand.
    EXPECT_EQ(r.err, "vantorctl: vantor is not running at " + addr +
                         "; start it with: vantor --project DIR --web " + addr + "\n");
  }
}

// Runs logs -f as a child process that writes to a file, so the test can read its output while it
// keeps following.
TEST_F(Ctl, LogsFollowPrintsALineWrittenAfterItStarted) {
  ASSERT_EQ(RunCtl({"restart", "follow", "--wait"}).code, 0);
  testutil::TempDir out;
  base::Spawn s;
  s.argv = {VANTORCTL_BINARY, "--addr", addr_, "logs", "-f", "follow"};
  s.out = std::move(*base::OpenFile(out.Path("out"), O_WRONLY | O_CREAT | O_TRUNC));
  auto child = base::Start(std::move(s));
  ASSERT_TRUE(child.has_value());
  auto text = [&] { return base::fs::ReadFile(out.Path("out")).value_or(""); };
  EXPECT_TRUE(Eventually([&] { return text() == "first\n"; })) << text();
  // Creating "go" ends the follow task's wait loop, and the task then prints "second".
  dir_->Write("go", "");
  EXPECT_TRUE(Eventually([&] { return text() == "first\nsecond\n"; })) << text();
  // The follower must end by SIGINT itself; the wait for it is bounded at 10 s.
  child->Signal(SIGINT);
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 10s);
  auto ex = child->Wait(ctx);
  ASSERT_TRUE(ex.has_value());
  EXPECT_EQ(ex->signal, SIGINT);
  RunCtl({"stop", "follow"});
}

TEST_F(Ctl, ExplainReloadAndOpen) {
  auto explain = RunCtl({"explain", "fail"});
  ASSERT_EQ(explain.code, 0) << explain.err;
  // The text form contains "status: ready", and the JSON form is an object that names the task.
  EXPECT_NE(explain.out.find("status: ready"), std::string::npos) << explain.out;
  auto json = RunCtl({"explain", "fail", "--json"});
  auto report = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_TRUE(report.is_object()) << json.out;
  EXPECT_EQ(report["taskName"], "fail");

  auto reload = RunCtl({"reload"});
  EXPECT_EQ(reload.code, 0) << reload.err;
  EXPECT_EQ(reload.out, "reloaded\n");

  // Without a task, open prints the UI's root URL on the daemon's address.
  auto open = RunCtl({"open"});
  EXPECT_EQ(open.out, "http://" + addr_ + "/vantor/web/\n");
}

TEST_F(Ctl, EveryCommandHasHelpAndBadUsageExitsTwo) {
  for (const char* cmd : {"status", "ls", "restart", "stop", "logs", "runs", "explain", "reload",
                          "open", "init", "setup"}) {
    auto r = RunCtl({cmd, "--help"});
    EXPECT_EQ(r.code, 0) << cmd;
    EXPECT_NE(r.out.find("Usage:"), std::string::npos) << cmd << ": " << r.out;
  }
  EXPECT_EQ(RunCtl({"--help"}).code, 0);
  // No arguments, an unknown flag, or a command that lacks its task all exit 2.
  EXPECT_EQ(RunCtl({}).code, 2);
  EXPECT_EQ(RunCtl({"ls", "--bogus"}).code, 2);
  EXPECT_EQ(RunCtl({"logs"}).code, 2);
  EXPECT_EQ(RunCtl({"stop"}).code, 2);  // neither a task nor --all
  EXPECT_EQ(RunCtl({"runs"}).code, 2);
  // The settle time is told with its default.
  auto help = RunCtl({"restart", "--help"});
  EXPECT_NE(help.out.find("--settle"), std::string::npos) << help.out;
  // The restart help lists --settle together with its default, which shows up as "=3".
  EXPECT_NE(help.out.find("=3"), std::string::npos) << help.out;
}

TEST_F(Ctl, TokenIsSentAsBearer) {
  // A throwaway listener records what the client sends.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string request;
  std::thread server([&] {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20000) != 1) return;  // bounded: the client may never come
    int c = accept(fd, nullptr, nullptr);
    char buf[4096];
    ssize_t n = read(c, buf, sizeof buf);
    if (n > 0) request.assign(buf, n);
    // A 401 reply with a body that the client has to show after "access refused: ".
    std::string answer = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 13\r\n\r\nbad token xyz";
    (void)!write(c, answer.data(), answer.size());
    close(c);
  });
  testutil::TempDir t;
  // The token file ends with a newline, which must be dropped before the token goes into the
  // Authorization header.
  t.Write("token", "s3cret\n");
  auto r = RunCtl({"ls", "--addr", "127.0.0.1:" + std::to_string(ntohs(a.sin_port))},
                  {"VANTOR_TOKEN_FILE=" + t.Path("token")});
  // Joined before the checks so the server thread has finished writing request.
  server.join();
  close(fd);
  EXPECT_NE(request.find("\r\nAuthorization: Bearer s3cret\r\n"), std::string::npos) << request;
  // A refused token exits 1, unlike the exit code 3 for an unreachable daemon.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "vantorctl: access refused: bad token xyz\n");
}

// A start of a task whose required env values are missing is refused by name, the other tasks
// of the same command still start, and --force starts it anyway.
TEST(CtlEnvGuard, RestartRefusesMissingRequiredEnvUnlessForced) {
  testutil::TempDir dir;
  dir.Mkdir("home");
  dir.Write("g/.vantor/project.yaml", "name: g\n");
  // SET_ONE comes from the project's env file, while NOT_SET and ALSO_NOT_SET are set nowhere; so
  // needs lacks two values and fine lacks none.
  dir.Write("g/.vantor/envs/000-defaults.env", "SET_ONE=1\n");
  dir.Write("g/.vantor/tasks/needs.yaml",
            "name: needs\nversion: 1\nenv:\n  required: [SET_ONE, NOT_SET, ALSO_NOT_SET]\n"
            "run:\n  cmds:\n    - echo ran\n");
  dir.Write("g/.vantor/tasks/fine.yaml",
            "name: fine\nversion: 1\nenv:\n  required: [SET_ONE]\nrun:\n  cmds:\n    - echo ran\n");
  // A separate daemon that serves only project g.
  Daemon daemon({"--project", dir.Path("g"), "--web", "127.0.0.1:0"}, "",
                {"HOME=" + dir.Path("home")});
  std::string url = daemon.WaitForURL();
  ASSERT_FALSE(url.empty()) << daemon.Stderr();
  auto ctl = [&](const std::vector<std::string>& args) {
    return RunProgram(
        VANTORCTL_BINARY, args, "",
        {"VANTOR_ADDR=" + url.substr(url.find("//") + 2), "HOME=" + dir.Path("home")});
  };
  auto list = nlohmann::json::parse(ctl({"ls", "--json"}).out, nullptr, false);
  ASSERT_TRUE(list.is_array());
  std::string needs, fine;
  // With only two tasks in g, any record that is not needs is fine.
  for (const auto& t : list) (t["name"] == "needs" ? needs : fine) = t["key"];

  auto all = ctl({"restart", "--all"});
  // The refused task makes the command exit 1, yet fine still starts. The missing names come in
  // sorted order along with the --force hint.
  EXPECT_EQ(all.code, 1);
  EXPECT_EQ(all.err, "vantorctl: " + needs +
                         ": missing required env: ALSO_NOT_SET, NOT_SET (--force starts it "
                         "anyway)\n");
  EXPECT_EQ(all.out, fine + " starting\n");
  auto record = nlohmann::json::parse(ctl({"ls", "--json", "needs"}).out, nullptr, false);
  ASSERT_TRUE(record.is_array() && record.size() == 1) << record;
  // No runId means the refused task was never started.
  EXPECT_FALSE(record[0].contains("runId")) << record;

  // --force starts it despite the missing values, and because it is a commands-only job, --wait
  // reports it done.
  auto forced = ctl({"restart", "needs", "--force", "--wait"});
  EXPECT_EQ(forced.code, 0) << forced.err;
  EXPECT_EQ(forced.out, needs + " done\n");
}

}  // namespace
}  // namespace vantor::e2e
