/*
 * Builds the per-task env defaults, then loads a task against them. PrepareDefaultsForTask loads
 * the task file once to read its env plan (autoDirs, includeSets) and runs that plan on top of the
 * project's env values. It returns Defaults whose EnvFiles and EnvFilePaths reflect the task.
 * LoadTaskWithPreparedDefaults then loads the file again with those values visible, resolves its
 * paths against the project root and drops control and log paths that leave the allowed
 * directories. CheckTaskEnvBudget measures the inherited environment plus the task's against a
 * budget, once for the task and once per process with its own env.
 */
#include "taskconfig/defaults.h"

#include <set>

#include "base/fs.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "envfile/reference.h"
#include "envplan/envplan.h"
#include "taskconfig/load.h"

namespace vantor::taskconfig {

using base::Fail;
using base::Result;

EnvSet builtinsForTask(const Defaults& d, const std::string& path) {
  // This copy means d.Builtins is never changed, so the task builtins do not leak into the
  // prepared defaults.
  EnvSet out = d.Builtins;
  for (auto& [k, v] : taskBuiltins(d.RootDir, path)) out[k] = std::move(v);
  return out;
}

namespace {

// An empty set is passed on as null, so callees can skip the builtin lookup entirely.
const EnvSet* OrNull(const EnvSet& s) { return s.empty() ? nullptr : &s; }

// Expands a plan entry (builtins, then the values built up so far, then the process
// environment) and resolves it against the task file's directory.
std::string ResolvePlanPath(const std::string& entry, const EnvSet& raw, const EnvSet* builtins,
                            const std::string& task_dir) {
  std::string expanded = entry;
  // An entry with no possible reference is used literally. Otherwise raw holds unexpanded values,
  // so an expanded view of them is built for the lookup.
  if (envfile::MayHoldReference(entry)) {
    EnvSet current = envplan::ExpandValues(raw, builtins);
    expanded =
        envplan::ExpandString(entry, [&](std::string_view name) -> std::optional<std::string> {
          std::string key(name);
          if (builtins != nullptr) {
            if (auto it = builtins->find(key); it != builtins->end()) return it->second;
          }
          if (auto it = current.find(key); it != current.end()) return it->second;
          if (auto v = envfile::ProcessEnv(name)) return std::string(*v);
          return std::nullopt;
        });
  }
  // An absolute entry is only cleaned; a relative one is taken from the task file's directory, not
  // the project root.
  if (base::path::IsAbs(expanded)) return base::path::Clean(expanded);
  return base::path::Join(task_dir, expanded);
}

// Applies a directory of ordered env files: each file's selector is tested against the values
// as they stand after the files before it.
base::Status LoadOrderedDir(const std::string& dir, EnvSet& raw, const EnvSet* builtins,
                            std::vector<std::string>& paths) {
  auto files = envplan::DiscoverOrderedEnvFiles(dir);
  // Discovery errors end the plan; a path that is a file fails here with "not a directory".
  if (!files) return Fail(files.error());
  // Files merge into a copy, so raw changes only if the whole directory applies.
  EnvSet work = raw;
  for (const auto& f : *files) {
    // Values are re-expanded before each file because the files before it may have changed them.
    // If 000-a.env sets MODE=dev, a later file selected on MODE=dev is applied even when the
    // process has MODE=prod.
    EnvSet current = envplan::ExpandValues(work, builtins);
    if (!envplan::OrderedEnvEnabled(f, &current, builtins)) continue;
    VANTOR_TRY(envplan::MergeEnvFile(&work, f.Path, false));
    paths.push_back(base::path::Clean(f.Path));
  }
  raw = std::move(work);
  return base::Ok();
}

// Keeps the first occurrence and its position; later repeats are dropped.
void AppendUnique(std::vector<std::string>& out, std::set<std::string>& seen,
                  const std::string& p) {
  if (seen.insert(p).second) out.push_back(p);
}

}  // namespace

Result<EnvPlanResult> runEnvPlan(const std::string& task_dir, const EnvSet& start,
                                 const EnvSet* builtins, const std::vector<std::string>& autoDirs,
                                 const std::vector<std::string>& includeSets) {
  // Copies start and hands it to the overload that takes ownership.
  return runEnvPlan(task_dir, EnvSet(start), builtins, autoDirs, includeSets);
}

Result<EnvPlanResult> runEnvPlan(const std::string& task_dir, EnvSet&& start,
                                 const EnvSet* builtins, const std::vector<std::string>& autoDirs,
                                 const std::vector<std::string>& includeSets) {
  EnvSet raw = std::move(start);
  std::vector<std::string> loaded;
  // autoDirs run first, then includeSets. Each entry is resolved against raw as it stands, so an
  // entry can name a path built from values loaded by earlier entries.
  for (const auto& entry : autoDirs) {
    std::string dir = ResolvePlanPath(entry, raw, builtins, task_dir);
    VANTOR_TRY(LoadOrderedDir(dir, raw, builtins, loaded));
  }
  for (const auto& entry : includeSets) {
    std::string p = ResolvePlanPath(entry, raw, builtins, task_dir);
    // Unlike autoDirs, an includeSets entry must exist: a missing one fails with the stat error.
    auto st = base::fs::Stat(p);
    if (!st) return Fail(st.error());
    if (S_ISDIR(st->st_mode)) {
      VANTOR_TRY(LoadOrderedDir(p, raw, builtins, loaded));
      continue;
    }
    // A single file merges into a copy, so raw is untouched if the merge fails.
    EnvSet work = raw;
    VANTOR_TRY(envplan::MergeEnvFile(&work, p, false));
    raw = std::move(work);
    loaded.push_back(base::path::Clean(p));
  }
  EnvPlanResult out;
  // Values stay raw through the plan and are expanded with the builtins once at the end.
  out.Values = envplan::ExpandValues(std::move(raw), builtins);
  std::set<std::string> seen;
  // Paths are deduplicated only in the listing: a file included twice was applied twice, so its
  // later application wins for its keys.
  for (const auto& p : loaded) AppendUnique(out.Paths, seen, p);
  return out;
}

namespace {

// PrepareDefaultsForTask; `start` is the plan's start, defaults.EnvFiles itself when the caller
// gave it up, else null for a copy of it.
Result<Defaults> PrepareDefaults(const std::string& path, const Defaults& defaults, EnvSet* start) {
  EnvSet builtins = builtinsForTask(defaults, path);
  // The lookup points at defaults.EnvFiles, which start may alias and move out of below. The task
  // must be loaded before that move.
  EnvLookupMaps lookup(&defaults.EnvOverrides, &builtins, &defaults.EnvFiles);
  auto task = loadTask(path, &lookup);
  if (!task) return Fail(task.error());
  // When start is non-null it aliases defaults.EnvFiles of a caller that gave it up, so it is
  // moved rather than copied.
  EnvSet values = start != nullptr ? std::move(*start) : defaults.EnvFiles;
  auto plan = runEnvPlan(base::path::Dir(path), std::move(values), OrNull(builtins),
                         task->Env.AutoDirs, task->Env.IncludeSets);
  if (!plan) return Fail(plan.error());

  // Every field but the env values, which the plan replaces: a copy of those could be large.
  Defaults out;
  // Each field is copied by hand, so a new Defaults field has to be added here or it is lost in
  // preparation.
  out.RootDir = defaults.RootDir;
  out.LogsDir = defaults.LogsDir;
  out.ProjectEnvFiles = defaults.ProjectEnvFiles;
  out.EnvFilePaths = defaults.EnvFilePaths;
  out.Builtins = defaults.Builtins;
  out.EnvOverrides = defaults.EnvOverrides;
  out.TrustedDirs = defaults.TrustedDirs;
  out.EnvFiles = std::move(plan->Values);
  // The path list is rebuilt only when the plan loaded files, with the project's paths cleaned and
  // first, then the plan's. With ".vantor/envs/../envs/000-x.env" and a plan loading prod.env, the
  // result is ".vantor/envs/000-x.env" then the prod.env path. Without plan files, the given paths
  // stay as written.
  if (!plan->Paths.empty()) {
    out.EnvFilePaths.clear();
    std::set<std::string> seen;
    for (const auto& p : defaults.EnvFilePaths) {
      AppendUnique(out.EnvFilePaths, seen, base::path::Clean(p));
    }
    for (const auto& p : plan->Paths) AppendUnique(out.EnvFilePaths, seen, p);
  }
  return out;
}

}  // namespace

Result<Defaults> PrepareDefaultsForTask(const std::string& path, const Defaults& defaults) {
  // The caller keeps its defaults, so the plan starts from a copy of its env values.
  return PrepareDefaults(path, defaults, nullptr);
}

Result<Defaults> PrepareDefaultsForTask(const std::string& path, Defaults&& defaults) {
  // Inside this overload defaults is an lvalue, so it binds to the const reference while its
  // EnvFiles is handed over as the plan's start.
  return PrepareDefaults(path, defaults, &defaults.EnvFiles);
}

namespace {

// A checkout names these paths, and the daemon writes, truncates or creates files there: each
// must lead into the project (or a directory the user trusts), links followed. One that does
// not is dropped with a problem; the logs go to the project's default place instead.
void KeepPathsInside(Task& t, const Defaults& d) {
  const std::vector<std::string> allowed = AllowedDirs(d);
  // With no project root there is nothing to check against, and every path is kept.
  if (allowed.empty()) return;
  auto check = [&](std::string& p, std::string_view what) {
    // An empty path means the feature is unused and always passes.
    if (p.empty() || base::fs::ResolvesInside(p, allowed)) return true;
    t.PathProblems.push_back(std::string(what) + " outside the project: " + p);
    p.clear();
    return false;
  };
  check(t.Watch.StopFile, "stopFile");
  check(t.Watch.StateFile, "stateFile");
  // Restart files that fail the check are removed from the list rather than left empty.
  std::erase_if(t.Watch.RestartFiles, [&](std::string& f) { return !check(f, "restartFile"); });
  // The check runs on a copy, so a refused logs root is replaced with <root>/.vantor/logs instead
  // of being left empty.
  std::string logs = t.Logs.RootDir;
  if (!check(logs, "logs root")) {
    t.Logs.RootDir = base::path::Join({d.RootDir, ".vantor", "logs"});
  }
}

}  // namespace

Result<Task> LoadTaskWithPreparedDefaults(const std::string& path, const Defaults& defaults) {
  // The builtins and lookup are rebuilt exactly as in preparation, but now EnvFiles holds the
  // task's own plan values.
  EnvSet builtins = builtinsForTask(defaults, path);
  EnvLookupMaps lookup(&defaults.EnvOverrides, &builtins, &defaults.EnvFiles);
  auto loaded = loadTask(path, &lookup);
  if (!loaded) return Fail(loaded.error());
  Task t = std::move(*loaded);

  const std::string& root = defaults.RootDir;
  // Without a root every path stays as written; empty watch paths stay empty rather than becoming
  // the root.
  if (!root.empty()) {
    t.SourcePath = resolvePath(root, t.SourcePath);
    t.Workspace.Workdir = resolvePath(root, t.Workspace.Workdir);
    if (!t.Watch.StopFile.empty()) t.Watch.StopFile = resolvePath(root, t.Watch.StopFile);
    if (!t.Watch.StateFile.empty()) t.Watch.StateFile = resolvePath(root, t.Watch.StateFile);
    for (auto& f : t.Watch.RestartFiles) f = resolvePath(root, f);
  }
  // Only a task that did not specify its logs root takes the project's LogsDir; the result is then
  // resolved against the root like the other paths.
  if (!t.LogsRootSpecified && !defaults.LogsDir.empty()) t.Logs.RootDir = defaults.LogsDir;
  if (!root.empty() && !t.Logs.RootDir.empty()) {
    t.Logs.RootDir = resolvePath(root, t.Logs.RootDir);
  }
  // Runs after resolution, so the checks see full paths.
  KeepPathsInside(t, defaults);
  return t;
}

std::vector<std::string> AllowedDirs(const Defaults& d) {
  // An empty result is what tells KeepPathsInside to skip its checks.
  if (d.RootDir.empty()) return {};
  std::vector<std::string> out{d.RootDir};
  out.insert(out.end(), d.TrustedDirs.begin(), d.TrustedDirs.end());
  return out;
}

base::Status CheckTaskEnvBudget(const std::vector<std::string>& env, const Task& task) {
  std::vector<std::string> inherited = base::Environ();
  // The budget covers the inherited environment plus the task's env.
  auto budget = envplan::EnvBudget::Measure(inherited, env);
  if (!budget) return base::Fail(budget.error());
  // The task env is checked alone first; then each process with its own env is checked with it
  // added, and a failure names the process.
  VANTOR_TRY(budget->CheckWith(nullptr));
  for (const Process& p : task.Processes) {
    // Processes without their own env are covered by the check above.
    if (p.Env.empty()) continue;
    auto st = budget->CheckWith(&p.Env);
    if (!st) return base::Fail(base::Error::Wrap(st.error(), "process " + p.Name));
  }
  return base::Ok();
}

}  // namespace vantor::taskconfig
