/*
 * Builds a ScanResult, the wanted state, from the configured sources without touching the running
 * daemon. scanAll reads the runner config, the listed project directories and the projects root.
 * It asks git about every repository a few at a time, then runs discoverWorkspace for each
 * worktree or project root. discoverWorkspace loads the project file, its env, its task files and
 * its resources. applyDiscovered folds each result into the scan's catalog, path sets and desired
 * tasks. Files that exist but fail to load are marked as held, so HeldTaskRefs and KeepHeldTasks
 * can keep the previous catalog's entries for them.
 */
#include "scanning/scan.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <thread>

#include "base/fs.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"
#include "discovery/discovery.h"
#include "envcalc/envcalc.h"
#include "gitrepo/gitrepo.h"
#include "runnerconfig/runnerconfig.h"
#include "taskconfig/load.h"
#include "taskrecord/record.h"
#include "workspaceid/workspaceid.h"

namespace vantor::scanning {
namespace {

// When the path cannot be made absolute, the path is used as given, so resolving a path never
// fails a scan.
std::string AbsOrSelf(const std::string& p) {
  auto abs = base::path::Abs(p);
  return abs ? *abs : p;
}

// A file that failed to load; the message loses the path it repeats.
catalog::Problem ProblemOf(const std::string& path, const std::string& message) {
  // Strips only an exact "path: " prefix, e.g. path "/a/t.yaml" and message "/a/t.yaml: bad key"
  // give "bad key"; any other message is kept whole.
  std::string_view m = message;
  if (m.starts_with(path + ": ")) m.remove_prefix(path.size() + 2);
  return {path, std::string(m)};
}

}  // namespace

LookupFn ChainLookup(std::vector<const taskconfig::EnvSet*> maps) {
  // The maps are searched in order and null entries are skipped, so an earlier map wins: with
  // {&builtins, &env}, PROJECT_ROOT from builtins hides one in the env. The process environment is
  // asked last.
  return [maps = std::move(maps)](std::string_view name) -> std::optional<std::string> {
    for (const auto* m : maps) {
      if (m == nullptr) continue;
      if (auto it = m->find(std::string(name)); it != m->end()) return it->second;
    }
    if (const char* v = std::getenv(std::string(name).c_str())) return std::string(v);
    return std::nullopt;
  };
}

taskconfig::EnvSet projectBuiltins(const std::string& root) {
  if (root.empty()) return {};
  // The root is made absolute when possible, so both variables name absolute paths even for a
  // relative root.
  std::string abs = AbsOrSelf(root);
  return {{"PROJECT_ROOT", abs}, {"PROJECT_VANTOR_DIR", base::path::Join(abs, ".vantor")}};
}

std::string resolveProjectPath(const std::string& root, const std::string& p) {
  if (p.empty()) return root;
  if (base::path::IsAbs(p)) return p;
  return base::path::Join(root, p);
}

void expandProjectFields(projectconfig::Project* p, const LookupFn& lookup) {
  if (p == nullptr) return;
  auto expand = [&](std::string& s) { s = taskconfig::ExpandEnvString(s, lookup); };
  expand(p->TasksDir);
  expand(p->LogsDir);
  expand(p->CacheDir);
  for (auto& f : p->EnvFiles) expand(f);
}

taskconfig::Task summarizeTask(const taskconfig::Task& t) {
  // Starts from a default Task: every field not copied below stays at its default in the summary.
  taskconfig::Task s;
  // What the task's record takes from its definition...
  taskrecord::CopyDefinitionSources(s, t);
  // ...and what the runner reads besides.
  s.Watch = t.Watch;
  s.Logs.RootDir = t.Logs.RootDir;
  return s;
}

namespace {

// Where a project's tasks are filed: the keys their records carry.
struct TaskPlace {
  // Holds references, so a TaskPlace must not outlive the strings it names; in discoverWorkspace
  // these are the parameters and project.Name, which live through the task loop.
  const std::string& workspace_key;
  const std::string& repo_key;
  const std::string& root;
  const std::string& project;
};

// Loads one task file with the defaults prepared for it into `out`; a failure becomes a problem
// of that file and the task is left out.
bool discoverTask(DiscoveredWorkspace& out, const TaskPlace& at, const std::string& file,
                  base::Result<taskconfig::Defaults> prepared) {
  // A failure to prepare the defaults is treated like a load failure: the file is held, so its
  // registered task keeps its last definition.
  if (!prepared) {
    out.Problems.push_back(ProblemOf(file, prepared.error().Message()));
    out.HeldTaskFiles.push_back(file);
    return false;
  }
  auto task = taskconfig::LoadTaskWithPreparedDefaults(file, *prepared);
  if (!task) {
    out.Problems.push_back(ProblemOf(file, task.error().Message()));
    out.HeldTaskFiles.push_back(file);
    return false;
  }
  // Path problems are recorded against the file, but the task still loads.
  for (const auto& problem : task->PathProblems) out.Problems.push_back({file, problem});
  DesiredTask dt;
  // Keys take the form workspace:project:task, e.g. "w1:web:build"; LegacyKey below drops the
  // workspace, giving "web:build".
  dt.Key = at.workspace_key + ":" + at.project + ":" + task->Name;
  dt.Project = at.project;
  dt.Task = summarizeTask(*task);
  dt.Defaults = std::move(*prepared);
  // The desired task keeps the prepared defaults, but without the env values map.
  dt.Defaults.EnvFiles.clear();

  catalog::TaskRef ref;
  ref.TaskKey = dt.Key;
  ref.WorkspaceKey = at.workspace_key;
  ref.RepoKey = at.repo_key;
  ref.WorktreeRoot = at.root;
  ref.ProjectKey = at.project;
  ref.TaskName = task->Name;
  ref.LegacyKey = at.project + ":" + task->Name;
  out.TaskRefs.push_back(std::move(ref));
  out.Tasks.push_back(std::move(dt));
  return true;
}

}  // namespace

namespace {

// A workspace's definition directories that exist: .vantor, its env directory, and the tasks
// directory with every directory below it (links not followed), up to a bound. Only existing
// ones, so that the main loop never retries a watch on a directory that is not there; one made
// later shows up as a new directory in a watched one.
std::vector<std::string> DefinitionDirsOf(const std::string& root, const std::string& tasks_dir) {
  // The bound counts .vantor as well; once 256 directories are collected, the rest of the queue is
  // dropped.
  constexpr size_t kMaxDirs = 256;
  std::vector<std::string> out{base::path::Join(root, ".vantor")};
  std::vector<std::string> queue{tasks_dir, base::path::Join({root, ".vantor", "envs"})};
  while (!queue.empty() && out.size() < kMaxDirs) {
    // Popping from the back walks depth-first. A directory whose ReadDir fails, e.g. one that does
    // not exist, is neither listed nor descended into.
    std::string dir = std::move(queue.back());
    queue.pop_back();
    auto entries = base::fs::ReadDir(dir);
    if (!entries) continue;
    out.push_back(dir);
    for (const auto& e : *entries) {
      if (e.is_dir && !e.is_symlink) queue.push_back(base::path::Join(dir, e.name));
    }
  }
  return out;
}

}  // namespace

DiscoveredWorkspace discoverWorkspace(const std::string& workspace_key, const std::string& repo_key,
                                      const std::string& root, const std::string& name_override,
                                      const std::vector<std::string>& trusted_dirs) {
  DiscoveredWorkspace out;
  auto loaded = projectconfig::LoadProjectFile(root);
  if (!loaded) {
    // A root with no project file contributes nothing and is not held, so its previous tasks are
    // not kept.
    if (loaded.error().IsNotExist()) return out;
    // There, but broken: its tasks keep running on what they last loaded.
    std::string file = base::path::Join({root, ".vantor", "project.yaml"});
    out.Problems.push_back(ProblemOf(file, loaded.error().Message()));
    out.ProjectConfigPath = file;  // watched, so that a fix is seen
    out.DefinitionDirs = DefinitionDirsOf(root, base::path::Join({root, ".vantor", "tasks"}));
    out.HeldProject = true;
    return out;
  }
  projectconfig::Project project = std::move(*loaded);
  if (!name_override.empty()) project.Name = name_override;
  // A disabled project is treated like an absent one: an empty result.
  if (!project.IsEnabled()) return out;

  const std::string project_root = project.RootDir;
  out.ProjectConfigPath = base::path::Join({project_root, ".vantor", "project.yaml"});
  const taskconfig::EnvSet builtins = projectBuiltins(project_root);
  // The snapshot lets the second expansion start from the unexpanded fields. The first expansion
  // knows only the builtins and serves to find the env files and an early tasks directory.
  const projectconfig::Project snapshot = project;

  expandProjectFields(&project, ChainLookup({&builtins}));
  std::vector<std::string> env_files;
  for (const auto& f : project.EnvFiles) env_files.push_back(resolveProjectPath(project_root, f));

  // Watched even when the env below fails to load, so that its fix is seen.
  const std::string early_tasks_dir =
      base::path::Clean(resolveProjectPath(project_root, project.TasksDir));
  // Computed before the env loads, so a failing env still leaves the definition directories in
  // place.
  out.DefinitionDirs = DefinitionDirsOf(project_root, early_tasks_dir);
  auto env = envcalc::LoadProjectEnv(project_root, env_files, &builtins);
  if (!env) {
    out.Problems.push_back({base::path::Join(project_root, ".vantor"), env.error().Message()});
    out.HeldProject = true;
    return out;
  }

  // Re-expanded with the env values behind the builtins, so a tasks directory named through an env
  // variable resolves here.
  project = snapshot;
  expandProjectFields(&project, ChainLookup({&builtins, &env->Values}));

  const std::string tasks_dir = resolveProjectPath(project_root, project.TasksDir);
  // Walked again only when the env changed the tasks directory.
  if (base::path::Clean(tasks_dir) != early_tasks_dir) {
    out.DefinitionDirs = DefinitionDirsOf(project_root, tasks_dir);
  }
  auto files = discovery::FindTaskConfigs(tasks_dir);
  // A tasks directory that cannot be searched holds the whole project, as a broken project file
  // does.
  if (!files) {
    out.Problems.push_back(
        {resolveProjectPath(project_root, project.TasksDir), files.error().Message()});
    out.HeldProject = true;
    return out;
  }
  // Resources are read while the project env is still whole: the tasks below take it over.
  auto res = resources::LoadWorkspace(project_root, ChainLookup({&builtins, &env->Values}));

  // One copy of the project env at a time: the base holds it, a task takes a copy of its own to
  // prepare, and the last task takes the base's.
  taskconfig::Defaults base_defaults;
  base_defaults.RootDir = project_root;
  base_defaults.LogsDir = project.LogsDir;
  base_defaults.ProjectEnvFiles = env_files;
  base_defaults.EnvFilePaths = std::move(env->Paths);
  base_defaults.EnvFiles = std::move(env->Values);
  base_defaults.Builtins = builtins;
  base_defaults.TrustedDirs = trusted_dirs;

  const TaskPlace at{workspace_key, repo_key, root, project.Name};
  int loaded_count = 0;
  // Each file but the last gets a copy of the base; the last takes the base itself. With three
  // files: copy, copy, move. With no files, the base is never used.
  for (size_t i = 0; i < files->size(); ++i) {
    const std::string& file = (*files)[i];
    bool last = i + 1 == files->size();
    auto prepared = last ? taskconfig::PrepareDefaultsForTask(file, std::move(base_defaults))
                         : taskconfig::PrepareDefaultsForTask(file, base_defaults);
    if (discoverTask(out, at, file, std::move(prepared))) ++loaded_count;
  }

  catalog::ProjectSummary summary;
  summary.Key = project.Name;
  summary.Name = project.Name;
  summary.RootDir = project_root;
  // Counts only the task files that loaded.
  summary.TasksCount = loaded_count;
  out.Projects.push_back(std::move(summary));

  // A resource failure is only logged; Resources stays empty while the project and its tasks still
  // count.
  if (!res) {
    base::Diag("load resources:", project.Name, res.error().Message());
  } else {
    out.Resources = std::move(*res);
  }
  return out;
}

void applyDiscovered(ScanResult& r, catalog::WorkspaceSummary& ws, DiscoveredWorkspace&& d) {
  // Every path is cleaned before it is stored, so later lookups compare cleaned forms.
  if (!d.ProjectConfigPath.empty()) {
    r.ProjectConfigPaths.insert(base::path::Clean(d.ProjectConfigPath));
  }
  if (d.Resources) {
    for (const auto& p : d.Resources->ConfigPaths) {
      r.ResourceConfigPaths.insert(base::path::Clean(p));
    }
  }
  // Added for every workspace, even one without a project or with failed resources (Loaded empty).
  r.WorkspaceResources.push_back({ws.Key, ws.RepoKey, ws.RootDir, d.Resources});
  // Replaces any problems ws already had with the new ones.
  ws.Problems = std::move(d.Problems);
  for (const auto& f : d.HeldTaskFiles) r.HeldTaskFiles.insert(base::path::Clean(f));
  for (const auto& dir : d.DefinitionDirs) r.DefinitionDirs[base::path::Clean(dir)] = ws.Key;
  // A held project marks the workspace as having a runner even though it lists no projects.
  if (d.HeldProject) {
    r.HeldWorkspaces.insert(ws.Key);
    ws.HasRunner = true;
  }
  if (d.Projects.empty()) return;
  ws.HasRunner = true;
  for (const auto& p : d.Projects) r.Catalog->UpsertProject(ws.Key, p);
  for (const auto& ref : d.TaskRefs) r.Catalog->UpsertTask(ref);
  for (auto& t : d.Tasks) {
    // The key is copied first so it stays intact while t is moved in as the value; a duplicate key
    // replaces the earlier task.
    std::string key = t.Key;
    r.Tasks.insert_or_assign(key, std::move(t));
  }
}

std::vector<catalog::TaskRef> HeldTaskRefs(
    const ScanResult& r, const std::vector<catalog::TaskRef>& previous,
    const std::function<std::string(const std::string& task_key)>& source_of) {
  std::vector<catalog::TaskRef> held;
  // Nothing held means nothing is kept: a task the scan left out for any other reason is dropped.
  if (r.HeldTaskFiles.empty() && r.HeldWorkspaces.empty()) return held;
  for (const auto& ref : previous) {
    // A task the new scan defines is current, not held.
    if (r.Tasks.count(ref.TaskKey)) continue;
    // In a held workspace, every previous task missing from the scan is kept. Otherwise a task is
    // kept when its cleaned source path is a held file; an empty source never matches.
    bool keep = r.HeldWorkspaces.count(ref.WorkspaceKey) > 0;
    if (!keep && !r.HeldTaskFiles.empty()) {
      std::string source = source_of(ref.TaskKey);
      keep = !source.empty() && r.HeldTaskFiles.count(base::path::Clean(source)) > 0;
    }
    if (keep) held.push_back(ref);
  }
  return held;
}

void KeepHeldTasks(ScanResult& r, const catalog::Catalog& previous,
                   const std::vector<catalog::TaskRef>& held) {
  for (const auto& ref : held) {
    // Projects are copied only when the scan has none for that workspace, e.g. when its project
    // file broke; a scan that loaded the project keeps its own.
    if (r.Catalog->ListProjects(ref.WorkspaceKey).empty()) {
      for (const auto& p : previous.ListProjects(ref.WorkspaceKey)) {
        r.Catalog->UpsertProject(ref.WorkspaceKey, p);
      }
    }
    r.Catalog->UpsertTask(ref);
  }
}

void ReportNewProblems(const std::vector<catalog::WorkspaceSummary>& before,
                       const std::vector<catalog::WorkspaceSummary>& after) {
  // Points into `before`, which must outlive this call.
  std::map<std::string, const std::vector<catalog::Problem>*> known;
  for (const auto& ws : before) known[ws.Key] = &ws.Problems;
  for (const auto& ws : after) {
    // A workspace absent from `before` reports all its problems. Otherwise, only problems not
    // equal to one it already had are reported.
    auto it = known.find(ws.Key);
    for (const auto& p : ws.Problems) {
      if (it != known.end() &&
          std::find(it->second->begin(), it->second->end(), p) != it->second->end()) {
        continue;
      }
      base::Diag(p.Path + ":", p.Message);
    }
  }
}

bool copyRepoFromCatalog(const catalog::Catalog* previous, catalog::Catalog* next,
                         const std::string& root) {
  // Missing catalogs or a blank root copy nothing and report false.
  if (previous == nullptr || next == nullptr || base::TrimSpace(root).empty()) return false;
  const std::string want = base::path::Clean(root);
  // Only the first repo whose cleaned root matches is copied: its workspaces, their projects, and
  // their task refs, with an empty filter.
  for (const auto& repo : previous->ListRepos()) {
    if (base::path::Clean(repo.RootDir) != want) continue;
    next->UpsertRepo(repo);
    for (const auto& ws : previous->ListWorkspaces(repo.Key)) {
      next->UpsertWorkspace(ws);
      for (const auto& p : previous->ListProjects(ws.Key)) next->UpsertProject(ws.Key, p);
      for (const auto& ref : previous->ListTaskRefs(ws.Key, "")) next->UpsertTask(ref);
    }
    return true;
  }
  return false;
}

namespace {

base::Status WalkForProjects(const std::string& dir, std::vector<std::string>& out,
                             std::set<std::string>& seen) {
  auto entries = base::fs::ReadDir(dir);
  // Any directory that cannot be read aborts the whole walk with its error.
  if (!entries) return base::Fail(entries.error());
  for (const auto& e : *entries) {
    std::string p = base::path::Join(dir, e.name);
    if (e.is_dir) {
      VANTOR_TRY(WalkForProjects(p, out, seen));
      continue;
    }
    // The project root is the parent of the .vantor directory; `seen` drops a root already found.
    if (e.name == "project.yaml" && base::path::Base(dir) == ".vantor") {
      std::string root = base::path::Dir(dir);
      if (seen.insert(root).second) out.push_back(root);
    }
  }
  return base::Ok();
}

}  // namespace

base::Result<std::vector<std::string>> discoverProjectRoots(const std::string& dir) {
  auto abs = base::path::Abs(dir);
  if (!abs) return base::Fail(abs.error());
  // Lstat does not follow a link, so a root that is itself a link to a directory yields an empty
  // list. Any non-directory also yields an empty list rather than an error.
  auto st = base::fs::Lstat(*abs);
  if (!st) return base::Fail(st.error());
  std::vector<std::string> out;
  std::set<std::string> seen;
  if (!S_ISDIR(st->st_mode)) return out;
  VANTOR_TRY(WalkForProjects(*abs, out, seen));
  return out;
}

namespace {

// At most this many repositories are queried at once (and no more than there are cores): git
// start-up dominates a scan of many worktrees.
constexpr size_t kGitQueriesAtOnce = 4;

// What git says about one repository: its worktrees and, when it has any, its key.
struct RepoGitInfo {
  // worktrees is set for every repository queried. key is set only when git listed at least one
  // worktree.
  std::optional<base::Result<std::vector<gitrepo::Worktree>>> worktrees;
  std::optional<base::Result<std::string>> key;
};

// Asks git about every repository, a few at a time; the results keep the repositories' order and
// nothing is reported here, so the scan's diagnostics come out as if it had asked one by one.
std::vector<RepoGitInfo> queryRepos(const base::Context& ctx,
                                    const std::vector<runnerconfig::RepoRef>& repos) {
  std::vector<RepoGitInfo> out(repos.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    // The shared counter hands each index to exactly one thread, so each slot of `out` is written
    // by one thread only.
    for (size_t i = next++; i < repos.size(); i = next++) {
      out[i].worktrees = gitrepo::ListWorktrees(ctx, repos[i].RootDir);
      const auto& wts = *out[i].worktrees;
      if (wts && !wts->empty()) out[i].key = gitrepo::GitCommonDir(ctx, wts->front().RootDir);
    }
  };
  {
    // The calling thread works too, so only n-1 helpers start, e.g. 10 repos on 8 cores give n=4
    // and 3 helpers. The jthreads join at the end of this block, before `out` is returned.
    std::vector<std::jthread> helpers;
    // hardware_concurrency may report 0, hence the floor of 1.
    size_t cores = std::max(1u, std::thread::hardware_concurrency());
    size_t n = std::min({kGitQueriesAtOnce, cores, repos.size()});
    for (size_t i = 1; i < n; ++i) helpers.emplace_back(work);
    work();
  }
  return out;
}

}  // namespace

base::Result<ScanResult> scanAll(const base::Context& ctx, const catalog::Catalog* previous,
                                 const std::string& runner_config,
                                 const std::vector<std::string>& project_dirs,
                                 const std::string& projects_root) {
  ScanResult r;
  std::map<std::string, std::string> name_by_root;
  std::vector<runnerconfig::RepoRef> repos;
  std::vector<std::string> project_roots;

  if (!runner_config.empty()) {
    auto cfg = runnerconfig::Load(runner_config);
    if (!cfg) return base::Fail(cfg.error());
    r.RunnerConfigPaths.insert(base::path::Clean(AbsOrSelf(runner_config)));
    r.TrustedDirs = cfg->TrustedDirs;
    // When the config lists repos, its project entries are ignored.
    if (!cfg->Repos.empty()) {
      for (const auto& repo : cfg->Repos) {
        if (repo.IsEnabled()) repos.push_back(repo);
      }
    } else {
      for (const auto& p : cfg->Projects) {
        if (!p.IsEnabled()) continue;
        project_roots.push_back(p.RootDir);
        // Keyed by the root as written; the lookup below uses the listed string, so a command-line
        // directory spelled the same way also gets this name.
        name_by_root[p.RootDir] = p.Name;
      }
    }
  }
  for (const auto& d : project_dirs) project_roots.push_back(d);
  if (!projects_root.empty()) {
    auto found = discoverProjectRoots(projects_root);
    if (!found) return base::Fail(found.error());
    project_roots.insert(project_roots.end(), found->begin(), found->end());
  }

  std::vector<RepoGitInfo> git = queryRepos(ctx, repos);
  for (size_t i = 0; i < repos.size(); ++i) {
    const auto& repo = repos[i];
    const auto& worktrees = *git[i].worktrees;
    // On a git failure, the repo's entries from the previous catalog are carried over, so its
    // workspaces stay listed; its tasks are not added to r.Tasks.
    if (!worktrees) {
      base::Diag("git worktrees:", repo.RootDir, worktrees.error().Message());
      copyRepoFromCatalog(previous, r.Catalog.get(), repo.RootDir);
      continue;
    }
    // A repository with no worktrees contributes nothing.
    if (worktrees->empty()) continue;
    const auto& repo_key = *git[i].key;
    if (!repo_key) {
      base::Diag("git repoKey:", repo.RootDir, repo_key.error().Message());
      copyRepoFromCatalog(previous, r.Catalog.get(), repo.RootDir);
      continue;
    }
    // The workspace count starts at 0 and is filled in by the loop at the end.
    r.Catalog->UpsertRepo({*repo_key, repo.Name, repo.RootDir, 0});
    for (const auto& wt : *worktrees) {
      catalog::WorkspaceSummary ws;
      ws.Key = workspaceid::Derive(*repo_key, wt.RootDir);
      ws.RepoKey = *repo_key;
      ws.RootDir = wt.RootDir;
      ws.Head = wt.Head;
      ws.Branch = wt.Branch;
      ws.Detached = wt.Detached;
      applyDiscovered(r, ws, discoverWorkspace(ws.Key, ws.RepoKey, wt.RootDir, "", r.TrustedDirs));
      r.Catalog->UpsertWorkspace(ws);
    }
  }

  for (const auto& listed : project_roots) {
    std::string root = base::path::Clean(AbsOrSelf(listed));
    catalog::WorkspaceSummary ws;
    // A plain directory becomes a repo of its own with the key "dir:" plus its absolute root, e.g.
    // "dir:/srv/app".
    ws.RepoKey = "dir:" + root;
    ws.Key = workspaceid::Derive(ws.RepoKey, root);
    ws.RootDir = root;
    r.Catalog->UpsertRepo({ws.RepoKey, base::path::Base(root), root, 0});
    auto it = name_by_root.find(listed);
    std::string override_name = it == name_by_root.end() ? "" : it->second;
    applyDiscovered(r, ws,
                    discoverWorkspace(ws.Key, ws.RepoKey, root, override_name, r.TrustedDirs));
    r.Catalog->UpsertWorkspace(ws);
  }

  // Counted after every workspace is filed; each repo is copied, updated and upserted back.
  for (auto repo : r.Catalog->ListRepos()) {
    repo.WorkspacesCount = static_cast<int>(r.Catalog->ListWorkspaces(repo.Key).size());
    r.Catalog->UpsertRepo(repo);
  }
  return r;
}

}  // namespace vantor::scanning
