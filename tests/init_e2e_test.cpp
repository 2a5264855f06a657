// `vantorctl init` on real project directories: the files it writes are loaded and run by a real
// daemon (real bash), which it asks to rescan.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "base/fs.h"
#include "base/testutil.h"
#include "e2e_util.h"

namespace vantor::e2e {
namespace {

using testutil::Eventually;

// One fixture. Its project files are written under the shared projects root, then `init` runs in
// that directory. The test then checks what init printed, which tasks the daemon lists, how each
// task behaves when restarted, and that the kept files are unchanged.
struct InitCase {
  std::string label;                         // also the project's directory and name
  std::map<std::string, std::string> files;  // the project before init
  // Appended after "init". In the pnpm case, "--script build:watch" adds the script that init
  // would otherwise not pick.
  std::vector<std::string> args;             // beyond `init`
  // task -> what its first process prints when run; "" for a job, which must end done
  std::map<std::string, std::string> output;
  // Each entry must appear in stdout as a whole line, because the check searches for line + "\n".
  std::vector<std::string> said = {};  // lines init prints
  // Compared with c.files.at(rel), so each entry must also be a key of files.
  std::vector<std::string> kept = {};  // files init must leave as they were
};

// Package managers that say how they were called and stay up like a dev server; the projects
// that use them put this directory first on their PATH through an env file.
const char* kStubManager = "#!/bin/sh\necho \"${0##*/} $*\"\nexec sleep 60\n";

// Content for an env file. The stub directory comes first, so "npm", "pnpm" and "yarn" resolve to
// kStubManager copies. The line ends with a newline, as an env file line needs.
std::string PathEnv(const std::string& stub_dir) {
  return "PATH=" + stub_dir + ":/usr/local/bin:/usr/bin:/bin\n";
}

// One daemon for every fixture, scanning a root under which each fixture is a directory; it
// finds none of them before their init.
class Init : public testing::TestWithParam<InitCase> {
 protected:
  // Runs once for the whole suite. The TempDir and Daemon live on the heap behind static pointers,
  // so every fixture shares them until TearDownTestSuite.
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir();
    // The same HOME is given to the daemon and to every vantorctl run.
    dir_->Mkdir("home");
    // The daemon starts only with a task to run.
    dir_->Write("projects/seed/.vantor/project.yaml", "name: seed\n");
    dir_->Write("projects/seed/.vantor/tasks/idle.yaml",
                "name: idle\nversion: 1\nrun:\n  cmds: [\"true\"]\n");
    for (const char* pm : {"npm", "pnpm", "yarn"}) {
      std::string path = dir_->Write(std::string("bin/") + pm, kStubManager);
      // Without the execute bits the stubs could not be run from PATH.
      chmod(path.c_str(), 0755);
    }
    // Port 0 lets the OS pick a free port. The real address is only known from WaitForURL.
    daemon_ = new Daemon({"--projects-root", dir_->Path("projects"), "--web", "127.0.0.1:0"}, "",
                         {"HOME=" + dir_->Path("home")});
    std::string url = daemon_->WaitForURL();
    if (auto slashes = url.find("//"); slashes != std::string::npos)
      addr_ = url.substr(slashes + 2);
  }
  static void TearDownTestSuite() {
    // The daemon is deleted first, so it is stopped before the directory holding its projects root
    // is removed.
    delete daemon_;
    delete dir_;
  }
  void SetUp() override { ASSERT_FALSE(addr_.empty()) << daemon_->Stderr(); }

  // VANTOR_ADDR points vantorctl at the shared daemon.
  static RunResult RunCtl(const std::vector<std::string>& args, const std::string& cwd = "") {
    return RunProgram(VANTORCTL_BINARY, args, cwd,
                      {"VANTOR_ADDR=" + addr_, "HOME=" + dir_->Path("home")});
  }
  // Returns the "key" of the first listed task whose name matches, or "". Parsing with exceptions
  // off turns unparsable output into a non-array, which also gives "".
  static std::string Key(const std::string& project, const std::string& task) {
    auto list =
        nlohmann::json::parse(RunCtl({"ls", "--json", "--project", project}).out, nullptr, false);
    if (!list.is_array()) return "";
    for (const auto& t : list) {
      if (t["name"] == task) return t["key"];
    }
    return "";
  }

  static testutil::TempDir* dir_;
  static Daemon* daemon_;
  static std::string addr_;
};

testutil::TempDir* Init::dir_ = nullptr;
Daemon* Init::daemon_ = nullptr;
std::string Init::addr_;

TEST_P(Init, WritesTasksTheDaemonLoadsAndRuns) {
  const InitCase& c = GetParam();
  std::string project = dir_->Path("projects/" + c.label);
  // A copy, so that c.files keeps the original text for the kept comparison.
  std::map<std::string, std::string> files = c.files;
  for (auto& [rel, text] : files) {
    // The stub directory's path is only known at run time, so the fixture carries a placeholder
    // that is replaced here.
    if (text == "$PATH_ENV") text = PathEnv(dir_->Path("bin"));
    dir_->Write("projects/" + c.label + "/" + rel, text);
  }

  std::vector<std::string> args{"init"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  // Run from inside the project directory: init works on its working directory.
  RunResult r = RunCtl(args, project);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  for (const std::string& line : c.said) {
    EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << "wanted: " << line << "\n" << r.out;
  }
  // The rescan count must equal the number of expected tasks, e.g. 2 for procfile and 3 for
  // existing.
  EXPECT_NE(r.out.find("vantor rescanned: " + std::to_string(c.output.size())), std::string::npos)
      << r.out << r.err;
  EXPECT_EQ(r.err, "");
  for (const std::string& rel : c.kept) {
    EXPECT_EQ(*base::fs::ReadFile(project + "/" + rel), c.files.at(rel)) << rel;
  }

  // Exactly the tasks wanted, and each runs what its source said.
  auto list = nlohmann::json::parse(RunCtl({"ls", "--json", "--project", c.label}).out);
  std::set<std::string> names;
  for (const auto& t : list) names.insert(t["name"].get<std::string>());
  std::set<std::string> want;
  for (const auto& [task, out] : c.output) want.insert(task);
  // Set equality fails on an extra task as well as on a missing one.
  EXPECT_EQ(names, want);
  for (const auto& [task, out] : c.output) {
    std::string key = Key(c.label, task);
    ASSERT_FALSE(key.empty()) << task;
    // Restart is how each task gets started.
    RunResult started = RunCtl({"restart", key});
    ASSERT_EQ(started.code, 0) << started.err;
    // An empty expected output marks a job: it is polled until ls reports a single entry with
    // status "done".
    if (out.empty()) {
      EXPECT_TRUE(Eventually([&] {
        auto t = nlohmann::json::parse(RunCtl({"ls", "--json", key}).out, nullptr, false);
        return t.is_array() && t.size() == 1 && t[0]["status"] == "done";
      })) << task
          << ": " << RunCtl({"ls", key}).out;
      continue;
    }
    // Otherwise the logs are polled until the first process's printed text appears.
    EXPECT_TRUE(Eventually([&] {
      return RunCtl({"logs", key}).out.find(out) != std::string::npos;
    })) << task
        << ": " << RunCtl({"logs", key}).out << RunCtl({"logs", "--stderr", key}).out;
  }
  // Stops every task of this project and waits, so the shared daemon carries none of its processes
  // into the next fixture.
  RunCtl({"stop", "--all", "--project", c.label, "--wait"});
}

// Worked cases. npm takes only "dev" although "build" exists. pnpm with --script adds
// "build:watch" as task "build-watch". compose skips db because it is an image without a command.
// existing keeps web.yaml, skips the Procfile's api because tasks/api/task.yaml already names it,
// and writes only worker.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, Init,
    testing::Values(
        InitCase{"procfile",
                 {{"Procfile",
                   "# two processes\nweb: echo web-ran; exec sleep 60\n"
                   "clock: echo clock-ran; exec sleep 60\n"}},
                 {},
                 {{"web", "web-ran"}, {"clock", "clock-ran"}},
                 {"wrote .vantor/project.yaml", "wrote .vantor/tasks/web.yaml (Procfile: web)",
                  "wrote .vantor/tasks/clock.yaml (Procfile: clock)"}},
        InitCase{"npm",
                 {{"package.json", R"({"scripts": {"dev": "vite", "build": "vite build"}})"},
                  {"package-lock.json", "{}"},
                  {".vantor/envs/000-path.env", "$PATH_ENV"}},
                 {},
                 {{"dev", "npm run dev"}}},
        InitCase{
            "pnpm",
            {{"package.json", R"({"scripts": {"dev": "vite", "build:watch": "vite build -w"}})"},
             {"pnpm-lock.yaml", "lockfileVersion: '6.0'\n"},
             {".vantor/envs/000-path.env", "$PATH_ENV"}},
            {"--script", "build:watch"},
            {{"dev", "pnpm run dev"}, {"build-watch", "pnpm run build:watch"}}},
        InitCase{"yarn",
                 {{"package.json", R"({"scripts": {"start": "node ."}})"},
                  {"yarn.lock", "# yarn lockfile v1\n"},
                  {".vantor/envs/000-path.env", "$PATH_ENV"}},
                 {},
                 {{"start", "yarn run start"}}},
        InitCase{"compose",
                 {{"compose.yaml",
                   "services:\n"
                   "  web:\n"
                   "    build: .\n"
                   "    command: sh -c 'echo \"web on $$MODE\"; exec sleep 60'\n"
                   "    environment:\n"
                   "      MODE: compose-dev\n"
                   "  db:\n"
                   "    image: postgres:16\n"
                   "    ports: [\"5432:5432\"]\n"}},
                 {},
                 {{"web", "web on compose-dev"}},
                 {"wrote .vantor/tasks/web.yaml (compose.yaml: web)",
                  "skipped db (compose.yaml): image postgres:16 without a command"}},
        InitCase{"nothing",
                 {{"README.md", "# no processes here\n"}},
                 {},
                 {{"example", ""}},
                 {"wrote .vantor/tasks/example.yaml (an example)"}},
        InitCase{"existing",
                 {{".vantor/project.yaml", "name: existing\n"},
                  {".vantor/tasks/web.yaml",
                   "name: web\nversion: 1\nprocesses:\n  - name: main\n    cmd: echo mine; exec "
                   "sleep 60\n"},
                  {".vantor/tasks/api/task.yaml",
                   "name: api\nversion: 1\nprocesses:\n  - name: main\n    cmd: echo my-api; "
                   "exec sleep 60\n"},
                  {"Procfile",
                   "web: echo theirs\napi: echo their-api\nworker: echo worker-ran; "
                   "exec sleep 60\n"}},
                 {},
                 {{"web", "mine"}, {"api", "my-api"}, {"worker", "worker-ran"}},
                 {"kept .vantor/project.yaml (exists)", "kept .vantor/tasks/web.yaml (exists)",
                  "wrote .vantor/tasks/worker.yaml (Procfile: worker)",
                  "skipped api (Procfile): a task of that name exists"},
                 {".vantor/project.yaml", ".vantor/tasks/web.yaml"}}),
    [](const auto& info) { return info.param.label; });

// Runs init with no daemon to reach: a dry run writes nothing, a real run succeeds and says the
// daemon is absent, and a rerun keeps what exists.
TEST(InitAlone, DryRunWritesNothingAndNoDaemonIsNoFailure) {
  testutil::TempDir dir;
  dir.Write("app/Procfile", "web: ./serve\n");
  // Nothing listens on port 1.
  std::vector<std::string> env{"VANTOR_ADDR=127.0.0.1:1", "HOME=" + dir.Path("home")};
  // The dry run prints each file it would write under a "=== path" header instead of creating
  // .vantor.
  RunResult dry = RunProgram(VANTORCTL_BINARY, {"init", "--dry-run"}, dir.Path("app"), env);
  ASSERT_EQ(dry.code, 0) << dry.err;
  EXPECT_FALSE(base::fs::Exists(dir.Path("app/.vantor")));
  EXPECT_NE(dry.out.find("=== .vantor/project.yaml\n"), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("=== .vantor/tasks/web.yaml\n"), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("    cmd: ./serve\n"), std::string::npos) << dry.out;

  // No daemon at VANTOR_ADDR is not a failure: the files are still written and exit code is 0.
  RunResult r = RunProgram(VANTORCTL_BINARY, {"init"}, dir.Path("app"), env);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(base::fs::Exists(dir.Path("app/.vantor/tasks/web.yaml")));
  EXPECT_NE(r.out.find("vantor is not running at 127.0.0.1:1"), std::string::npos) << r.out;

  // A second run changes nothing.
  std::string before = *base::fs::ReadFile(dir.Path("app/.vantor/tasks/web.yaml"));
  // Proves a second run is idempotent: the existing task file is reported as kept and its bytes
  // are unchanged.
  RunResult again = RunProgram(VANTORCTL_BINARY, {"init"}, dir.Path("app"), env);
  EXPECT_EQ(again.code, 0);
  EXPECT_NE(again.out.find("kept .vantor/tasks/web.yaml (exists)"), std::string::npos);
  EXPECT_EQ(*base::fs::ReadFile(dir.Path("app/.vantor/tasks/web.yaml")), before);
}

}  // namespace
}  // namespace vantor::e2e
