/*
 * Brings the daemon's shared state in line with scans: the task manager, the catalog, the resource
 * hub and the config path sets in Shared. Scans run without reloadMu: a full scan in reloadAll, or
 * a private scan of one repo or workspace in the refresh paths. Applies then hold reloadMu while
 * changing live state. announce follows after the lock is released and calls catalogApplied
 * whether or not the apply succeeded. In velmora mode every refresh becomes a full reload from the
 * host catalog.
 */
#include "app/reconcile.h"

#include <set>

#include "app/velmora.h"
#include "base/paths.h"
#include "base/strings.h"
#include "gitrepo/gitrepo.h"
#include "workspaceid/workspaceid.h"

namespace vantor::app {

base::Result<ScanResult> Reconciler::Scan() {
  if (s_.velmora()) {
    if (!s_.host) return base::Fail("velmora host client missing");
    auto cat = s_.host->Catalog(s_.shutdown);
    if (!cat) return base::Fail(cat.error());
    return scanVelmoraCatalog(&s_.catalog, *cat);
  }
  return scanAll(s_.shutdown, &s_.catalog, s_.sources.RunnerConfig, s_.sources.ProjectDirs,
                 s_.sources.ProjectsRoot);
}

base::Status Reconciler::upsertTasksLocked(const std::map<std::string, DesiredTask>& tasks) {
  for (const auto& [key, dt] : tasks) {
    // The map key is unused, and each task is upserted under its own Key. A task that did not
    // exist before may adopt a process from its latest logs. The first failure returns, and later
    // tasks are not upserted.
    auto created = s_.manager.UpsertTaskWithDefaults(dt.Key, dt.Project, &dt.Task, dt.Defaults);
    if (!created) return base::Fail(created.error());
    if (*created) s_.manager.TryAdoptFromLatestLogs(dt.Key);
  }
  return base::Ok();
}

void Reconciler::addPathsLocked(const PathSet& project, const PathSet& resource) {
  // Empty inputs return before configMu is taken. Otherwise each set is copied, extended and
  // swapped under the lock, so a reader holding the old shared_ptr keeps an unchanged snapshot.
  // Paths are only added here.
  if (project.empty() && resource.empty()) return;
  std::unique_lock lock(s_.configMu);
  if (!project.empty()) {
    auto next = std::make_shared<PathSet>(*s_.projectConfigPaths);
    next->insert(project.begin(), project.end());
    s_.projectConfigPaths = std::move(next);
  }
  if (!resource.empty()) {
    auto next = std::make_shared<PathSet>(*s_.resourceConfigPaths);
    next->insert(resource.begin(), resource.end());
    s_.resourceConfigPaths = std::move(next);
  }
}

base::Status Reconciler::announce(base::Status st) {
  // The callback runs whenever it is set, even after a failed apply. The status passes through
  // unchanged.
  if (s_.catalogApplied) s_.catalogApplied();
  return st;
}

base::Status Reconciler::reconcileAll(ScanResult* r) { return announce(applyAll(r)); }

base::Status Reconciler::refreshRepo(const std::string& repo_key) {
  return announce(applyRepo(repo_key));
}

base::Status Reconciler::refreshWorkspace(const std::string& workspace_key) {
  return announce(applyWorkspace(workspace_key));
}

base::Status Reconciler::applyAll(ScanResult* r) {
  if (r == nullptr) return base::Fail("scan result missing");
  std::lock_guard reload(s_.reloadMu);

  std::set<std::string> keep;
  // Manager tasks missing from the scan's catalog are removed first, and their errors are ignored.
  // A failed upsert then returns before catalog, hub and paths are touched.
  for (const auto& ref : r->Catalog->ListTaskRefs("", "")) keep.insert(ref.TaskKey);
  for (const auto& name : s_.manager.TaskNames()) {
    if (!keep.count(name)) (void)s_.manager.RemoveTask(s_.shutdown, name);
  }
  VANTOR_TRY(upsertTasksLocked(r->Tasks));

  // The catalog is rebuilt from empty: repos first, then each repo's workspaces with their
  // projects and task refs.
  s_.catalog.Reset();
  const auto repos = r->Catalog->ListRepos();
  for (const auto& repo : repos) s_.catalog.UpsertRepo(repo);
  for (const auto& repo : repos) {
    for (const auto& ws : r->Catalog->ListWorkspaces(repo.Key)) {
      s_.catalog.UpsertWorkspace(ws);
      for (const auto& p : r->Catalog->ListProjects(ws.Key)) s_.catalog.UpsertProject(ws.Key, p);
      for (const auto& ref : r->Catalog->ListTaskRefs(ws.Key, "")) s_.catalog.UpsertTask(ref);
    }
  }

  s_.hub.Reset();
  for (const auto& w : r->WorkspaceResources) {
    s_.hub.UpsertWorkspace(w.WorkspaceKey, w.RepoKey, w.RootDir, w.Loaded);
  }

  // configMu is taken while reloadMu is still held. Runner config paths are replaced only here,
  // not by repo or workspace refreshes.
  std::unique_lock config(s_.configMu);
  s_.projectConfigPaths = std::make_shared<PathSet>(r->ProjectConfigPaths);
  s_.resourceConfigPaths = std::make_shared<PathSet>(r->ResourceConfigPaths);
  s_.runnerConfigPaths = std::make_shared<PathSet>(r->RunnerConfigPaths);
  return base::Ok();
}

base::Status Reconciler::reloadAll() {
  auto r = Scan();
  if (!r) return base::Fail(r.error());
  return reconcileAll(&*r);
}

base::Status Reconciler::applyRepo(const std::string& repo_key) {
  if (s_.velmora()) return reloadAll();
  const std::string key(base::TrimSpace(repo_key));
  if (key.empty()) return base::Fail("repoKey missing");
  catalog::RepoSummary repo;
  bool found = false;
  for (const auto& rs : s_.catalog.ListRepos()) {
    if (rs.Key == key) {
      repo = rs;
      found = true;
      break;
    }
  }
  if (!found || repo.RootDir.empty()) return base::Fail("repo not found");

  ScanResult priv;
  // A "dir:" key names a plain directory whose root is the rest of the key, with exactly one
  // workspace. The repo is stored with count 0 before discovery and 1 after.
  if (key.rfind("dir:", 0) == 0) {
    std::string root = base::path::Clean(key.substr(4));
    catalog::WorkspaceSummary ws;
    ws.Key = workspaceid::Derive(key, root);
    ws.RepoKey = key;
    ws.RootDir = root;
    priv.Catalog->UpsertRepo({key, repo.Name, repo.RootDir, 0});
    applyDiscovered(priv, ws, discoverWorkspace(ws.Key, key, root, ""));
    // Only these five fields of ws go into the stored workspace.
    catalog::WorkspaceSummary plain;
    plain.Key = ws.Key;
    plain.RepoKey = ws.RepoKey;
    plain.RootDir = ws.RootDir;
    plain.HasRunner = ws.HasRunner;
    plain.Problems = ws.Problems;
    priv.Catalog->UpsertWorkspace(plain);
    priv.Catalog->UpsertRepo({key, repo.Name, repo.RootDir, 1});
  } else {
    // A failed worktree listing ends the refresh before reloadMu is taken. Each worktree becomes
    // one workspace, and the repo's count is then set to the number stored.
    auto worktrees = gitrepo::ListWorktrees(s_.shutdown, repo.RootDir);
    if (!worktrees) return base::Fail(worktrees.error());
    priv.Catalog->UpsertRepo({key, repo.Name, repo.RootDir, 0});
    for (const auto& wt : *worktrees) {
      catalog::WorkspaceSummary ws;
      ws.Key = workspaceid::Derive(key, wt.RootDir);
      ws.RepoKey = key;
      ws.RootDir = wt.RootDir;
      ws.Head = wt.Head;
      ws.Branch = wt.Branch;
      ws.Detached = wt.Detached;
      applyDiscovered(priv, ws, discoverWorkspace(ws.Key, key, wt.RootDir, ""));
      priv.Catalog->UpsertWorkspace(ws);
    }
    priv.Catalog->UpsertRepo(
        {key, repo.Name, repo.RootDir, static_cast<int>(priv.Catalog->ListWorkspaces(key).size())});
  }

  // Everything above ran without reloadMu. From here the live state changes: stale tasks of this
  // repo are removed, tasks are upserted, vanished workspaces are dropped from catalog and hub,
  // and the rest is replaced.
  std::lock_guard reload(s_.reloadMu);
  for (const auto& ref : s_.catalog.ListTaskRefs("", "")) {
    if (ref.RepoKey != key || priv.Tasks.count(ref.TaskKey)) continue;
    (void)s_.manager.RemoveTask(s_.shutdown, ref.TaskKey);
    s_.catalog.DeleteTask(ref.TaskKey);
  }
  VANTOR_TRY(upsertTasksLocked(priv.Tasks));
  for (const auto& ws : s_.catalog.ListWorkspaces(key)) {
    if (!priv.Catalog->GetWorkspace(ws.Key).second) {
      s_.catalog.DeleteWorkspace(ws.Key);
      s_.hub.DeleteWorkspace(ws.Key);
    }
  }
  for (const auto& rs : priv.Catalog->ListRepos()) s_.catalog.UpsertRepo(rs);
  for (const auto& ws : priv.Catalog->ListWorkspaces(key)) {
    s_.catalog.UpsertWorkspace(ws);
    s_.catalog.ClearWorkspaceContent(ws.Key);
    for (const auto& p : priv.Catalog->ListProjects(ws.Key)) s_.catalog.UpsertProject(ws.Key, p);
    for (const auto& ref : priv.Catalog->ListTaskRefs(ws.Key, "")) s_.catalog.UpsertTask(ref);
  }
  for (const auto& w : priv.WorkspaceResources) {
    s_.hub.UpsertWorkspace(w.WorkspaceKey, w.RepoKey, w.RootDir, w.Loaded);
  }
  addPathsLocked(priv.ProjectConfigPaths, priv.ResourceConfigPaths);
  return base::Ok();
}

base::Status Reconciler::applyWorkspace(const std::string& workspace_key) {
  if (s_.velmora()) return reloadAll();
  const std::string key(base::TrimSpace(workspace_key));
  if (key.empty()) return base::Fail("workspaceKey missing");
  auto [ws, found] = s_.catalog.GetWorkspace(key);
  if (!found) return base::Fail("workspace not found");

  if (ws.RepoKey.rfind("dir:", 0) != 0) {
    // For non-"dir:" repos, head, branch and detached state come from the worktree whose cleaned
    // root matches. If the listing fails or nothing matches, the old values stay.
    if (auto worktrees = gitrepo::ListWorktrees(s_.shutdown, ws.RootDir); worktrees) {
      const std::string want = base::path::Clean(ws.RootDir);
      for (const auto& wt : *worktrees) {
        if (base::path::Clean(wt.RootDir) != want) continue;
        ws.Head = wt.Head;
        ws.Branch = wt.Branch;
        ws.Detached = wt.Detached;
        break;
      }
    }
  }

  ScanResult priv;
  priv.Catalog->UpsertWorkspace(ws);
  // HasRunner is reset after the first upsert, so a previous true does not carry into the
  // rediscovered workspace.
  ws.HasRunner = false;
  applyDiscovered(priv, ws, discoverWorkspace(key, ws.RepoKey, ws.RootDir, ""));
  priv.Catalog->UpsertWorkspace(ws);

  std::lock_guard reload(s_.reloadMu);
  // Only task refs of this workspace are compared with the private scan. Stale ones are removed
  // from both the manager and the catalog.
  for (const auto& ref : s_.catalog.ListTaskRefs(key, "")) {
    if (priv.Tasks.count(ref.TaskKey)) continue;
    (void)s_.manager.RemoveTask(s_.shutdown, ref.TaskKey);
    s_.catalog.DeleteTask(ref.TaskKey);
  }
  VANTOR_TRY(upsertTasksLocked(priv.Tasks));
  s_.catalog.UpsertWorkspace(ws);
  s_.catalog.ClearWorkspaceContent(key);
  for (const auto& p : priv.Catalog->ListProjects(key)) s_.catalog.UpsertProject(key, p);
  for (const auto& ref : priv.Catalog->ListTaskRefs(key, "")) s_.catalog.UpsertTask(ref);
  // Only the last resource entry is used, with key, repo and root taken from ws. With no entry,
  // the hub keeps its earlier data for this workspace.
  if (!priv.WorkspaceResources.empty()) {
    const auto& w = priv.WorkspaceResources.back();
    s_.hub.UpsertWorkspace(key, ws.RepoKey, ws.RootDir, w.Loaded);
  }
  addPathsLocked(priv.ProjectConfigPaths, priv.ResourceConfigPaths);
  return base::Ok();
}

}  // namespace vantor::app
