#pragma once

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "catalog/catalog.h"
#include "resources/document.h"

// The per-workspace store of resource documents and their resolution against the live catalog
// and the task manager's state.
namespace vantor::resources {

// What resolution reads of a task's state (a copy).
struct TaskView {
  struct Probe {
    std::string Name;
    std::string URL;
  };
  struct Process {
    std::string Name;
    std::vector<int> Ports;
  };
  std::string Status;  // "stopped", "starting", "running", "stopping", "done" or "error"
  bool Running = false;
  std::string LastError;
  std::string Project;
  std::vector<Probe> HTTPProbes;
  std::vector<Process> Processes;  // started by the current or last run
  std::vector<Process> DeclaredProcesses;
};

// The task manager as the hub sees it. Implementations take their own lock; the hub calls them
// while holding its read lock, so they must never call back into the hub.
class TaskStateSource {
 public:
  virtual ~TaskStateSource() = default;
  // A copy of the task's state, or std::nullopt when no task has that key.
  virtual std::optional<TaskView> SnapshotTask(const std::string& task_key) const = 0;
};

struct ResolvedRef {
  std::string Type;
  std::string Provider;
  std::string Key;
  std::string ResolvedKey;  // the task key a "vantor-task" ref resolved to
};

struct ResolvedLink {
  std::string Name;
  std::string URL;
  std::string Access;
  std::string Description;
  bool Openable = false;
  std::string Source;  // "declared", "task-probe", "task-port" or "task-port-declared"
};

struct ResolvedResource {
  std::string ID;  // workspace key "::" local id
  std::string LocalID;
  std::string Name;
  std::string Kind;
  std::string ProjectKey;
  std::string WorkspaceKey;
  std::string RepoKey;
  std::string RootDir;
  std::string Description;
  std::vector<std::string> Aliases;
  std::vector<std::string> Tags;
  std::vector<std::string> Owners;
  std::string Status;  // "unknown", "declared", "stopped", "running" or "error"
  std::string SourcePath;
  std::vector<ResolvedRef> Refs;
  std::vector<ResolvedLink> Links;  // declared first, then derived from tasks
};

base::OJson ToJson(const ResolvedRef& r);
base::OJson ToJson(const ResolvedLink& l);
base::OJson ToJson(const ResolvedResource& r);

// Merge order of statuses: "unknown" 0, "declared" 1, "stopped" 2, "running" 3, "error" 4; any
// other text ranks 0.
int statusRank(std::string_view status);

// The URL of a declared link: its trimmed url, else protocol://host[:port]/path built from the
// parts, the host taken from hosts by hostRef when host is blank. Empty when there is no host.
std::string ResolveLinkURL(const Link& link, const std::map<std::string, Host, std::less<>>& hosts);

// The task key a "vantor-task" ref key names within a workspace: "ws:project:task" as is,
// "project:task" and a bare task name (with the resource's project_key) through the catalog.
// Empty when nothing is found or catalog is null and a look-up is needed.
std::string resolveTaskRef(const catalog::Catalog* catalog, std::string_view workspace_key,
                           std::string_view project_key, std::string_view key);

// Whether the resolved resource mentions the query (trimmed, case-insensitive) in any searched
// field; an empty query matches everything.
bool matchesQuery(const ResolvedResource& r, std::string_view query);

// Thread-safe. Stored documents are never changed once stored; every query resolves them afresh
// so answers follow the running tasks. Lock order: the hub's lock, then the catalog's or the task
// source's (List and Get call them while holding the hub's read lock).
class Hub {
 public:
  Hub() = default;
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Forgets every workspace.
  void Reset();
  // Stores (a copy of) the workspace's loaded documents, replacing earlier ones; loaded may be
  // absent (no resources). A blank workspace key is ignored.
  void UpsertWorkspace(std::string_view workspace_key, std::string_view repo_key,
                       std::string_view root_dir, const std::optional<LoadResult>& loaded);
  void DeleteWorkspace(std::string_view workspace_key);

  // Resolved resources of one workspace (all when workspace_key is empty), of one project when
  // project_key is not empty, matching query; sorted by workspace, project, name and id.
  // catalog and tasks may be null.
  std::vector<ResolvedResource> List(const catalog::Catalog* catalog, const TaskStateSource* tasks,
                                     std::string_view workspace_key, std::string_view project_key,
                                     std::string_view query) const;
  // The resolved resource with that global id.
  std::optional<ResolvedResource> Get(const catalog::Catalog* catalog, const TaskStateSource* tasks,
                                      std::string_view id) const;

 private:
  struct WorkspaceResources {
    std::string WorkspaceKey;
    std::string RepoKey;
    std::string RootDir;
    std::vector<Host> Hosts;
    std::vector<Resource> Resources;
    std::vector<std::string> ConfigPaths;
    std::map<std::string, Host, std::less<>> HostByID;  // a repeated id: the later host wins
  };

  static ResolvedResource resolve(const WorkspaceResources& ws, const Resource& r,
                                  const catalog::Catalog* catalog, const TaskStateSource* tasks);

  mutable std::shared_mutex mu_;
  std::map<std::string, WorkspaceResources, std::less<>> workspaces_;  // guarded by mu_
};

}  // namespace vantor::resources
