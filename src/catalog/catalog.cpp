/*
 * Keeps repos, workspaces, projects and task references in ordered maps guarded by one shared
 * mutex: writers take it exclusively, and readers share it and get copies. Projects and task slots
 * are keyed by newline-joined keys, so all entries of one workspace form a contiguous range found
 * with lower_bound. Each task is stored under its task key, with a slot index and a legacy-key
 * index. UpsertTask, DeleteTask and workspace clearing keep these in step through
 * unlinkTaskLocked, and the ToJson overloads give the API form of the summaries.
 */
#include "catalog/catalog.h"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"

namespace vantor::catalog {

namespace {

// Joins the parts of a slot key; ListProjects and clearWorkspaceContentLocked both build their
// range prefix from it.
constexpr std::string_view kSlotSep = "\n";

// substr clamps to the string's length, so a string shorter than the prefix compares unequal
// instead of throwing.
bool HasPrefix(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Removes task_key from the legacy list, dropping the list once it is empty.
template <class LegacyMap>
void RemoveFromLegacy(LegacyMap& lists, const std::string& legacy, const std::string& task_key) {
  auto it = lists.find(legacy);
  if (it == lists.end()) return;
  // Removes every copy of task_key, though UpsertTask adds each task key to a list only once.
  std::erase(it->second, task_key);
  if (it->second.empty()) lists.erase(it);
}

}  // namespace

base::OJson ToJson(const RepoSummary& r) {
  base::OJson j = base::OJson::object();
  j["key"] = r.Key;
  j["name"] = r.Name;
  j["rootDir"] = r.RootDir;
  j["workspacesCount"] = r.WorkspacesCount;
  return j;
}

base::OJson ToJson(const WorkspaceSummary& w) {
  base::OJson j = base::OJson::object();
  j["key"] = w.Key;
  j["repoKey"] = w.RepoKey;
  j["rootDir"] = w.RootDir;
  base::PutIfSet(j, "head", w.Head);
  base::PutIfSet(j, "branch", w.Branch);
  base::PutIfSet(j, "label", w.Label);
  base::PutIfSet(j, "velmoraTaskId", w.VelmoraTaskID);
  // detached and hasRunner appear only when true; Problems is never written here.
  if (w.Detached) j["detached"] = true;
  if (w.HasRunner) j["hasRunner"] = true;
  return j;
}

base::OJson ToJson(const std::vector<Problem>& problems) {
  base::OJson j = base::OJson::array();
  for (const auto& p : problems) {
    base::OJson o = base::OJson::object();
    o["path"] = p.Path;
    o["message"] = p.Message;
    j.push_back(std::move(o));
  }
  return j;
}

base::OJson ToJson(const ProjectSummary& p) {
  base::OJson j = base::OJson::object();
  j["key"] = p.Key;
  j["name"] = p.Name;
  j["rootDir"] = p.RootDir;
  j["tasksCount"] = p.TasksCount;
  return j;
}

// Reserves the exact length; ("w1", "api") gives "w1\napi".
std::string ProjectSlotKey(std::string_view workspace_key, std::string_view project_key) {
  std::string k;
  k.reserve(workspace_key.size() + 1 + project_key.size());
  k.append(workspace_key).append(kSlotSep).append(project_key);
  return k;
}

std::string TaskSlotKey(std::string_view workspace_key, std::string_view project_key,
                        std::string_view task_name) {
  // ("w1", "api", "build") gives "w1\napi\nbuild".
  std::string k = ProjectSlotKey(workspace_key, project_key);
  k.append(kSlotSep).append(task_name);
  return k;
}

std::unique_ptr<Catalog> Catalog::New() { return std::make_unique<Catalog>(); }

void Catalog::Reset() {
  std::unique_lock lock(mu_);
  reposByKey_.clear();
  workspacesByKey_.clear();
  projectsByKey_.clear();
  taskByKey_.clear();
  taskKeyByWPT_.clear();
  taskKeysByLegacy_.clear();
}

void Catalog::UpsertRepo(const RepoSummary& repo) {
  std::unique_lock lock(mu_);
  reposByKey_.insert_or_assign(repo.Key, repo);
}

void Catalog::UpsertWorkspace(const WorkspaceSummary& workspace) {
  std::unique_lock lock(mu_);
  workspacesByKey_.insert_or_assign(workspace.Key, workspace);
}

void Catalog::UpsertProject(std::string_view workspace_key, const ProjectSummary& project) {
  // Checked before locking, so rejected input never takes the lock.
  if (workspace_key.empty() || project.Key.empty()) return;
  std::string slot = ProjectSlotKey(workspace_key, project.Key);
  std::unique_lock lock(mu_);
  projectsByKey_.insert_or_assign(std::move(slot), project);
}

void Catalog::UpsertTask(const TaskRef& ref) {
  if (ref.TaskKey.empty() || ref.WorkspaceKey.empty() || ref.ProjectKey.empty() ||
      ref.TaskName.empty()) {
    return;
  }
  std::string slot = TaskSlotKey(ref.WorkspaceKey, ref.ProjectKey, ref.TaskName);
  std::unique_lock lock(mu_);
  // A re-upsert may change TaskName or LegacyKey, so the old slot and legacy entries are unlinked
  // first; without this the old slot would still point at this task key.
  if (auto it = taskByKey_.find(ref.TaskKey); it != taskByKey_.end()) {
    unlinkTaskLocked(it->second);
  }
  taskByKey_.insert_or_assign(ref.TaskKey, ref);
  // A different task that held this slot loses it; its reference stays.
  taskKeyByWPT_.insert_or_assign(std::move(slot), ref.TaskKey);
  if (!ref.LegacyKey.empty()) {
    auto& keys = taskKeysByLegacy_[ref.LegacyKey];
    // The linear search keeps each task key once per legacy list and keeps the first-added order.
    if (std::find(keys.begin(), keys.end(), ref.TaskKey) == keys.end()) {
      keys.push_back(ref.TaskKey);
    }
  }
}

void Catalog::DeleteTask(std::string_view task_key) {
  // A blank key is ignored, but the lookup below uses the key as given, untrimmed.
  if (base::TrimSpace(task_key).empty()) return;
  std::unique_lock lock(mu_);
  auto it = taskByKey_.find(task_key);
  if (it == taskByKey_.end()) return;
  // Unlinks before erasing, because unlinkTaskLocked reads the stored reference.
  unlinkTaskLocked(it->second);
  taskByKey_.erase(it);
}

void Catalog::DeleteWorkspace(std::string_view workspace_key) {
  if (base::TrimSpace(workspace_key).empty()) return;
  std::unique_lock lock(mu_);
  if (auto it = workspacesByKey_.find(workspace_key); it != workspacesByKey_.end()) {
    workspacesByKey_.erase(it);
  }
  // Runs even when no summary was stored, so projects and tasks filed under that key are still
  // cleared.
  clearWorkspaceContentLocked(std::string(workspace_key));
}

void Catalog::ClearWorkspaceContent(std::string_view workspace_key) {
  if (base::TrimSpace(workspace_key).empty()) return;
  std::unique_lock lock(mu_);
  clearWorkspaceContentLocked(std::string(workspace_key));
}

void Catalog::unlinkTaskLocked(const TaskRef& ref) {
  std::string slot = TaskSlotKey(ref.WorkspaceKey, ref.ProjectKey, ref.TaskName);
  // Erases the slot only while it still names this task. If task B was later upserted into the
  // same slot, unlinking task A leaves B's link in place.
  if (auto it = taskKeyByWPT_.find(slot); it != taskKeyByWPT_.end() && it->second == ref.TaskKey) {
    taskKeyByWPT_.erase(it);
  }
  if (!ref.LegacyKey.empty()) RemoveFromLegacy(taskKeysByLegacy_, ref.LegacyKey, ref.TaskKey);
}

void Catalog::clearWorkspaceContentLocked(const std::string& workspace_key) {
  // The "\n" in the prefix keeps a workspace "k" from matching the projects of "k2".
  std::string prefix = workspace_key + std::string(kSlotSep);
  // Starts at the first key not below "w1\n" and stops at the first key without that prefix. erase
  // returns the next iterator, so the loop never advances an erased one.
  for (auto it = projectsByKey_.lower_bound(prefix);
       it != projectsByKey_.end() && HasPrefix(it->first, prefix);) {
    it = projectsByKey_.erase(it);
  }
  // Task references are keyed by task key, not by workspace, so this scans all of them. Unlinking
  // comes before erase because it reads the reference held in the element being erased.
  for (auto it = taskByKey_.begin(); it != taskByKey_.end();) {
    if (it->second.WorkspaceKey != workspace_key) {
      ++it;
      continue;
    }
    unlinkTaskLocked(it->second);
    it = taskByKey_.erase(it);
  }
}

std::vector<RepoSummary> Catalog::ListRepos() const {
  std::vector<RepoSummary> out;
  {
    std::shared_lock lock(mu_);
    out.reserve(reposByKey_.size());
    for (const auto& [key, repo] : reposByKey_) out.push_back(repo);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const RepoSummary& a, const RepoSummary& b) { return a.Name < b.Name; });
  return out;
}

std::vector<WorkspaceSummary> Catalog::ListWorkspaces(std::string_view repo_key) const {
  std::vector<WorkspaceSummary> out;
  {
    std::shared_lock lock(mu_);
    for (const auto& [key, ws] : workspacesByKey_) {
      if (repo_key.empty() || ws.RepoKey == repo_key) out.push_back(ws);
    }
  }
  // Workspaces with equal RootDirs stay in workspace-key order.
  std::stable_sort(
      out.begin(), out.end(),
      [](const WorkspaceSummary& a, const WorkspaceSummary& b) { return a.RootDir < b.RootDir; });
  return out;
}

std::pair<WorkspaceSummary, bool> Catalog::GetWorkspace(std::string_view workspace_key) const {
  std::shared_lock lock(mu_);
  auto it = workspacesByKey_.find(workspace_key);
  // An unknown key gives a default summary with false.
  if (it == workspacesByKey_.end()) return {WorkspaceSummary{}, false};
  return {it->second, true};
}

std::vector<ProjectSummary> Catalog::ListProjects(std::string_view workspace_key) const {
  std::vector<ProjectSummary> out;
  // Returns before locking; UpsertProject never stores an empty workspace key, so nothing could
  // match anyway.
  if (workspace_key.empty()) return out;
  std::string prefix = std::string(workspace_key) + std::string(kSlotSep);
  {
    std::shared_lock lock(mu_);
    for (auto it = projectsByKey_.lower_bound(prefix);
         it != projectsByKey_.end() && HasPrefix(it->first, prefix); ++it) {
      out.push_back(it->second);
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const ProjectSummary& a, const ProjectSummary& b) {
    return a.Name < b.Name;
  });
  return out;
}

std::pair<std::string, bool> Catalog::FindTaskKey(std::string_view workspace_key,
                                                  std::string_view project_key,
                                                  std::string_view task_name) const {
  // Rejected before locking, matching UpsertTask, which never links a slot with an empty part.
  if (workspace_key.empty() || project_key.empty() || task_name.empty()) return {"", false};
  std::string slot = TaskSlotKey(workspace_key, project_key, task_name);
  std::shared_lock lock(mu_);
  auto it = taskKeyByWPT_.find(slot);
  if (it == taskKeyByWPT_.end()) return {"", false};
  return {it->second, true};
}

std::vector<TaskRef> Catalog::ListTaskRefs(std::string_view workspace_key,
                                           std::string_view project_key) const {
  std::vector<TaskRef> out;
  std::shared_lock lock(mu_);
  // taskByKey_ is ordered by task key already, which is the listing order.
  for (const auto& [key, ref] : taskByKey_) {
    if (!workspace_key.empty() && ref.WorkspaceKey != workspace_key) continue;
    if (!project_key.empty() && ref.ProjectKey != project_key) continue;
    out.push_back(ref);
  }
  return out;
}

std::pair<TaskRef, bool> Catalog::GetTaskRef(std::string_view task_key) const {
  std::shared_lock lock(mu_);
  auto it = taskByKey_.find(task_key);
  if (it == taskByKey_.end()) return {TaskRef{}, false};
  return {it->second, true};
}

base::Result<std::string> Catalog::ResolveLegacyTaskKey(std::string_view legacy) const {
  // Surrounding space is trimmed before the lookup, so " p:t " finds the list filed under "p:t".
  std::string_view key = base::TrimSpace(legacy);
  if (key.empty()) return base::Fail("taskKey missing");
  std::vector<std::string> keys;
  {
    std::shared_lock lock(mu_);
    auto it = taskKeysByLegacy_.find(key);
    // The list is copied under the lock and judged after the lock is released.
    if (it != taskKeysByLegacy_.end()) keys = it->second;
  }
  if (keys.empty()) return base::Fail("not found");
  // More than one task key is filed under this legacy key, so there is no single answer.
  if (keys.size() > 1) {
    return base::Fail("ambiguous: multiple workspaces match; use workspace-specific API");
  }
  return keys.front();
}

}  // namespace vantor::catalog
