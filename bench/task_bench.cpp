// Task file loading: includes, expansion, decoding, the env plan and the explain report.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "base/paths.h"
#include "envcalc/envcalc.h"
#include "taskconfig/explain.h"
#include "taskconfig/load.h"
#include "taskconfig/task.h"

namespace {

namespace fs = vantor::base::fs;
namespace path = vantor::base::path;
namespace tc = vantor::taskconfig;

// Parent directories are created first so nested paths need one call; errors are ignored.
void Write(const std::string& p, const std::string& content) {
  (void)fs::MkdirAll(path::Dir(p));
  (void)fs::WriteFile(p, content);
}

// A project with an env of 6 files and a task file that includes a chain of three files and
// defines 50 processes, each with references in its command and env.
class Project {
 public:
  Project() : root_(fs::MakeTempDir("vantor-bench-task-").value()) {
    Write(root_ + "/.vantor/envs/000-defaults.env",
          "STAGE=dev\nAPP_PORT=8000\nDB_URL=postgres://db:5432/app\nLOG_LEVEL=info\n");
    Write(root_ + "/.vantor/envs/010-local.env", "LOG_LEVEL=debug\nSECRET_TOKEN=abc\n");
    // Both files share prefix 020 and differ only in the STAGE selector; 000-defaults.env sets
    // STAGE=dev.
    Write(root_ + "/.vantor/envs/020-db@STAGE=dev.env", "DB_HOST=devdb\n");
    Write(root_ + "/.vantor/envs/020-db@STAGE=prod.env", "DB_HOST=proddb\n");
    std::string dir = root_ + "/.vantor/tasks/web";
    // A task-level layer referring to STAGE from the project env; level1.yaml names this envs
    // directory in autoDirs.
    Write(dir + "/envs/000-task.env", "TASK_MODE=${STAGE}-mode\nWORKERS=4\n");
    Write(dir + "/envs/010-extra@STAGE=dev.env", "EXTRA=1\n");
    // Matches includeSets 'envsets/${STAGE}.env' in level1.yaml when STAGE is dev.
    Write(dir + "/envsets/dev.env", "SET_VALUE=dev-set\n");

    // The tags list holds a duplicate and a padded entry; the keep-alive time is a duration
    // string.
    Write(dir + "/common/level3.yaml",
          "version: 1.0\ntags: [base, ' shared ', base]\n"
          "failure: {keep_alive_for: 90s}\nlogs: {rootDir: var/logs}\n");
    // Includes run task.yaml, level1, level2, level3, each path relative to the including file;
    // level2 names its include as a scalar, level1 as a list.
    Write(dir + "/common/level2.yaml",
          "include: level3.yaml\n"
          "watch: {stopFile: ctl/stop, stateFile: ctl/state, restartFiles: [ctl/restart]}\n"
          "health:\n  http:\n    - {name: api, url: 'http://localhost:${APP_PORT}/health', "
          "timeoutSeconds: 5}\n");
    Write(dir + "/common/level1.yaml",
          "include: [level2.yaml]\n"
          "env:\n  autoDirs: [envs]\n  includeSets: ['envsets/${STAGE}.env']\n"
          "  required: [DB_URL, SECRET_TOKEN, LOG_LEVEL]\n"
          "cleanup: {cmds: ['rm -rf ${TASK_CONFIG_DIR}/tmp']}\n");
    std::string task =
        "include: common/level1.yaml\nname: web\n"
        "description: 'Web stack for ${STAGE} in ${PROJECT_ROOT}'\n"
        "processes:\n";
    // Fifty processes, the count BM_LoadTask checks; process i gets port 9000 + i, e.g. svc-7 gets
    // 9007.
    for (int i = 0; i < 50; ++i) {
      std::string n = std::to_string(i);
      task += "  - name: svc-" + n + "\n" + "    cmd: 'exec ./bin/svc-" + n +
              " --port ${APP_PORT:-8000} --db ${DB_URL} --log ${LOG_LEVEL}'\n" +
              "    env: {SVC_INDEX: " + n + ", RATIO: 1.5, MODE: '${TASK_MODE:-none}'}\n" +
              "    ports: [" + std::to_string(9000 + i) + "]\n" + "    startupTimeoutSeconds: 30\n";
    }
    Write(dir + "/task.yaml", task);
    task_path_ = dir + "/task.yaml";

    defaults_.RootDir = root_;
    defaults_.LogsDir = ".vantor/logs";
    defaults_.Builtins = {{"PROJECT_ROOT", root_}, {"PROJECT_VANTOR_DIR", root_ + "/.vantor"}};
    // Runs after the env files above exist, since it reads them; no explicit files are given and
    // env is dereferenced without a check.
    auto env = vantor::envcalc::LoadProjectEnv(root_, {}, &defaults_.Builtins);
    defaults_.EnvFilePaths = env->Paths;
    defaults_.EnvFiles = env->Values;
  }
  ~Project() { (void)fs::RemoveAll(root_); }

  const std::string& TaskPath() const { return task_path_; }
  const tc::Defaults& Defaults() const { return defaults_; }

 private:
  std::string root_;
  std::string task_path_;
  tc::Defaults defaults_;
};

void BM_LoadTask(benchmark::State& state) {
  Project p;
  // The lookup points into p's defaults, which outlive the loop.
  tc::EnvLookupMaps lookup(nullptr, &p.Defaults().Builtins, &p.Defaults().EnvFiles);
  for (auto _ : state) {
    auto t = tc::loadTask(p.TaskPath(), &lookup);
    if (!t || t->Processes.size() != 50) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_LoadTask)->Unit(benchmark::kMicrosecond);

void BM_PrepareDefaults(benchmark::State& state) {
  Project p;
  for (auto _ : state) {
    auto d = tc::PrepareDefaultsForTask(p.TaskPath(), p.Defaults());
    if (!d) state.SkipWithError(d.error().Message().c_str());
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_PrepareDefaults)->Unit(benchmark::kMicrosecond);

// What the scan and every task start do: prepare, then load against the prepared defaults.
void BM_PrepareAndLoad(benchmark::State& state) {
  Project p;
  for (auto _ : state) {
    auto d = tc::PrepareDefaultsForTask(p.TaskPath(), p.Defaults());
    if (!d) state.SkipWithError(d.error().Message().c_str());
    // Loads against the defaults just prepared, so each iteration times both steps together.
    auto t = tc::LoadTaskWithPreparedDefaults(p.TaskPath(), *d);
    if (!t) state.SkipWithError(t.error().Message().c_str());
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_PrepareAndLoad)->Unit(benchmark::kMicrosecond);

void BM_ExplainTaskEnv(benchmark::State& state) {
  Project p;
  for (auto _ : state) {
    // Builds the explain report from the unprepared project defaults each iteration.
    auto r = tc::ExplainTaskEnv(p.TaskPath(), p.Defaults());
    if (!r) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ExplainTaskEnv)->Unit(benchmark::kMicrosecond);

}  // namespace

// Supplies main, which runs the benchmarks registered above.
BENCHMARK_MAIN();
