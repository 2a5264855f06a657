/*
 * Builds a ScanResult from the host's project and workspace lists in place of scanning configured
 * sources. Each host project with an id and a root becomes a repo keyed "velmora:<id>" plus a
 * project-root workspace. Each non-archived workspace goes under its project's repo, or under a
 * repo keyed by its own root when it has no project id. A final pass counts each repo's workspaces
 * that carry a task id.
 */
#include "scanning/host_catalog.h"

#include <map>

#include "base/paths.h"
#include "base/strings.h"
#include "workspaceid/workspaceid.h"

// Host mode: the host's projects and workspaces stand in for the configured sources.
namespace vantor::scanning {
namespace {

std::string AbsClean(const std::string& p) {
  std::string t(base::TrimSpace(p));
  auto abs = base::path::Abs(t);
  return base::path::Clean(abs ? *abs : t);
}

bool Blank(const std::string& s) { return base::TrimSpace(s).empty(); }

}  // namespace

ScanResult scanVelmoraCatalog(const catalog::Catalog* /*previous*/,
                              const velmorahost::Catalog& host) {
  ScanResult r;
  std::map<std::string, const velmorahost::ProjectRef*> projects;
  for (const auto& p : host.Projects) {
    if (Blank(p.VelmoraProjectID)) continue;
    // Projects are recorded even without a root, so their workspaces still get the project's key
    // and name; the map uses the id as written, and workspaces look it up by their own id as
    // written.
    projects[p.VelmoraProjectID] = &p;
    if (Blank(p.RepoRoot)) continue;
    std::string root = AbsClean(p.RepoRoot);
    std::string repo_key = "velmora:" + std::string(base::TrimSpace(p.VelmoraProjectID));
    std::string name(base::TrimSpace(p.Name));
    if (name.empty()) name = base::path::Base(root);
    r.Catalog->UpsertRepo({repo_key, name, root, 0});
    catalog::WorkspaceSummary ws;
    // The ":project-root" suffix keeps this key apart from an ordinary workspace at the same root,
    // so a project root also listed as a workspace yields two workspaces.
    ws.Key = workspaceid::Derive(repo_key + ":project-root", root);
    ws.RepoKey = repo_key;
    ws.RootDir = root;
    ws.Label = "项目根目录";
    applyDiscovered(r, ws, discoverWorkspace(ws.Key, repo_key, root, ""));
    r.Catalog->UpsertWorkspace(ws);
  }
  for (const auto& w : host.Workspaces) {
    if (w.Archived || Blank(w.RootDir)) continue;
    auto it = projects.find(w.VelmoraProjectID);
    const velmorahost::ProjectRef* p = it == projects.end() ? nullptr : it->second;
    std::string ws_root = AbsClean(w.RootDir);
    std::string repo_root = (p && !Blank(p->RepoRoot)) ? AbsClean(p->RepoRoot) : ws_root;
    std::string pid(base::TrimSpace(w.VelmoraProjectID));
    // e.g. a workspace with a blank project id at /x/loose goes to repo "velmora:root:/x/loose".
    std::string repo_key = pid.empty() ? "velmora:root:" + repo_root : "velmora:" + pid;
    std::string name = p ? std::string(base::TrimSpace(p->Name)) : "";
    if (name.empty()) name = base::path::Base(repo_root);
    r.Catalog->UpsertRepo({repo_key, name, repo_root, 0});
    catalog::WorkspaceSummary ws;
    ws.Key = workspaceid::Derive(repo_key, ws_root);
    ws.RepoKey = repo_key;
    ws.RootDir = ws_root;
    ws.Branch = w.Branch;
    ws.Label = w.Label;
    ws.VelmoraTaskID = w.VelmoraTaskID;
    applyDiscovered(r, ws, discoverWorkspace(ws.Key, repo_key, ws_root, ""));
    r.Catalog->UpsertWorkspace(ws);
  }
  for (auto repo : r.Catalog->ListRepos()) {
    int count = 0;
    // Project-root workspaces carry no task id, so they never count.
    for (const auto& ws : r.Catalog->ListWorkspaces(repo.Key)) count += !Blank(ws.VelmoraTaskID);
    repo.WorkspacesCount = count;
    r.Catalog->UpsertRepo(repo);
  }
  return r;
}

}  // namespace vantor::scanning
