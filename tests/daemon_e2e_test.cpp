#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/fs.h"
#include "base/testutil.h"
#include "e2e_util.h"

namespace vantor::e2e {
namespace {

using namespace std::chrono_literals;

const char kTask[] =
    "name: %s\n"
    "version: 1\n"
    "processes:\n"
    "  - name: main\n"
    "    cmd: sleep 30\n";

std::string TaskYaml(const std::string& name) {
  std::string s = kTask;
  s.replace(s.find("%s"), 2, name);
  return s;
}

// Polls fn every 100 ms for up to 15 s.
template <class F>
bool Eventually(F fn) {
  for (int i = 0; i < 150; ++i) {
    if (fn()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST(Daemon, StartsServesAndStopsOnSignal) {
  testutil::TempDir dir;
  dir.Write("p/.vantor/project.yaml", "name: p\n");
  dir.Write("p/.vantor/tasks/a.yaml", TaskYaml("a"));
  Daemon d({"--project", dir.Path("p"), "--web", "127.0.0.1:0"});
  std::string url = d.WaitForURL();
  ASSERT_FALSE(url.empty()) << d.Stderr();
  auto [status, body] = Http("GET", url + "/vantor/api/runner");
  EXPECT_EQ(status, 200) << body;
  EXPECT_EQ(d.Stop(), 0);
  EXPECT_EQ(d.Stderr(), "");
}

TEST(Daemon, EditedProjectFileRegistersNewTaskWithoutRestart) {
  testutil::TempDir dir;
  dir.Write("p/.vantor/project.yaml", "name: p\n");
  dir.Write("p/.vantor/tasks/a.yaml", TaskYaml("a"));
  Daemon d({"--project", dir.Path("p"), "--web", "127.0.0.1:0"});
  std::string url = d.WaitForURL();
  ASSERT_FALSE(url.empty()) << d.Stderr();

  // A new task file alone causes no rescan; touching the project file does.
  dir.Write("p/.vantor/tasks/b.yaml", TaskYaml("b"));
  dir.Write("p/.vantor/project.yaml", "name: p\n# edited\n");
  EXPECT_TRUE(Eventually([&] {
    auto [status, body] = Http("GET", url + "/vantor/api/tasks");
    return status == 200 && body.find("\"name\":\"b\"") != std::string::npos;
  })) << d.Stderr();
  EXPECT_EQ(d.Stop(), 0);
}

// Control files in a directory that appears only after start-up: the state file starts the task,
// a later command token restarts it, the stop file stops it and is emptied.
TEST(Daemon, ControlFilesInADirectoryMadeLaterSteerTheTask) {
  testutil::TempDir dir;
  dir.Write("home/.keep", "");
  dir.Write("p/.vantor/project.yaml", "name: p\n");
  dir.Write("p/.vantor/tasks/a.yaml", TaskYaml("a") +
                                          "watch:\n"
                                          "  stopFile: .vantor/control/a.stop\n"
                                          "  stateFile: .vantor/control/a.state\n");
  Daemon d({"--project", dir.Path("p"), "--web", "127.0.0.1:0"}, "", {"HOME=" + dir.Path("home")});
  std::string url = d.WaitForURL();
  ASSERT_FALSE(url.empty()) << d.Stderr();
  auto task = [&] {
    auto [status, body] = Http("GET", url + "/vantor/api/tasks");
    return status == 200 ? body : std::string();
  };
  auto run_id = [&] {
    std::string body = task();
    auto at = body.find("\"runId\":\"");
    return at == std::string::npos ? std::string()
                                   : body.substr(at + 9, body.find('"', at + 9) - at - 9);
  };
  std::this_thread::sleep_for(1s);  // a few ticks see the directory missing

  dir.Write("p/.vantor/control/a.state", "RESTART one\n");
  ASSERT_TRUE(Eventually([&] {
    return task().find("\"status\":\"running\"") != std::string::npos;
  })) << task()
      << d.Stderr();
  std::string first = run_id();
  ASSERT_FALSE(first.empty());

  // Same size, new token: only the contents change, not the directory.
  std::this_thread::sleep_for(1100ms);  // a distinct run ID
  dir.Write("p/.vantor/control/a.state", "RESTART two\n");
  EXPECT_TRUE(Eventually([&] {
    std::string id = run_id();
    return !id.empty() && id != first && task().find("\"status\":\"running\"") != std::string::npos;
  })) << task();

  dir.Write("p/.vantor/control/a.stop", "STOP\n");
  EXPECT_TRUE(Eventually([&] {
    return task().find("\"status\":\"stopped\"") != std::string::npos;
  })) << task();
  EXPECT_TRUE(Eventually([&] {
    return base::fs::ReadFile(dir.Path("p/.vantor/control/a.stop")).value_or("x").empty();
  }));
  EXPECT_EQ(d.Stop(), 0);
}

}  // namespace
}  // namespace vantor::e2e
