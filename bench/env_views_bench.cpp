// The env views of a task with many variables: the next-start view (task and env files read from
// disk, the view built and encoded as the API sends it), and the JSON object building alone,
// appended member by member against the per-key search of operator[].
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/fs.h"
#include "base/json.h"
#include "base/paths.h"
#include "runner/env_snapshot.h"
#include "runner/manager.h"

namespace vantor::runner {
namespace {

namespace fs = base::fs;
namespace path = base::path;

// A project whose base env layer defines `n` variables, and its task. Names and values are short
// so that 50 000 of them stay inside the 1 MiB a process may be given.
struct Project {
  explicit Project(int n) {
    root = *fs::MakeTempDir("vantor-bench-");
    std::string text;
    for (int i = 0; i < n; ++i) {
      // Every tenth value refers to the one before, so the view includes expanded values.
      text += "V" + std::to_string(i) + "=" +
              (i % 10 == 1 ? "${V" + std::to_string(i - 1) + "}" : std::to_string(i)) + "\n";
    }
    (void)fs::MkdirAll(path::Join({root, ".vantor", "envs"}));
    (void)fs::WriteFile(path::Join({root, ".vantor", "envs", "000-defaults.env"}), text);
    cfg = path::Join({root, ".vantor", "tasks", "t.yaml"});
    (void)fs::MkdirAll(path::Dir(cfg));
    (void)fs::WriteFile(cfg,
                        "name: t\nversion: '1'\nprocesses:\n  - name: a\n    cmd: 'true'\n"
                        "  - name: b\n    env: {OWN: x}\n    cmd: 'true'\n");
    defaults.RootDir = root;
    defaults.Builtins = {{"PROJECT_ROOT", root}, {"PROJECT_VANTOR_DIR", root + "/.vantor"}};
  }
  ~Project() { (void)fs::RemoveAll(root); }
  std::string root, cfg;
  taskconfig::Defaults defaults;
};

void BM_EnvsNext(benchmark::State& state) {
  Project p(static_cast<int>(state.range(0)));
  Manager m;
  auto loaded = LoadDefinitionFromDisk(p.cfg, p.defaults);
  if (!loaded) return state.SkipWithError(loaded.error().Message().c_str());
  (void)m.UpsertTaskWithDefaults("ws:p:t", "p", &loaded->task, p.defaults);
  size_t bytes = 0;
  for (auto _ : state) {
    auto view = SnapshotTaskInjectedEnvsNext(m, "ws:p:t");
    if (!view) return state.SkipWithError("no view");
    std::string body = EncodeJson(*view);
    bytes = body.size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EnvsNext)->Arg(1000)->Arg(50000)->Unit(benchmark::kMillisecond);

// The view of 50 000 variables and two processes, encoded (no file reading).
void BM_EnvsJson(benchmark::State& state) {
  std::vector<std::string> env;
  for (int i = 0; i < state.range(0); ++i) env.push_back("VAR_" + std::to_string(i) + "=v");
  std::vector<taskconfig::Process> procs(2);
  procs[0].Name = "a";
  procs[1].Name = "b";
  InjectedEnvsSnapshot snap = snapshotInjectedEnvs("next", env, procs);
  for (auto _ : state) benchmark::DoNotOptimize(EncodeJson(snap));
}
BENCHMARK(BM_EnvsJson)->Arg(50000)->Unit(benchmark::kMillisecond);

// One object of n members: appended as the encoders now build them, and through operator[],
// which searches the members before each insert.
void BM_ObjectAppend(benchmark::State& state) {
  for (auto _ : state) {
    base::OJson o = base::OJson::object();
    for (int i = 0; i < state.range(0); ++i) base::AppendNewMember(o, "K" + std::to_string(i), "v");
    benchmark::DoNotOptimize(o);
  }
}
BENCHMARK(BM_ObjectAppend)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_ObjectIndexOperator(benchmark::State& state) {
  for (auto _ : state) {
    base::OJson o = base::OJson::object();
    for (int i = 0; i < state.range(0); ++i) o["K" + std::to_string(i)] = "v";
    benchmark::DoNotOptimize(o);
  }
}
BENCHMARK(BM_ObjectIndexOperator)->Arg(50000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace vantor::runner

BENCHMARK_MAIN();
