// The daemon as a supervisor: graceful stops, adoption after a crash, a main loop that never
// waits for a task, and files that are not regular files.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "e2e_util.h"

namespace vantor::e2e {
namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

using testutil::Eventually;

// The JSON text of one task's API record, found by task name in the list.
std::string TaskRecord(const std::string& url, const std::string& name) {
  auto [status, body] = Http("GET", url + "/vantor/api/tasks");
  if (status != 200) return "";
  auto list = nlohmann::json::parse(body, nullptr, false);
  if (!list.is_array()) return "";
  for (const auto& t : list) {
    if (t.is_object() && t.value("name", "") == name) return t.dump();
  }
  return "";
}

std::string Field(const std::string& record, const std::string& key) {
  auto at = record.find("\"" + key + "\":");
  if (at == std::string::npos) return "";
  at += key.size() + 3;
  if (record[at] == '"') return record.substr(at + 1, record.find('"', at + 1) - at - 1);
  return record.substr(at, record.find_first_of(",}", at) - at);
}

// The "pid" values of a record's processes, in order.
std::vector<std::string> Pids(const std::string& record) {
  std::vector<std::string> out;
  for (size_t at = record.find("\"pid\":"); at != std::string::npos;
       at = record.find("\"pid\":", at + 1)) {
    out.push_back(record.substr(at + 6, record.find_first_of(",}", at + 6) - at - 6));
  }
  return out;
}

bool Alive(const std::string& pid) {
  auto stat = base::fs::ReadFile("/proc/" + pid + "/stat");
  if (!stat) return false;
  auto close = stat->rfind(')');
  return close != std::string::npos && (*stat)[close + 2] != 'Z';
}

std::string TaskKey(const std::string& url, const std::string& name) {
  return Field(TaskRecord(url, name), "key");
}

int Post(const std::string& url, const std::string& key, const std::string& verb) {
  return Http("POST", url + "/vantor/api/tasks/" + key + "/" + verb).first;
}

class Supervision : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("home/.keep", "");
    dir_.Write("p/.vantor/project.yaml", "name: p\n");
  }
  void Task(const std::string& name, const std::string& body) {
    dir_.Write("p/.vantor/tasks/" + name + ".yaml", "name: " + name + "\nversion: 1\n" + body);
  }
  std::vector<std::string> Args() { return {"--project", dir_.Path("p"), "--web", "127.0.0.1:0"}; }
  std::vector<std::string> Env() { return {"HOME=" + dir_.Path("home")}; }

  testutil::TempDir dir_;
};

// While one task waits for a port that never opens, another task's stop file is honoured, and a
// SIGTERM to the daemon runs the TERM trap of a third.
TEST_F(Supervision, TheMainLoopNeverWaitsForATask) {
  int never = 1;  // nothing listens on port 1 of the loopback address
  Task("slow", "processes:\n  - name: s\n    cmd: sleep 300\n    ports: [" + std::to_string(never) +
                   "]\n    startupTimeoutSeconds: 120\n");
  Task("ctl", "processes:\n  - name: c\n    cmd: sleep 301\nwatch:\n  stopFile: ctl.stop\n");
  Task("trap", "processes:\n  - name: t\n    cmd: trap 'echo bye > " + dir_.Path("bye") +
                   "; exit 0' TERM; echo up > " + dir_.Path("up") +
                   "; while true; do sleep 0.05; done\n");
  Daemon d(Args(), "", Env());
  std::string url = d.WaitForURL();
  ASSERT_FALSE(url.empty()) << d.Stderr();
  for (const char* name : {"slow", "ctl", "trap"}) {
    ASSERT_EQ(Post(url, TaskKey(url, name), "restart"), 200) << name;
  }
  ASSERT_TRUE(Eventually([&] {
    return Field(TaskRecord(url, "ctl"), "status") == "running" &&
           base::fs::Exists(dir_.Path("up"));
  }));
  dir_.Write("p/ctl.stop", "STOP\n");
  EXPECT_TRUE(Eventually([&] { return Field(TaskRecord(url, "ctl"), "status") == "stopped"; }))
      << TaskRecord(url, "ctl");
  EXPECT_EQ(Field(TaskRecord(url, "slow"), "status"), "running");  // still waiting for its port

  EXPECT_EQ(d.Stop(), 0);
  EXPECT_EQ(base::fs::ReadFile(dir_.Path("bye")).value_or(""), "bye\n");
}

// A daemon killed outright leaves its tasks running; the next one takes them over, whatever their
// shape, starts no second copy, and a stop leaves nothing behind.
TEST_F(Supervision, AKilledDaemonsTasksAreAdoptedByTheNext) {
  Task("single", "processes:\n  - name: a\n    cmd: sleep 310\n");
  Task("execd", "processes:\n  - name: a\n    cmd: exec sleep 311\n");
  Task("multi",
       "processes:\n  - name: a\n    cmd: sleep 312; true\n  - name: b\n"
       "    cmd: setsid sleep 313 & exec sleep 314\n");
  std::vector<std::string> names = {"single", "execd", "multi"};
  std::map<std::string, std::vector<std::string>> pids;
  {
    Daemon first(Args(), "", Env());
    std::string url = first.WaitForURL();
    ASSERT_FALSE(url.empty()) << first.Stderr();
    for (const auto& n : names) ASSERT_EQ(Post(url, TaskKey(url, n), "restart"), 200);
    ASSERT_TRUE(Eventually([&] {
      for (const auto& n : names) {
        if (Field(TaskRecord(url, n), "status") != "running") return false;
        pids[n] = Pids(TaskRecord(url, n));
        if (pids[n].empty()) return false;
      }
      return pids["multi"].size() == 2;
    }));
    // Let the shells turn into their commands before the crash.
    std::this_thread::sleep_for(500ms);
    ::kill(first.Pid(), SIGKILL);
    first.Stop();
  }
  Daemon second(Args(), "", Env());
  std::string url = second.WaitForURL();
  ASSERT_FALSE(url.empty()) << second.Stderr();
  for (const auto& n : names) {
    std::string rec = TaskRecord(url, n);
    EXPECT_EQ(Field(rec, "status"), "running") << n << " " << rec;
    EXPECT_EQ(Pids(rec), pids[n]) << n;
  }
  // A restart replaces the adopted process rather than adding a second.
  ASSERT_EQ(Post(url, TaskKey(url, "execd"), "restart"), 200);
  EXPECT_TRUE(Eventually([&] { return !Alive(pids["execd"][0]); }));
  EXPECT_EQ(second.Stop(), 0);
  for (const auto& [n, list] : pids) {
    for (const auto& pid : list) EXPECT_FALSE(Alive(pid)) << n << " " << pid;
  }
  // The setsid child left the group but carried the run's marker.
  EXPECT_EQ(testutil::ShOut("pgrep -f 'sleep 31[0-4]' | wc -l"), "0");
}

// A file of the project, its logs or its control files that is not a regular file (a FIFO, a
// link to a device, a directory, a socket) gives an error naming it; nothing blocks, memory stays
// small, and the rest of the daemon works on.
struct FileCase {
  const char* name;
  const char* path;  // relative to the project "q"
};

class NonRegularFiles : public ::testing::TestWithParam<FileCase> {};

TEST_P(NonRegularFiles, NeverBlockTheDaemon) {
  for (const char* kind : testutil::kSpecialKinds) {
    SCOPED_TRACE(kind);
    testutil::TempDir dir;
    dir.Write("home/.keep", "");
    dir.Write("p/.vantor/project.yaml", "name: p\n");
    dir.Write("p/.vantor/tasks/a.yaml",
              "name: a\nversion: 1\nprocesses:\n"
              "  - name: m\n    cmd: sleep 320\n");
    dir.Write("q/.vantor/project.yaml", "name: q\n");
    dir.Write("q/.vantor/tasks/b.yaml",
              "name: b\nversion: 1\ninclude: [../inc.yaml]\nwatch:\n  stopFile: b.stop\n"
              "  stateFile: b.state\n  restartFiles: [b.restart]\n");
    dir.Write("q/.vantor/inc.yaml", "description: included\n");
    dir.Write("q/.vantor/envs/000-defaults.env", "A=1\n");
    dir.Write("q/.vantor/logs/b/r1/vantor.log", "");
    dir.Write("q/.vantor/logs/b/latest.txt", "r1\n");
    dir.Write("q/.vantor/logs/b/r1/state.json", "{}");
    ASSERT_TRUE(testutil::MakeSpecial(dir.Path(std::string("q/") + GetParam().path), kind));
    Daemon d({"--project", dir.Path("p"), "--project", dir.Path("q"), "--web", "127.0.0.1:0"}, "",
             {"HOME=" + dir.Path("home")});
    std::string url = d.WaitForURL();
    ASSERT_FALSE(url.empty()) << d.Stderr();
    std::this_thread::sleep_for(1s);  // ticks look at the control files
    auto [status, body] = Http("GET", url + "/vantor/api/tasks");
    EXPECT_EQ(status, 200);
    EXPECT_NE(body.find("\"name\":\"a\""), std::string::npos);
    auto rss =
        testutil::ShOut("awk '/VmRSS/ {print $2}' /proc/" + std::to_string(d.Pid()) + "/status");
    // Sanitizer builds carry their shadow memory: the bound is for the daemon as shipped.
    if (!kSanitized) {
      EXPECT_LT(std::stol(rss.empty() ? "0" : rss), 64 * 1024) << "KiB";
    }
    EXPECT_EQ(d.Stop(), 0) << d.Stderr();
  }
}

INSTANTIATE_TEST_SUITE_P(Daemon, NonRegularFiles,
                         ::testing::Values(FileCase{"project_file", ".vantor/project.yaml"},
                                           FileCase{"task_file", ".vantor/tasks/b.yaml"},
                                           FileCase{"include_file", ".vantor/inc.yaml"},
                                           FileCase{"env_file", ".vantor/envs/000-defaults.env"},
                                           FileCase{"latest_txt", ".vantor/logs/b/latest.txt"},
                                           FileCase{"state_json", ".vantor/logs/b/r1/state.json"},
                                           FileCase{"stop_file", "b.stop"},
                                           FileCase{"state_file", "b.state"},
                                           FileCase{"restart_file", "b.restart"}),
                         [](const auto& i) { return std::string(i.param.name); });

// The runner config is the daemon's own: one that is not a regular file stops the start at once
// with an error naming it.
TEST(NonRegularRunnerConfig, FailsTheStartNamingIt) {
  for (const char* kind : testutil::kSpecialKinds) {
    testutil::TempDir dir;
    std::string cfg = dir.Path("vantor.yaml");
    ASSERT_TRUE(testutil::MakeSpecial(cfg, kind));
    auto r = RunVantor({"--runner-config", cfg, "--web", "127.0.0.1:0"});
    EXPECT_EQ(r.code, 1) << kind;
    EXPECT_NE(r.err.find(cfg), std::string::npos) << kind << ": " << r.err;
  }
}

}  // namespace
}  // namespace vantor::e2e
