#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"

// The in-memory directory of repos, workspaces, projects and task references. It holds keys and
// summaries only; run-time state lives in the task manager.
namespace vantor::catalog {

struct RepoSummary {
  std::string Key;
  std::string Name;
  std::string RootDir;
  int WorkspacesCount = 0;  // as computed by the scanner; never recomputed here
};

// A task file or env file of a workspace that failed to load.
struct Problem {
  std::string Path;
  std::string Message;
  bool operator==(const Problem&) const = default;
};

struct WorkspaceSummary {
  std::string Key;
  std::string RepoKey;
  std::string RootDir;
  std::string Head;
  std::string Branch;
  std::string Label;
  std::string VelmoraTaskID;
  bool Detached = false;
  bool HasRunner = false;         // as passed by the scanner
  std::vector<Problem> Problems;  // served by the workspace detail only
};

struct ProjectSummary {
  std::string Key;
  std::string Name;
  std::string RootDir;
  int TasksCount = 0;  // as computed by the scanner
};

// Where a task lives; internal, never served as JSON.
struct TaskRef {
  std::string TaskKey;
  std::string WorkspaceKey;
  std::string RepoKey;
  std::string WorktreeRoot;
  std::string ProjectKey;
  std::string TaskName;
  std::string LegacyKey;

  bool operator==(const TaskRef&) const = default;
};

// JSON forms as the API serves them (keys in field order, empty optional fields omitted).
base::OJson ToJson(const RepoSummary& r);
base::OJson ToJson(const WorkspaceSummary& w);
base::OJson ToJson(const ProjectSummary& p);
base::OJson ToJson(const std::vector<Problem>& problems);

// workspaceKey "\n" projectKey: the key of a project within its workspace.
std::string ProjectSlotKey(std::string_view workspace_key, std::string_view project_key);
// workspaceKey "\n" projectKey "\n" taskName: the key of a task within its project.
std::string TaskSlotKey(std::string_view workspace_key, std::string_view project_key,
                        std::string_view task_name);

// Thread-safe; every operation holds the one lock for its in-memory work only and calls nothing
// outside the catalog meanwhile. Readers receive copies.
class Catalog {
 public:
  Catalog() = default;
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // An empty catalog.
  static std::unique_ptr<Catalog> New();

  // Drops every entry.
  void Reset();

  // Stores the summary under its Key (an empty key included), replacing any previous one.
  void UpsertRepo(const RepoSummary& repo);
  void UpsertWorkspace(const WorkspaceSummary& workspace);
  // Stores the project under its slot key; ignored when either key is empty.
  void UpsertProject(std::string_view workspace_key, const ProjectSummary& project);
  // Stores the reference and links its task slot and legacy key; ignored when TaskKey,
  // WorkspaceKey, ProjectKey or TaskName is empty. A re-upsert first unlinks the old reference.
  void UpsertTask(const TaskRef& ref);
  // Removes the reference and its links; a blank or unknown key is ignored.
  void DeleteTask(std::string_view task_key);
  // Removes the workspace with its projects and task references.
  void DeleteWorkspace(std::string_view workspace_key);
  // Removes the workspace's projects and task references but keeps its summary.
  void ClearWorkspaceContent(std::string_view workspace_key);

  // All repos by Name.
  std::vector<RepoSummary> ListRepos() const;
  // The workspaces of repo_key (all when empty), by RootDir.
  std::vector<WorkspaceSummary> ListWorkspaces(std::string_view repo_key) const;
  std::pair<WorkspaceSummary, bool> GetWorkspace(std::string_view workspace_key) const;
  // The projects of one workspace by Name; none for an empty key.
  std::vector<ProjectSummary> ListProjects(std::string_view workspace_key) const;
  // The task key in a task slot; not found when any part is empty.
  std::pair<std::string, bool> FindTaskKey(std::string_view workspace_key,
                                           std::string_view project_key,
                                           std::string_view task_name) const;
  // References filtered by workspace and project (an empty filter keeps all), by TaskKey.
  std::vector<TaskRef> ListTaskRefs(std::string_view workspace_key,
                                    std::string_view project_key) const;
  std::pair<TaskRef, bool> GetTaskRef(std::string_view task_key) const;
  // The one task key filed under a "project:task" key; fails with "taskKey missing",
  // "not found" or "ambiguous: multiple workspaces match; use workspace-specific API".
  base::Result<std::string> ResolveLegacyTaskKey(std::string_view legacy) const;

 private:
  // Removes the task slot and legacy entries that point at ref.TaskKey.
  void unlinkTaskLocked(const TaskRef& ref);
  // Removes the workspace's projects and task references.
  void clearWorkspaceContentLocked(const std::string& workspace_key);

  mutable std::shared_mutex mu_;
  // All guarded by mu_; std::less<> allows lookups by string_view.
  std::map<std::string, RepoSummary, std::less<>> reposByKey_;
  std::map<std::string, WorkspaceSummary, std::less<>> workspacesByKey_;
  std::map<std::string, ProjectSummary, std::less<>> projectsByKey_;  // by project slot key
  std::map<std::string, TaskRef, std::less<>> taskByKey_;
  std::map<std::string, std::string, std::less<>> taskKeyByWPT_;  // task slot key -> task key
  // Legacy key -> task keys in first-added order; never an empty list.
  std::map<std::string, std::vector<std::string>, std::less<>> taskKeysByLegacy_;
};

}  // namespace vantor::catalog
