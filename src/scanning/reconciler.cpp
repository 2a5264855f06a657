/*
 * Keeps the live catalog, the task manager and the hub in step with what a scan finds. Scan either
 * asks the host for its catalog or scans the configured sources. applyAll replaces everything from
 * a full result, while applyRepo and applyWorkspace rescan one repo or workspace outside the lock
 * and merge the result in. Every apply runs under reload_mu_, and the config path sets, trusted
 * dirs and definition dirs are swapped under config_mu_, so readers need only a shared lock. The
 * public reconcile and refresh calls notify the listener after each apply.
 */
#include "scanning/reconciler.h"

#include <set>

#include "base/paths.h"
#include "base/strings.h"
#include "gitrepo/gitrepo.h"
#include "scanning/host_catalog.h"
#include "workspaceid/workspaceid.h"

namespace vantor::scanning {
namespace {

// Whether the scan has the task: loaded, or held on its last definition.
bool Listed(const ScanResult& r, const std::string& task_key) {
  // A task the scan holds only as a catalog ref still counts, so a held task is not removed.
  return r.Tasks.count(task_key) > 0 || r.Catalog->GetTaskRef(task_key).second;
}

}  // namespace

Reconciler::Reconciler(Targets targets, Sources sources, velmorahost::Client* host,
                       base::Context shutdown)
    : manager_(targets.manager),
      catalog_(targets.catalog),
      hub_(targets.hub),
      sources_(std::move(sources)),
      host_(host),
      shutdown_(std::move(shutdown)) {}

base::Result<ScanResult> Reconciler::Scan() {
  // With a host client every scan comes from the host, and a failed host call fails the scan.
  if (host_ != nullptr) {
    auto cat = host_->Catalog(shutdown_);
    if (!cat) return base::Fail(cat.error());
    return scanVelmoraCatalog(&catalog_, *cat);
  }
  return scanAll(shutdown_, &catalog_, sources_.RunnerConfig, sources_.ProjectDirs,
                 sources_.ProjectsRoot);
}

std::vector<std::string> Reconciler::ConfigPaths() const {
  std::vector<std::string> paths;
  std::shared_lock lock(config_mu_);
  // The order is project, resource, then runner paths; a path present in more than one set appears
  // once per set.
  for (const auto* set : {&project_config_paths_, &resource_config_paths_, &runner_config_paths_}) {
    paths.insert(paths.end(), (*set)->begin(), (*set)->end());
  }
  return paths;
}

std::vector<std::string> Reconciler::DefinitionDirs() const {
  std::shared_lock lock(config_mu_);
  std::vector<std::string> out;
  for (const auto& [dir, ws] : *definition_dirs_) out.push_back(dir);
  return out;
}

std::optional<std::string> Reconciler::DefinitionWorkspace(const std::string& dir) const {
  std::shared_lock lock(config_mu_);
  if (auto it = definition_dirs_->find(dir); it != definition_dirs_->end()) return it->second;
  return std::nullopt;
}

void Reconciler::replaceDefinitionDirsLocked(const std::set<std::string>& keys,
                                             const std::map<std::string, std::string>& dirs) {
  std::unique_lock lock(config_mu_);
  // Workspaces in keys lose all their dirs first; std::map::insert then skips any dir still mapped
  // to some other workspace, so that dir keeps its old owner.
  auto next = std::make_shared<std::map<std::string, std::string>>(*definition_dirs_);
  std::erase_if(*next, [&](const auto& kv) { return keys.count(kv.second) > 0; });
  next->insert(dirs.begin(), dirs.end());
  definition_dirs_ = std::move(next);
}

std::vector<std::string> Reconciler::trustedDirs() const {
  std::shared_lock lock(config_mu_);
  return trusted_dirs_;
}

bool Reconciler::IsConfigPath(const std::string& p) const {
  std::shared_lock lock(config_mu_);
  return project_config_paths_->count(p) > 0 || resource_config_paths_->count(p) > 0 ||
         runner_config_paths_->count(p) > 0;
}

base::Status Reconciler::upsertTasksLocked(const std::map<std::string, DesiredTask>& tasks) {
  for (const auto& [key, dt] : tasks) {
    auto created = manager_.UpsertTaskWithDefaults(dt.Key, dt.Project, &dt.Task, dt.Defaults);
    if (!created) return base::Fail(created.error());
    // Only a newly created task tries to adopt state from its latest logs. The first failure stops
    // the loop, leaving earlier tasks already upserted.
    if (*created) manager_.TryAdoptFromLatestLogs(dt.Key);
  }
  return base::Ok();
}

// Paths are only added here: stale ones stay until applyAll replaces the sets, and runner config
// paths are left unchanged.
void Reconciler::addPathsLocked(const PathSet& project, const PathSet& resource) {
  if (project.empty() && resource.empty()) return;
  std::unique_lock lock(config_mu_);
  if (!project.empty()) {
    auto next = std::make_shared<PathSet>(*project_config_paths_);
    next->insert(project.begin(), project.end());
    project_config_paths_ = std::move(next);
  }
  if (!resource.empty()) {
    auto next = std::make_shared<PathSet>(*resource_config_paths_);
    next->insert(resource.begin(), resource.end());
    resource_config_paths_ = std::move(next);
  }
}

base::Status Reconciler::announce(base::Status st) {
  // Fires even when st is a failure, since a failed apply may already have removed tasks.
  if (listener_ != nullptr) listener_->CatalogChanged();
  return st;
}

base::Status Reconciler::reconcileAll(ScanResult* r) { return announce(applyAll(r)); }

base::Status Reconciler::refreshRepo(const std::string& repo_key) {
  return announce(applyRepo(repo_key));
}

base::Status Reconciler::refreshWorkspace(const std::string& workspace_key) {
  return announce(applyWorkspace(workspace_key));
}

void Reconciler::keepHeldLocked(ScanResult& r, const std::vector<catalog::TaskRef>& previous) {
  // The lookup gives HeldTaskRefs the source path of the manager's current copy, or an empty
  // string when the manager has no snapshot.
  auto held = HeldTaskRefs(r, previous, [&](const std::string& key) {
    auto s = manager_.SnapshotTask(key);
    return s ? s->SourcePath : std::string();
  });
  KeepHeldTasks(r, catalog_, held);
}

base::Status Reconciler::applyAll(ScanResult* r) {
  if (r == nullptr) return base::Fail("scan result missing");
  std::lock_guard reload(reload_mu_);
  // Held tasks are merged into the result first, so their refs are in keep and they survive the
  // removal below.
  keepHeldLocked(*r, catalog_.ListTaskRefs("", ""));
  ReportNewProblems(catalog_.ListWorkspaces(""), r->Catalog->ListWorkspaces(""));

  std::set<std::string> keep;
  for (const auto& ref : r->Catalog->ListTaskRefs("", "")) keep.insert(ref.TaskKey);
  for (const auto& name : manager_.TaskNames()) {
    // Removal errors are ignored; tasks missing from the new scan are dropped before the new set
    // is upserted.
    if (!keep.count(name)) (void)manager_.RemoveTask(shutdown_, name);
  }
  VANTOR_TRY(upsertTasksLocked(r->Tasks));

  // All repos go in before any workspace, and each workspace's projects and task refs follow it.
  catalog_.Reset();
  const auto repos = r->Catalog->ListRepos();
  for (const auto& repo : repos) catalog_.UpsertRepo(repo);
  for (const auto& repo : repos) {
    for (const auto& ws : r->Catalog->ListWorkspaces(repo.Key)) {
      catalog_.UpsertWorkspace(ws);
      for (const auto& p : r->Catalog->ListProjects(ws.Key)) catalog_.UpsertProject(ws.Key, p);
      for (const auto& ref : r->Catalog->ListTaskRefs(ws.Key, "")) catalog_.UpsertTask(ref);
    }
  }

  hub_.Reset();
  for (const auto& w : r->WorkspaceResources) {
    hub_.UpsertWorkspace(w.WorkspaceKey, w.RepoKey, w.RootDir, w.Loaded);
  }

  // Taken while reload_mu_ is still held, so the lock order is reload_mu_ then config_mu_.
  std::unique_lock config(config_mu_);
  project_config_paths_ = std::make_shared<PathSet>(r->ProjectConfigPaths);
  resource_config_paths_ = std::make_shared<PathSet>(r->ResourceConfigPaths);
  runner_config_paths_ = std::make_shared<PathSet>(r->RunnerConfigPaths);
  trusted_dirs_ = r->TrustedDirs;
  definition_dirs_ = std::make_shared<std::map<std::string, std::string>>(r->DefinitionDirs);
  return base::Ok();
}

base::Status Reconciler::reloadAll() {
  auto r = Scan();
  if (!r) return base::Fail(r.error());
  return reconcileAll(&*r);
}

base::Result<ScanResult> Reconciler::scanRepo(const std::string& key,
                                              const catalog::RepoSummary& repo) {
  ScanResult priv;
  // A "dir:" key names a plain directory: "dir:/a/b/" gives root "/a/b" and exactly one workspace,
  // so the repo's count ends as 1.
  if (key.rfind("dir:", 0) == 0) {
    std::string root = base::path::Clean(key.substr(4));
    catalog::WorkspaceSummary ws;
    ws.Key = workspaceid::Derive(key, root);
    ws.RepoKey = key;
    ws.RootDir = root;
    priv.Catalog->UpsertRepo({key, repo.Name, repo.RootDir, 0});
    applyDiscovered(priv, ws, discoverWorkspace(ws.Key, key, root, "", trustedDirs()));
    // Only key, repo key, root, HasRunner and Problems are kept from the discovered summary.
    catalog::WorkspaceSummary plain;
    plain.Key = ws.Key;
    plain.RepoKey = ws.RepoKey;
    plain.RootDir = ws.RootDir;
    plain.HasRunner = ws.HasRunner;
    plain.Problems = ws.Problems;
    priv.Catalog->UpsertWorkspace(plain);
    priv.Catalog->UpsertRepo({key, repo.Name, repo.RootDir, 1});
  } else {
    auto worktrees = gitrepo::ListWorktrees(shutdown_, repo.RootDir);
    // A failed worktree listing fails the whole repo scan before anything live is changed.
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
      applyDiscovered(priv, ws, discoverWorkspace(ws.Key, key, wt.RootDir, "", trustedDirs()));
      priv.Catalog->UpsertWorkspace(ws);
    }
    // The count is rewritten once all worktrees are in, from the workspaces now listed under the
    // key.
    priv.Catalog->UpsertRepo(
        {key, repo.Name, repo.RootDir, static_cast<int>(priv.Catalog->ListWorkspaces(key).size())});
  }
  return priv;
}

base::Status Reconciler::applyRepo(const std::string& repo_key) {
  // In host mode a partial refresh becomes a full reload.
  if (host_ != nullptr) return reloadAll();
  const std::string key(base::TrimSpace(repo_key));
  if (key.empty()) return base::Fail("repoKey missing");
  catalog::RepoSummary repo;
  bool found = false;
  for (const auto& rs : catalog_.ListRepos()) {
    if (rs.Key == key) {
      repo = rs;
      found = true;
      break;
    }
  }
  if (!found || repo.RootDir.empty()) return base::Fail("repo not found");

  // Scanning happens before reload_mu_ is taken, so slow disk and git work does not block other
  // applies.
  auto scanned = scanRepo(key, repo);
  if (!scanned) return base::Fail(scanned.error());
  ScanResult& priv = *scanned;

  std::lock_guard reload(reload_mu_);
  keepHeldLocked(priv, catalog_.ListTaskRefs("", ""));
  ReportNewProblems(catalog_.ListWorkspaces(key), priv.Catalog->ListWorkspaces(key));
  for (const auto& ref : catalog_.ListTaskRefs("", "")) {
    // Only this repo's refs are considered; tasks the new scan still lists are kept.
    if (ref.RepoKey != key || Listed(priv, ref.TaskKey)) continue;
    (void)manager_.RemoveTask(shutdown_, ref.TaskKey);
    catalog_.DeleteTask(ref.TaskKey);
  }
  VANTOR_TRY(upsertTasksLocked(priv.Tasks));
  std::set<std::string> refreshed;
  // Both old and new workspace keys are collected, so definition dirs of vanished workspaces are
  // dropped too.
  for (const auto& ws : catalog_.ListWorkspaces(key)) refreshed.insert(ws.Key);
  for (const auto& ws : priv.Catalog->ListWorkspaces(key)) refreshed.insert(ws.Key);
  replaceDefinitionDirsLocked(refreshed, priv.DefinitionDirs);
  for (const auto& ws : catalog_.ListWorkspaces(key)) {
    if (!priv.Catalog->GetWorkspace(ws.Key).second) {
      catalog_.DeleteWorkspace(ws.Key);
      hub_.DeleteWorkspace(ws.Key);
    }
  }
  for (const auto& rs : priv.Catalog->ListRepos()) catalog_.UpsertRepo(rs);
  for (const auto& ws : priv.Catalog->ListWorkspaces(key)) {
    catalog_.UpsertWorkspace(ws);
    // Content is cleared and refilled, so projects and task refs that disappeared from the
    // workspace go away.
    catalog_.ClearWorkspaceContent(ws.Key);
    for (const auto& p : priv.Catalog->ListProjects(ws.Key)) catalog_.UpsertProject(ws.Key, p);
    for (const auto& ref : priv.Catalog->ListTaskRefs(ws.Key, "")) catalog_.UpsertTask(ref);
  }
  for (const auto& w : priv.WorkspaceResources) {
    hub_.UpsertWorkspace(w.WorkspaceKey, w.RepoKey, w.RootDir, w.Loaded);
  }
  addPathsLocked(priv.ProjectConfigPaths, priv.ResourceConfigPaths);
  return base::Ok();
}

ScanResult Reconciler::scanWorkspace(catalog::WorkspaceSummary& ws) {
  if (ws.RepoKey.rfind("dir:", 0) != 0) {
    if (auto worktrees = gitrepo::ListWorktrees(shutdown_, ws.RootDir); worktrees) {
      // Roots are compared cleaned, so a trailing slash still matches; if the listing fails or
      // nothing matches, the stored head and branch stay.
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
  // Reset before discovery, so a workspace whose runner file has gone reads false afterwards.
  ws.HasRunner = false;
  applyDiscovered(priv, ws, discoverWorkspace(ws.Key, ws.RepoKey, ws.RootDir, "", trustedDirs()));
  priv.Catalog->UpsertWorkspace(ws);
  return priv;
}

base::Status Reconciler::applyWorkspace(const std::string& workspace_key) {
  if (host_ != nullptr) return reloadAll();
  const std::string key(base::TrimSpace(workspace_key));
  if (key.empty()) return base::Fail("workspaceKey missing");
  // ws is a copy; scanWorkspace updates it, and it is written back only under reload_mu_.
  auto [ws, found] = catalog_.GetWorkspace(key);
  if (!found) return base::Fail("workspace not found");

  ScanResult priv = scanWorkspace(ws);

  std::lock_guard reload(reload_mu_);
  // Only this workspace's refs are passed, so held tasks elsewhere are untouched.
  keepHeldLocked(priv, catalog_.ListTaskRefs(key, ""));
  {
    // The before state is read again under the lock, because another apply may have changed it
    // after the copy was taken.
    auto [before, had] = catalog_.GetWorkspace(key);
    ReportNewProblems(had ? std::vector{before} : std::vector<catalog::WorkspaceSummary>{}, {ws});
  }
  for (const auto& ref : catalog_.ListTaskRefs(key, "")) {
    if (Listed(priv, ref.TaskKey)) continue;
    (void)manager_.RemoveTask(shutdown_, ref.TaskKey);
    catalog_.DeleteTask(ref.TaskKey);
  }
  VANTOR_TRY(upsertTasksLocked(priv.Tasks));
  catalog_.UpsertWorkspace(ws);
  catalog_.ClearWorkspaceContent(key);
  for (const auto& p : priv.Catalog->ListProjects(key)) catalog_.UpsertProject(key, p);
  for (const auto& ref : priv.Catalog->ListTaskRefs(key, "")) catalog_.UpsertTask(ref);
  if (!priv.WorkspaceResources.empty()) {
    // Only the last resource entry's Loaded is used; the key and root come from ws.
    const auto& w = priv.WorkspaceResources.back();
    hub_.UpsertWorkspace(key, ws.RepoKey, ws.RootDir, w.Loaded);
  }
  replaceDefinitionDirsLocked({key}, priv.DefinitionDirs);
  addPathsLocked(priv.ProjectConfigPaths, priv.ResourceConfigPaths);
  return base::Ok();
}

}  // namespace vantor::scanning
