// Runner benchmarks: restart latency, many tasks at once, memory with running processes, the
// cost of the main loop's control-file tick and of its usage sample.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/paths.h"
#include "base/subprocess.h"
#include "runner/control_files.h"
#include "runner/manager.h"
#include "runner/probes.h"
#include "runner/retention.h"
#include "runner/usage.h"

namespace vantor::runner {
namespace {

namespace fs = base::fs;
using Clock = std::chrono::steady_clock;

// A scratch directory with an empty HOME, so login shells skip the developer's profile.
struct Scratch {
  Scratch() {
    dir = *fs::MakeTempDir("vantor-bench-");
    std::string home = base::path::Join(dir, "home");
    (void)fs::MkdirAll(home);
    ::setenv("HOME", home.c_str(), 1);
  }
  ~Scratch() { (void)fs::RemoveAll(dir); }
  std::string dir;
};

taskconfig::Task MakeTask(const std::string& dir, const std::string& name, const std::string& cmd) {
  taskconfig::Task t;
  t.Name = name;
  t.Version = "1";
  t.SourcePath = base::path::Join({dir, "tasks", name + ".yaml"});
  t.Logs.RootDir = base::path::Join(dir, "logs");
  t.Workspace.Workdir = dir;
  t.Watch.StopFile = base::path::Join({dir, "ctl", name + ".stop"});
  t.Watch.StateFile = base::path::Join({dir, "ctl", name + ".state"});
  if (!cmd.empty()) t.Processes.push_back({"p", cmd, {}, {}, 0});
  return t;
}

// Definitions kept in memory: the benchmarks measure the runner, not the YAML loader.
struct Tasks {
  std::map<std::string, taskconfig::Task> byPath;
  DefinitionLoader Loader() {
    return [this](const std::string& cfg,
                  const taskconfig::Defaults& d) -> base::Result<LoadedDefinition> {
      return LoadedDefinition{byPath.at(cfg), d};
    };
  }
  void Register(Manager& m, const taskconfig::Task& t) {
    byPath[t.SourcePath] = t;
    (void)m.UpsertTaskWithDefaults(t.Name, "bench", &t, {});
  }
};

bool WaitUntil(const std::function<bool()>& pred, std::chrono::seconds limit) {
  auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

long RssKiB() {
  auto status = fs::ReadFile("/proc/self/status").value_or("");
  auto at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::atol(status.c_str() + at + 6);
}

double CpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Restart of a running one-process task: stop of the old run, new run directory, spawn, and
// state.json written with the process. Restart returns once that is done.
void BM_RestartToStarted(benchmark::State& state) {
  Scratch s;
  Tasks tasks;
  Manager m(tasks.Loader());
  tasks.Register(m, MakeTask(s.dir, "r", "sleep 1000; true"));
  for (auto _ : state) {
    auto st = m.Restart(base::Context::Background(), "r");
    if (!st) state.SkipWithError(st.error().Message().c_str());
  }
  m.StopAll(base::Context::Background());
}
BENCHMARK(BM_RestartToStarted)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

// The same with N env file values (PATH among them): the run's login env file is written and
// named by BASH_ENV, after the definition was loaded a second time under self-reference marks.
void BM_RestartWithLayeredEnv(benchmark::State& state) {
  Scratch s;
  Tasks tasks;
  Manager m(tasks.Loader());
  taskconfig::Task t = MakeTask(s.dir, "r", "sleep 1000; true");
  tasks.byPath[t.SourcePath] = t;
  taskconfig::Defaults d;
  for (int i = 0; i < state.range(0); ++i) {
    d.EnvFiles["VAR_" + std::to_string(i)] = "value with 'quotes' and $signs " + std::to_string(i);
  }
  if (state.range(0) > 0) d.EnvFiles["PATH"] = "/usr/bin:/bin:/opt/extra/bin";
  (void)m.UpsertTaskWithDefaults(t.Name, "bench", &t, d);
  for (auto _ : state) {
    auto st = m.Restart(base::Context::Background(), "r");
    if (!st) state.SkipWithError(st.error().Message().c_str());
  }
  m.StopAll(base::Context::Background());
}
BENCHMARK(BM_RestartWithLayeredEnv)
    ->Arg(0)
    ->Arg(20)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(50);

// The floor Restart cannot beat: posix_spawn of bash and its wait, i.e. bash start-up.
void BM_BashStartup(benchmark::State& state) {
  Scratch s;
  for (auto _ : state) {
    base::Spawn spawn;
    spawn.argv = {"bash", "-lc", "true"};
    auto c = base::Start(std::move(spawn));
    (void)c->Wait(base::Context::Background());
  }
}
BENCHMARK(BM_BashStartup)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

// 100 one-process tasks restarted at once (asynchronously) until all run, then StopAll.
void BM_Restart100ThenStopAll(benchmark::State& state) {
  Scratch s;
  Tasks tasks;
  Manager m(tasks.Loader());
  for (int i = 0; i < 100; ++i)
    tasks.Register(m, MakeTask(s.dir, "t" + std::to_string(i), "sleep 1000; true"));
  double all_running = 0, stop_all = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < 100; ++i) (void)m.RestartAsync("t" + std::to_string(i));
    bool ok = WaitUntil(
        [&] {
          for (const auto& st : m.Snapshot()) {
            if (st.Status != "running" || st.Processes.empty()) return false;
          }
          return true;
        },
        std::chrono::seconds(30));
    auto t1 = Clock::now();
    // The stop is of running tasks, not of shells still reading their profiles.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    auto t2 = Clock::now();
    m.StopAll(base::Context::Background());
    auto t3 = Clock::now();
    if (!ok) state.SkipWithError("not all tasks running");
    all_running += Ms(t1 - t0);
    stop_all += Ms(t3 - t2);
  }
  state.counters["all_running_ms"] = benchmark::Counter(all_running / state.iterations());
  state.counters["stop_all_ms"] = benchmark::Counter(stop_all / state.iterations());
}
BENCHMARK(BM_Restart100ThenStopAll)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

long ThreadCount() {
  auto status = base::fs::ReadFile("/proc/self/status").value_or("");
  auto at = status.find("Threads:");
  return at == std::string::npos ? 0 : std::stol(status.substr(at + 8));
}

// Pruning a task log directory of 10 000 runs (one small log each) down to the newest 20, as a
// daemon does once at start-up after a long churn.
void BM_Prune10000(benchmark::State& state) {
  Scratch s;
  for (auto _ : state) {
    state.PauseTiming();
    std::string dir = s.dir + "/prune";
    for (int i = 0; i < 10000; ++i) {
      char id[64];
      std::snprintf(id, sizeof id, "20260101-%06d.%09d", i / 100, i);
      (void)base::fs::MkdirAll(dir + "/" + id);
      (void)base::fs::WriteFile(dir + "/" + id + "/vantor.log", "x\n");
    }
    state.ResumeTiming();
    size_t removed = pruneRunDirs(dir, RetentionPolicy{}, {});
    state.counters["removed"] = static_cast<double>(removed);
  }
}
BENCHMARK(BM_Prune10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Resident memory of the whole process: 1000 registered tasks, 100 of them running.
void BM_ResidentMemory(benchmark::State& state) {
  Scratch s;
  for (auto _ : state) {
    long before = RssKiB();
    Tasks tasks;
    Manager m(tasks.Loader());
    for (int i = 0; i < 1000; ++i) {
      tasks.Register(m,
                     MakeTask(s.dir, "t" + std::to_string(i), i < 100 ? "sleep 1000; true" : ""));
    }
    long registered = RssKiB();
    for (int i = 0; i < 100; ++i)
      (void)m.Restart(base::Context::Background(), "t" + std::to_string(i));
    long running = RssKiB();
    state.counters["threads_100_running"] = ThreadCount();
    state.counters["rss_before_kib"] = before;
    state.counters["rss_1000_tasks_kib"] = registered;
    state.counters["rss_100_running_kib"] = running;
    m.StopAll(base::Context::Background());
  }
}
BENCHMARK(BM_ResidentMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// One main-loop tick over 1000 idle tasks: ApplyStateFile then StopIfRequested for each, their
// control files absent (their directory exists). Arg 0 opens every file as a single call does;
// arg 1 goes through a ControlDirCache as the main loop does. idle_core_pct is the CPU time as a
// share of the 800 ms period. The whole daemon's figure is bench/tick.sh's.
void BM_Tick1000Idle(benchmark::State& state) {
  Scratch s;
  (void)fs::MkdirAll(base::path::Join(s.dir, "ctl"));
  Tasks tasks;
  Manager m(tasks.Loader());
  for (int i = 0; i < 1000; ++i) tasks.Register(m, MakeTask(s.dir, "t" + std::to_string(i), ""));
  auto bg = base::Context::Background();
  ControlDirCache dirs;
  double cpu = 0;
  for (auto _ : state) {
    double c0 = CpuSeconds();
    dirs.BeginPass();
    for (const auto& key : m.ControlledTaskNames()) {
      if (state.range(0) == 0) {
        (void)ApplyStateFile(m, bg, key);
        (void)StopIfRequested(m, bg, key);
      } else {
        (void)ApplyStateFile(m, bg, key, &dirs);
        (void)StopIfRequested(m, bg, key, &dirs);
      }
    }
    cpu += CpuSeconds() - c0;
  }
  state.counters["idle_core_pct"] = benchmark::Counter(cpu / state.iterations() / 0.8 * 100);
}
BENCHMARK(BM_Tick1000Idle)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(50);

// 100 running tasks of two processes each (bash and its sleep), settled. Arg 0: the manager's
// SampleUsage as the main loop calls it at every tick (a full pass every
// UsageSampler::kFullPassEvery); arg 1: a full pass alone (a fresh sampler over the same tasks:
// every process of the machine stat'ed, environments from the shared table). core_pct is the
// CPU time of one pass as a share of the 800 ms tick period.
void BM_SampleUsage100(benchmark::State& state) {
  Scratch s;
  Tasks tasks;
  Manager m(tasks.Loader());
  for (int i = 0; i < 100; ++i) {
    tasks.Register(m, MakeTask(s.dir, "t" + std::to_string(i), "sleep 1000; true"));
    (void)m.Restart(base::Context::Background(), "t" + std::to_string(i));
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));  // the shells have read their profiles
  std::vector<UsageTarget> targets;
  for (const auto& t : m.Snapshot()) {
    UsageTarget target{t.Key, {}, runMarkerEntry(t.Key, t.RunID)};
    for (const auto& p : t.Processes) target.groups.push_back(p.PID);
    targets.push_back(std::move(target));
  }
  ProcessTable table;
  (void)table.Scan();
  m.SampleUsage();
  double cpu = 0;
  size_t processes = 0;
  for (auto _ : state) {
    double c0 = CpuSeconds();
    if (state.range(0) == 0) {
      m.SampleUsage();
    } else {
      UsageSampler fresh(&table);
      processes = 0;
      for (const auto& [key, u] : fresh.Sample(targets)) processes += u.ProcessCount;
    }
    cpu += CpuSeconds() - c0;
  }
  if (state.range(0) == 0) {
    for (const auto& [key, u] : m.UsageByTask()) processes += u.ProcessCount;
  }
  state.counters["core_pct"] = benchmark::Counter(cpu / state.iterations() / 0.8 * 100);
  state.counters["task_processes"] = benchmark::Counter(static_cast<double>(processes));
  state.counters["machine_processes"] = benchmark::Counter(static_cast<double>(listPids().size()));
  m.StopAll(base::Context::Background());
}
BENCHMARK(BM_SampleUsage100)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(160);

}  // namespace
}  // namespace vantor::runner

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

namespace vantor::runner {
namespace {

// Stop of one running task whose processes die at once, against the floor: SIGKILL to a bash
// group and the wait for it.
void BM_StopOne(benchmark::State& state) {
  Scratch s;
  Tasks tasks;
  Manager m(tasks.Loader());
  tasks.Register(m, MakeTask(s.dir, "r", "sleep 1000; true"));
  for (auto _ : state) {
    state.PauseTiming();
    (void)m.Restart(base::Context::Background(), "r");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // bash has started
    state.ResumeTiming();
    (void)m.Stop(base::Context::Background(), "r");
  }
}
BENCHMARK(BM_StopOne)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_KillBashGroup(benchmark::State& state) {
  Scratch s;
  for (auto _ : state) {
    state.PauseTiming();
    base::Spawn spawn;
    spawn.argv = {"bash", "-lc", "sleep 1000; true"};
    auto c = base::Start(std::move(spawn));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    state.ResumeTiming();
    (void)c->Signal(SIGKILL);
    (void)c->Wait(base::Context::Background());
  }
}
BENCHMARK(BM_KillBashGroup)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// The floor of BM_Restart100ThenStopAll without any runner: 100 `bash -lc` spawned one after
// the other (spawned_ms), then, once they settled, SIGKILL to the 100 groups and their reaping
// (kill_reap_ms).
void BM_Spawn100BashFloor(benchmark::State& state) {
  Scratch s;
  double spawned = 0, kill_reap = 0;
  for (auto _ : state) {
    std::vector<base::Child> children;
    auto t0 = Clock::now();
    for (int i = 0; i < 100; ++i) {
      base::Spawn spawn;
      spawn.argv = {"bash", "-lc", "sleep 1000; true"};
      children.push_back(*base::Start(std::move(spawn)));
    }
    auto t1 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    auto t2 = Clock::now();
    for (auto& c : children) (void)c.Signal(SIGKILL);
    for (auto& c : children) (void)c.Wait(base::Context::Background());
    auto t3 = Clock::now();
    spawned += Ms(t1 - t0);
    kill_reap += Ms(t3 - t2);
  }
  state.counters["spawned_ms"] = benchmark::Counter(spawned / state.iterations());
  state.counters["kill_reap_ms"] = benchmark::Counter(kill_reap / state.iterations());
}
BENCHMARK(BM_Spawn100BashFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace vantor::runner
