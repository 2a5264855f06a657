/*
 * Keeps each workspace's loaded resource documents under a shared mutex and resolves them afresh
 * on every query. UpsertWorkspace builds a complete entry, with hosts indexed by id, before
 * swapping it in under the write lock. List and Get take the read lock and pass each candidate to
 * resolve. resolve copies the document's fields, builds declared link URLs from the workspace
 * hosts and maps "vantor-task" refs to task keys through the catalog. It then reads each task's
 * state to merge statuses by rank and add probe and port links through one deduplicating LinkSet.
 */
#include "resources/hub.h"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>
#include <utility>

#include "base/json.h"
#include "base/strings.h"

namespace vantor::resources {

namespace {

using base::TrimSpace;

// Only refs of exactly this type are looked up as tasks; refs of any other type are copied through
// with an empty ResolvedKey.
constexpr std::string_view kTaskRefType = "vantor-task";

bool HasPrefix(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool IsWebURL(std::string_view url) {
  return HasPrefix(url, "http://") || HasPrefix(url, "https://");
}

// The status a task gives the resources that refer to it.
std::string taskStatus(const TaskView& t) {
  // The order of the checks decides the result. An error or a non-empty LastError wins even over
  // Running, so "done" with LastError "boom" gives "error". Running then beats any status text, so
  // "starting" and "stopping" count as "running", and "" or unlisted text gives "unknown".
  if (!t.LastError.empty() || t.Status == "error") return "error";
  if (t.Running) return "running";
  if (t.Status == "done" || t.Status == "stopped") return "stopped";
  return "unknown";
}

// Appends links while dropping those without a URL or with a URL already present.
class LinkSet {
 public:
  // out_ is a reference, so the set must not outlive the vector; seen_ starts empty, so duplicates
  // are caught only among links added through this one instance.
  explicit LinkSet(std::vector<ResolvedLink>& out) : out_(out) {}
  void Add(ResolvedLink l) {
    std::string key(TrimSpace(l.URL));
    if (key.empty() || !seen_.insert(key).second) return;
    out_.push_back(std::move(l));
  }

 private:
  std::vector<ResolvedLink>& out_;
  std::set<std::string> seen_;
};

void addPortLinks(LinkSet& links, const std::vector<TaskView::Process>& procs,
                  std::string_view description, std::string_view source) {
  for (const auto& p : procs) {
    std::string name = TrimSpace(p.Name).empty() ? "port" : p.Name;
    for (int port : p.Ports) {
      std::string ps = std::to_string(port);
      links.Add(ResolvedLink{.Name = name + ":" + ps,
                             .URL = "http://127.0.0.1:" + ps + "/",
                             .Access = "",
                             .Description = std::string(description),
                             .Openable = true,
                             .Source = std::string(source)});
    }
  }
}

}  // namespace

// type and key are always written; provider and resolvedKey are left to base::PutIfSet, which
// omits them when empty, and openable below is written even when false.
base::OJson ToJson(const ResolvedRef& r) {
  base::OJson j = base::OJson::object();
  j["type"] = r.Type;
  base::PutIfSet(j, "provider", r.Provider);
  j["key"] = r.Key;
  base::PutIfSet(j, "resolvedKey", r.ResolvedKey);
  return j;
}

base::OJson ToJson(const ResolvedLink& l) {
  base::OJson j = base::OJson::object();
  base::PutIfSet(j, "name", l.Name);
  j["url"] = l.URL;
  base::PutIfSet(j, "access", l.Access);
  base::PutIfSet(j, "description", l.Description);
  j["openable"] = l.Openable;
  j["source"] = l.Source;
  return j;
}

base::OJson ToJson(const ResolvedResource& r) {
  base::OJson j = base::OJson::object();
  j["id"] = r.ID;
  j["localId"] = r.LocalID;
  j["name"] = r.Name;
  base::PutIfSet(j, "kind", r.Kind);
  base::PutIfSet(j, "projectKey", r.ProjectKey);
  j["workspaceKey"] = r.WorkspaceKey;
  base::PutIfSet(j, "repoKey", r.RepoKey);
  base::PutIfSet(j, "rootDir", r.RootDir);
  base::PutIfSet(j, "description", r.Description);
  base::PutIfSet(j, "aliases", r.Aliases);
  base::PutIfSet(j, "tags", r.Tags);
  base::PutIfSet(j, "owners", r.Owners);
  base::PutIfSet(j, "status", r.Status);
  base::PutIfSet(j, "sourcePath", r.SourcePath);
  // refs and links are left out entirely when there are none, rather than written as empty arrays.
  if (!r.Refs.empty()) {
    base::OJson a = base::OJson::array();
    for (const auto& ref : r.Refs) a.push_back(ToJson(ref));
    j["refs"] = std::move(a);
  }
  if (!r.Links.empty()) {
    base::OJson a = base::OJson::array();
    for (const auto& l : r.Links) a.push_back(ToJson(l));
    j["links"] = std::move(a);
  }
  return j;
}

// resolve only ever raises a status to a higher rank, so "unknown" and unrecognised text, both 0,
// never replace anything.
int statusRank(std::string_view status) {
  if (status == "declared") return 1;
  if (status == "stopped") return 2;
  if (status == "running") return 3;
  if (status == "error") return 4;
  return 0;
}

std::string ResolveLinkURL(const Link& link,
                           const std::map<std::string, Host, std::less<>>& hosts) {
  if (std::string_view url = TrimSpace(link.URL); !url.empty()) return std::string(url);
  std::string host(TrimSpace(link.Host));
  if (host.empty()) {
    if (std::string_view ref = TrimSpace(link.HostRef); !ref.empty()) {
      if (auto it = hosts.find(ref); it != hosts.end()) host = TrimSpace(it->second.Hostname);
    }
  }
  // resolve passes this empty result to LinkSet, which drops it, so an unbuildable declared link
  // disappears.
  if (host.empty()) return "";
  std::string p(TrimSpace(link.Path));
  if (p.empty()) p = "/";
  if (p.front() != '/') p.insert(0, "/");
  std::string proto(TrimSpace(link.Protocol));
  if (proto.empty()) proto = "http";
  if (link.Port >= 1) return proto + "://" + host + ":" + std::to_string(link.Port) + p;
  return proto + "://" + host + p;
}

std::string resolveTaskRef(const catalog::Catalog* catalog, std::string_view workspace_key,
                           std::string_view project_key, std::string_view key) {
  // The trimmed key's colons are counted. Two colons mean a full key, returned without checking
  // that it exists, even when the catalog is null. One colon means "project:task" with both halves
  // trimmed. Any other count is looked up as a task name under project_key, which must be
  // non-empty.
  std::string_view k = TrimSpace(key);
  if (k.empty()) return "";
  size_t colons = std::count(k.begin(), k.end(), ':');
  if (colons == 2) return std::string(k);  // a full task key, taken without a look-up
  if (catalog == nullptr) return "";
  if (colons == 1) {
    size_t at = k.find(':');
    // Only .first of the look-up's result is used; an empty task half, as in "shop:", is still
    // passed to it.
    return catalog
        ->FindTaskKey(workspace_key, TrimSpace(k.substr(0, at)), TrimSpace(k.substr(at + 1)))
        .first;
  }
  if (project_key.empty()) return "";
  return catalog->FindTaskKey(workspace_key, project_key, k).first;
}

bool matchesQuery(const ResolvedResource& r, std::string_view query) {
  std::string q = base::ToLower(TrimSpace(query));
  if (q.empty()) return true;
  auto hit = [&](std::string_view s) { return base::ToLower(s).find(q) != std::string::npos; };
  auto any = [&](const std::vector<std::string>& v) {
    return std::any_of(v.begin(), v.end(), hit);
  };
  if (hit(r.ID) || hit(r.LocalID) || hit(r.Name) || hit(r.Kind) || hit(r.ProjectKey) ||
      hit(r.WorkspaceKey) || hit(r.Description) || any(r.Aliases) || any(r.Tags) || any(r.Owners)) {
    return true;
  }
  for (const auto& ref : r.Refs) {
    if (hit(ref.Type) || hit(ref.Provider) || hit(ref.Key) || hit(ref.ResolvedKey)) return true;
  }
  for (const auto& l : r.Links) {
    if (hit(l.Name) || hit(l.URL) || hit(l.Description) || hit(l.Access) || hit(l.Source)) {
      return true;
    }
  }
  return false;
}

void Hub::Reset() {
  std::map<std::string, WorkspaceResources, std::less<>> empty;
  {
    std::unique_lock lock(mu_);
    workspaces_.swap(empty);
  }
  // The old entries are freed here, outside the lock.
}

void Hub::UpsertWorkspace(std::string_view workspace_key, std::string_view repo_key,
                          std::string_view root_dir, const std::optional<LoadResult>& loaded) {
  // Only this blank check trims; a non-blank key is stored exactly as given.
  if (TrimSpace(workspace_key).empty()) return;
  WorkspaceResources ws;
  ws.WorkspaceKey = workspace_key;
  ws.RepoKey = repo_key;
  ws.RootDir = root_dir;
  // Without loaded the entry has no resources, yet it still replaces whatever the workspace held
  // before.
  if (loaded) {
    ws.Hosts = loaded->Hosts;
    ws.Resources = loaded->Resources;
    ws.ConfigPaths = loaded->ConfigPaths;
  }
  for (const auto& h : ws.Hosts) ws.HostByID.insert_or_assign(h.ID, h);
  std::string key(workspace_key);
  // All copying happens before the lock is taken, so readers wait only for the map update.
  std::unique_lock lock(mu_);
  workspaces_.insert_or_assign(std::move(key), std::move(ws));
}

void Hub::DeleteWorkspace(std::string_view workspace_key) {
  std::unique_lock lock(mu_);
  // An unknown key is a no-op; unlike Reset, the erased entry is destroyed while the lock is held.
  if (auto it = workspaces_.find(workspace_key); it != workspaces_.end()) workspaces_.erase(it);
}

// Runs under the caller's read lock, while ws is still owned by the map. "ws1" and local id "db"
// give the global id "ws1::db". A blank kind becomes "service", and the status starts at
// "unknown", rank 0.
ResolvedResource Hub::resolve(const WorkspaceResources& ws, const Resource& r,
                              const catalog::Catalog* catalog, const TaskStateSource* tasks) {
  ResolvedResource out;
  out.ID = ws.WorkspaceKey + "::" + r.ID;
  out.LocalID = r.ID;
  out.Name = r.Name;
  std::string_view kind = TrimSpace(r.Kind);
  out.Kind = kind.empty() ? "service" : std::string(kind);
  out.ProjectKey = r.ProjectKey;
  out.WorkspaceKey = ws.WorkspaceKey;
  out.RepoKey = ws.RepoKey;
  out.RootDir = ws.RootDir;
  out.Description = r.Description;
  out.Aliases = r.Aliases;
  out.Tags = r.Tags;
  out.Owners = r.Owners;
  out.Status = "unknown";
  out.SourcePath = r.SourcePath;

  // Declared links go through the set first, so a probe or port link with a declared link's URL is
  // dropped.
  LinkSet links(out.Links);
  for (const auto& l : r.Links) {
    std::string url = ResolveLinkURL(l, ws.HostByID);
    // An explicit Openable wins; otherwise only http and https URLs are openable.
    bool openable = l.Openable.value_or(IsWebURL(url));
    links.Add(ResolvedLink{.Name = l.Name,
                           .URL = std::move(url),
                           .Access = l.Access,
                           .Description = l.Description,
                           .Openable = openable,
                           .Source = "declared"});
  }

  for (const auto& ref : r.Refs) {
    ResolvedRef rr{.Type = ref.Type, .Provider = ref.Provider, .Key = ref.Key, .ResolvedKey = ""};
    if (ref.Type == kTaskRefType) {
      rr.ResolvedKey = resolveTaskRef(catalog, ws.WorkspaceKey, r.ProjectKey, ref.Key);
      std::optional<TaskView> task;
      // An unresolved key, a null task source or an unknown task leaves the status and links
      // untouched.
      if (!rr.ResolvedKey.empty() && tasks != nullptr) task = tasks->SnapshotTask(rr.ResolvedKey);
      if (task) {
        std::string st = taskStatus(*task);
        // With an "error" task and a "running" task the result is "error" in either order.
        if (statusRank(st) > statusRank(out.Status)) out.Status = st;
        // The resource's own project is kept; otherwise the first found task with a non-empty
        // Project sets it.
        if (out.ProjectKey.empty()) out.ProjectKey = task->Project;
        for (const auto& probe : task->HTTPProbes) {
          links.Add(ResolvedLink{.Name = TrimSpace(probe.Name).empty() ? "Probe" : probe.Name,
                                 .URL = std::string(TrimSpace(probe.URL)),
                                 .Access = "",
                                 .Description = "Derived from task HTTP probe",
                                 .Openable = true,
                                 .Source = "task-probe"});
        }
        // Processes outlive their run in the state record; only a running task's are live.
        if (task->Running && !task->Processes.empty()) {
          addPortLinks(links, task->Processes, "Derived from running process port", "task-port");
        } else {
          // This branch also runs for a running task that has recorded no processes, so its
          // declared ports still appear.
          addPortLinks(links, task->DeclaredProcesses, "Derived from declared task port",
                       "task-port-declared");
        }
      }
    }
    out.Refs.push_back(std::move(rr));
  }

  // This applies only when no task raised the status, so links alone never override a task's
  // status.
  if (out.Status == "unknown" && !out.Links.empty()) out.Status = "declared";
  return out;
}

std::vector<ResolvedResource> Hub::List(const catalog::Catalog* catalog,
                                        const TaskStateSource* tasks,
                                        std::string_view workspace_key,
                                        std::string_view project_key,
                                        std::string_view query) const {
  // The project filter runs after resolution, so a ProjectKey filled from a task counts; the
  // workspace key must match exactly.
  std::vector<ResolvedResource> out;
  {
    std::shared_lock lock(mu_);
    for (const auto& [key, ws] : workspaces_) {
      if (!workspace_key.empty() && key != workspace_key) continue;
      for (const auto& r : ws.Resources) {
        ResolvedResource rr = resolve(ws, r, catalog, tasks);
        if (!project_key.empty() && rr.ProjectKey != project_key) continue;
        if (!matchesQuery(rr, query)) continue;
        out.push_back(std::move(rr));
      }
    }
  }
  // The sort runs after the lock is released. The ID comparison breaks ties, so the order is the
  // same across calls: project "" sorts before "blog", and within "blog" "Alpha" comes before
  // "Docs".
  std::sort(out.begin(), out.end(), [](const ResolvedResource& a, const ResolvedResource& b) {
    return std::tie(a.WorkspaceKey, a.ProjectKey, a.Name, a.ID) <
           std::tie(b.WorkspaceKey, b.ProjectKey, b.Name, b.ID);
  });
  return out;
}

std::optional<ResolvedResource> Hub::Get(const catalog::Catalog* catalog,
                                         const TaskStateSource* tasks, std::string_view id) const {
  std::shared_lock lock(mu_);
  for (const auto& [key, ws] : workspaces_) {
    // The global id does not depend on resolution, so only the match is resolved.
    if (!HasPrefix(id, key) || id.substr(key.size(), 2) != "::") continue;
    std::string_view local = id.substr(key.size() + 2);
    for (const auto& r : ws.Resources) {
      // Only the first resource with that local id can be returned.
      if (r.ID == local) return resolve(ws, r, catalog, tasks);
    }
  }
  return std::nullopt;
}

}  // namespace vantor::resources
