// Costs of the task list answer in process: the whole GET /vantor/api/tasks handler over a real
// manager and catalog, and the JSON encoding of the records alone, tree-built against direct.
#include <benchmark/benchmark.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/heap.h"
#include "bench_tasks.h"
#include "catalog/catalog.h"
#include "runner/manager.h"
#include "taskrecord/record.h"
#include "vantorapi/api.h"
#include "web/http_message.h"
#include "web/server.h"

namespace vantor::web {
namespace {

constexpr int kTasks = 100;
const std::string kWorkspace = "0123456789ab";

// A manager and catalog holding kTasks registered tasks, as the daemon holds them.
struct Daemon {
  Daemon() {
    base::KeepFreedHeapForReuse();  // as the daemon runs
    bench::AddBenchTasks(mgr, cat, kWorkspace, kTasks);
    server = Server::New({.manager = mgr, .catalog = cat, .runner_info = {}});
  }
  runner::Manager mgr;
  catalog::Catalog cat;
  std::unique_ptr<Server> server;
};

void BM_TasksHandler(benchmark::State& state) {
  Daemon d;
  auto handler = d.server->Handler();
  Request req;
  req.method = "GET";
  req.path = "/vantor/api/tasks";
  for (auto _ : state) {
    Response res;
    handler(req, res);
    benchmark::DoNotOptimize(res.body.data());
  }
}
BENCHMARK(BM_TasksHandler)->Unit(benchmark::kMicrosecond);

// kTasks records, one in five running with two processes, as a busy list looks.
std::vector<taskrecord::TaskRecord> Records() {
  std::vector<taskrecord::TaskRecord> out;
  auto now = std::chrono::system_clock::now();
  for (int i = 0; i < kTasks; ++i) {
    taskrecord::TaskRecord t;
    t.Name = "task" + std::to_string(i);
    t.Key = kWorkspace + ":proj:" + t.Name;
    t.Description = "benchmark task <" + std::to_string(i) + ">";
    t.LogURLBase = "/vantor/logs/" + t.Key + "/";
    t.Project = "proj";
    t.SourcePath = "/bench/.vantor/tasks/" + t.Name + ".yaml";
    t.Tags = {"bench"};
    t.Version = "1";
    t.Status = "stopped";
    if (i % 5 == 0) {
      t.Running = true;
      t.Status = "running";
      t.RunID = "20260304-050607.123456789";
      t.StartedAt = now;
      t.LogDir = "/bench/.vantor/logs/" + t.Name;
      for (const char* name : {"web", "worker"}) {
        t.Processes.push_back({.Name = name,
                               .Cmd = "exec sleep 600",
                               .Ports = {3000 + i},
                               .PID = 12345 + i,
                               .StartedAt = now,
                               .StdoutLog = t.LogDir + "/" + name + ".stdout.log",
                               .StderrLog = t.LogDir + "/" + name + ".stderr.log"});
      }
    }
    out.push_back(std::move(t));
  }
  return out;
}

void BM_TaskListJsonTree(benchmark::State& state) {
  auto records = Records();
  for (auto _ : state) {
    std::string text = base::EncodeJson(taskrecord::ApiJsonList(records));
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_TaskListJsonTree)->Unit(benchmark::kMicrosecond);

void BM_TaskListJsonDirect(benchmark::State& state) {
  auto records = Records();
  for (auto _ : state) {
    std::string text = taskrecord::EncodeApiList(records);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_TaskListJsonDirect)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vantor::web

BENCHMARK_MAIN();
