#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

#include "base/fs.h"
#include "base/testutil.h"
#include "runner/control_files.h"
#include "runner/manager.h"
#include "runner/test_helpers.h"

namespace vantor::runner {
namespace {

namespace fs = base::fs;
using testing::WaitFor;

constexpr const char* kMarker = "sleep 7301";

// Group leaders of the task's runs that are alive now (bash forks a copy of itself before it
// runs sleep: only the leader counts).
std::vector<pid_t> LiveLeaders() {
  std::vector<pid_t> out;
  for (pid_t pid : testing::LiveWithCmdline(kMarker)) {
    auto cmdline = fs::ReadFile("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
    if (cmdline.rfind("bash", 0) == 0 && ::getpgid(pid) == pid) out.push_back(pid);
  }
  return out;
}

// Our children that exited and were never reaped.
std::vector<pid_t> ZombieChildren() {
  std::vector<pid_t> out;
  auto entries = fs::ReadDir("/proc");
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (e.name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = fs::ReadFile("/proc/" + e.name + "/stat").value_or("");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = stat[close + 2];
    pid_t ppid = std::atoi(stat.c_str() + close + 4);
    if (ppid == ::getpid() && state == 'Z') out.push_back(std::stoi(e.name));
  }
  return out;
}

TEST(Stress, ConcurrentCommandsOnOneTaskLeaveOneRunOrNone) {
  // A sanitizer runtime starts its helper thread with the first thread of the process: let it
  // exist before counting.
  std::thread([] {}).join();
  size_t fds_before = testing::CountEntries("/proc/self/fd");
  size_t threads_before = testing::CountEntries("/proc/self/task");
  testutil::TempDir d;
  {
    testing::FakeLoader loader;
    auto t = testing::MakeTask(d.path(), "st");
    t.Processes = {testing::Proc("a", std::string(kMarker) + "; true")};
    t.Watch.StopFile = d.Path("stop");
    t.Watch.StateFile = d.Path("state");
    loader.Set(t);
    Manager m(loader.Loader());
    ASSERT_TRUE(m.UpsertTaskWithDefaults("st", "p", &t, {}));

    // Two leaders seen alive in one scan and again in a second look were alive at the same
    // time: the newer one was already running when the older one was seen the second time.
    std::atomic<bool> done{false};
    std::atomic<int> overlaps{0};
    std::jthread checker([&] {
      while (!done) {
        auto live = LiveLeaders();
        if (live.size() > 1) {
          int still = 0;
          for (pid_t p : live) still += testing::ProcessGone(p) ? 0 : 1;
          if (still > 1) ++overlaps;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });

    auto bg = base::Context::Background();
    std::atomic<int> counter{0};
    std::vector<std::jthread> workers;
    for (int w = 0; w < 4; ++w) {
      workers.emplace_back([&, w] {
        std::mt19937 rng(w + 1);
        for (int round = 0; round < 50; ++round) {
          switch (rng() % 6) {
            case 0:
              (void)m.Restart(bg, "st");
              break;
            case 1:
              (void)m.Stop(bg, "st");
              break;
            case 2:
              (void)m.RestartAsync("st");
              break;
            case 3:
              (void)m.StopAsync("st");
              break;
            case 4:
              (void)fs::WriteFile(d.Path("state"),
                                  (rng() % 2 ? "RESTART " : "STOP ") + std::to_string(++counter));
              (void)ApplyStateFile(m, bg, "st");
              break;
            default:
              (void)fs::WriteFile(d.Path("stop"), "STOP");
              (void)StopIfRequested(m, bg, "st");
              break;
          }
        }
      });
    }
    workers.clear();  // joins

    // Once pending asynchronous requests have run, the record and the processes agree.
    EXPECT_TRUE(WaitFor(
        [&] {
          auto s = *m.SnapshotTask("st");
          if (s.Status == "starting" || s.Status == "stopping") return false;
          auto live = LiveLeaders();
          if (!s.Running) return live.empty();
          return live.size() == 1 && s.Processes.size() == 1 && s.Processes[0].PID == live[0];
        },
        std::chrono::seconds(60)));
    m.StopAll(bg);
    EXPECT_TRUE(WaitFor([&] { return testing::LiveWithCmdline(kMarker).empty(); }));
    done = true;
    checker.join();
    EXPECT_EQ(overlaps.load(), 0);
  }
  EXPECT_TRUE(ZombieChildren().empty());
  EXPECT_EQ(testing::CountEntries("/proc/self/fd"), fds_before);
  EXPECT_TRUE(WaitFor([&] { return testing::CountEntries("/proc/self/task") == threads_before; }))
      << testing::CountEntries("/proc/self/task") << " threads, " << threads_before << " before";
}

}  // namespace
}  // namespace vantor::runner
