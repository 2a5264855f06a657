#pragma once

// Helpers shared by the runner's tests.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "base/fs.h"
#include "base/paths.h"
#include "base/strings.h"
#include "runner/manager.h"
#include "taskconfig/task.h"

namespace vantor::runner::testing {

// Polls pred every 10 ms for up to `limit`; true once it holds.
inline bool WaitFor(const std::function<bool()>& pred,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The state letter of /proc/<pid>/stat, or 0 when the process does not exist.
inline char ProcState(pid_t pid) {
  auto stat = base::fs::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return 0;
  auto close = stat->rfind(')');
  return close == std::string::npos || close + 2 >= stat->size() ? 0 : (*stat)[close + 2];
}

// Gone for good: no such process, or a zombie nobody has reaped yet.
inline bool ProcessGone(pid_t pid) {
  char s = ProcState(pid);
  return s == 0 || s == 'Z' || s == 'X';
}

// Live (non-zombie) processes whose command line contains marker.
inline std::vector<pid_t> LiveWithCmdline(const std::string& marker) {
  std::vector<pid_t> out;
  auto entries = base::fs::ReadDir("/proc");
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (e.name.empty() || e.name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(e.name);
    auto cmdline = base::fs::ReadFile("/proc/" + e.name + "/cmdline");
    if (!cmdline) continue;
    std::replace(cmdline->begin(), cmdline->end(), '\0', ' ');
    if (cmdline->find(marker) != std::string::npos && !ProcessGone(pid)) out.push_back(pid);
  }
  return out;
}

inline size_t CountEntries(const std::string& dir) {
  auto e = base::fs::ReadDir(dir);
  return e ? e->size() : 0;
}

// Task definitions held in memory, handed out as a start would load them from disk.
class FakeLoader {
 public:
  void Set(const taskconfig::Task& t) {
    std::lock_guard lock(mu_);
    tasks_[t.SourcePath] = t;
  }
  DefinitionLoader Loader() {
    return [this](const std::string& cfg,
                  const taskconfig::Defaults& d) -> base::Result<LoadedDefinition> {
      std::lock_guard lock(mu_);
      auto it = tasks_.find(cfg);
      if (it == tasks_.end()) return base::Fail("open " + cfg + ": no such file or directory");
      return LoadedDefinition{it->second, d};
    };
  }

 private:
  std::mutex mu_;
  std::map<std::string, taskconfig::Task> tasks_;
};

// A task named `name` that runs in dir and logs under dir/logs.
inline taskconfig::Task MakeTask(const std::string& dir, const std::string& name) {
  taskconfig::Task t;
  t.Name = name;
  t.Version = "1";
  t.SourcePath = base::path::Join({dir, "tasks", name + ".yaml"});
  t.Logs.RootDir = base::path::Join(dir, "logs");
  t.Workspace.Workdir = dir;
  return t;
}

inline taskconfig::Process Proc(const std::string& name, const std::string& cmd) {
  taskconfig::Process p;
  p.Name = name;
  p.Cmd = cmd;
  return p;
}

// A TCP port on 127.0.0.1 that nothing listens on (bound once, then released).
int UnusedPort();

}  // namespace vantor::runner::testing
