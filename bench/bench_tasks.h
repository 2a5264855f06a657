#pragma once

#include <string>

#include "catalog/catalog.h"
#include "runner/manager.h"
#include "taskconfig/task.h"

// What the web benchmarks serve: one workspace of `n` registered tasks (never started), held by
// a real manager and catalog as the daemon holds them.
namespace vantor::bench {

inline void AddBenchTasks(runner::Manager& mgr, catalog::Catalog& cat, const std::string& ws,
                          int n) {
  cat.UpsertWorkspace({.Key = ws,
                       .RepoKey = "repo",
                       .RootDir = "/bench",
                       .Head = "",
                       .Branch = "",
                       .Label = "",
                       .VelmoraTaskID = "",
                       .Detached = false,
                       .HasRunner = true,
                       .Problems = {}});
  for (int i = 0; i < n; ++i) {
    taskconfig::Task t;
    t.Name = "task" + std::to_string(i);
    t.Description = "benchmark task <" + std::to_string(i) + ">";
    t.Version = "1";
    t.Tags = {"bench"};
    t.SourcePath = "/bench/.vantor/tasks/" + t.Name + ".yaml";
    std::string key = ws + ":proj:" + t.Name;
    (void)mgr.UpsertTaskWithDefaults(key, "proj", &t, {});
    cat.UpsertTask({.TaskKey = key,
                    .WorkspaceKey = ws,
                    .RepoKey = "repo",
                    .WorktreeRoot = "/bench",
                    .ProjectKey = "proj",
                    .TaskName = t.Name,
                    .LegacyKey = "proj:" + t.Name});
  }
}

}  // namespace vantor::bench
