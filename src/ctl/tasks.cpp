/*
 * Selects tasks on the client side. It reads task and workspace records from the daemon's JSON,
 * then matches command-line names, --project and --workspace filters, and ls patterns against
 * them. WorkspaceOf takes the first of a three-part key and uses it to look up a workspace map
 * that the caller supplies. When the map lacks that key, matching and display fall back to the raw
 * key. SelectTasks combines name and filter matching, and turns ambiguity into an error that lists
 * the candidates.
 */
#include "ctl/tasks.h"

#include <fnmatch.h>

#include <algorithm>
#include <cmath>

#include "base/paths.h"
#include "base/strings.h"

namespace vantor::ctl {

namespace {

using Json = nlohmann::json;

// A missing key and a non-string value both read as "", so a partial record never fails.
std::string Str(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool WorkspaceMatches(const std::string& ws_key, std::string_view want,
                      const std::map<std::string, WorkspaceRecord>& workspaces) {
  if (ws_key == want) return true;
  // A prefix needs at least four characters, so "aaa" matches no workspace even though it begins a
  // key.
  if (want.size() >= 4 && ws_key.starts_with(want)) return true;
  auto it = workspaces.find(ws_key);
  // A workspace absent from the map can match only by exact key or by prefix.
  if (it == workspaces.end()) return false;
  const WorkspaceRecord& w = it->second;
  if (WorkspaceName(w) == want || w.branch == want || w.label == want) return true;
  // The filter is made absolute and compared with the cleaned root, so "/src/shop-fix/" matches a
  // root of /src/shop-fix. If Abs fails, there is no match.
  auto abs = base::path::Abs(want);
  return abs && !w.root_dir.empty() && base::path::Clean(w.root_dir) == *abs;
}

std::string Candidates(const std::vector<TaskRecord>& matches,
                       const std::map<std::string, WorkspaceRecord>& workspaces) {
  std::string out;
  for (const TaskRecord& t : matches) {
    out += "\n  " + t.Key;
    // Each candidate shows its workspace's name and root when the workspace is known, and
    // otherwise the task's source path.
    auto it = workspaces.find(WorkspaceOf(t));
    if (it != workspaces.end()) {
      out += "  workspace " + WorkspaceName(it->second) + "  " + it->second.root_dir;
    } else {
      out += "  " + t.SourcePath;
    }
  }
  return out;
}

bool NameMatches(const TaskRecord& t, std::string_view name) {
  // The number of colons decides the form: two or more require the whole key, one splits into
  // project and name, and none compares the bare name. So "shop:web" matches both checkouts of
  // shop.
  size_t colons = std::count(name.begin(), name.end(), ':');
  if (colons >= 2) return t.Key == name;
  if (colons == 1) {
    size_t at = name.find(':');
    return t.Project == name.substr(0, at) && t.Name == name.substr(at + 1);
  }
  return t.Name == name;
}

}  // namespace

std::string WorkspaceName(const WorkspaceRecord& w) {
  if (!w.label.empty()) return w.label;
  if (!w.branch.empty()) return w.branch;
  if (!w.root_dir.empty()) return base::path::Base(w.root_dir);
  return w.key;
}

std::string WorkspaceOf(const TaskRecord& t) {
  // A two-part key such as "p:a" yields ""; only a three-part key gives a workspace.
  auto parts = base::Split(t.Key, ":");
  return parts.size() == 3 ? parts[0] : std::string();
}

base::Result<TaskRecord> ParseTask(std::string_view json_text) {
  auto tasks = taskrecord::ReadApiRecords(json_text, /*list=*/false);
  if (!tasks) return base::Fail(tasks.error());
  // The record is read in single-record mode, so the one record it yields is the list's front.
  return std::move(tasks->front());
}

base::Result<std::vector<TaskRecord>> ParseTasks(std::string_view json_text) {
  return taskrecord::ReadApiRecords(json_text, /*list=*/true);
}

base::Result<std::vector<WorkspaceRecord>> ParseWorkspaces(const nlohmann::json& j) {
  if (!j.is_array()) return base::Fail("workspace list is not an array");
  std::vector<WorkspaceRecord> out;
  for (const auto& item : j) {
    // An item that is not an object is skipped rather than failing the whole list.
    if (!item.is_object()) continue;
    out.push_back(WorkspaceRecord{Str(item, "key"), Str(item, "rootDir"), Str(item, "branch"),
                                  Str(item, "label")});
  }
  return out;
}

bool MatchesFilter(const TaskRecord& t, const Filter& f,
                   const std::map<std::string, WorkspaceRecord>& workspaces) {
  if (!f.project.empty() && t.Project != f.project) return false;
  if (!f.workspace.empty() && !WorkspaceMatches(WorkspaceOf(t), f.workspace, workspaces)) {
    return false;
  }
  return true;
}

bool MatchesPattern(const TaskRecord& t, std::string_view pattern) {
  if (pattern.empty()) return true;
  const std::string names[] = {t.Name, t.Project + ":" + t.Name, t.Key};
  // Any of *, ? or [ makes the pattern a glob. It is matched with fnmatch and no flags, so * also
  // crosses colons and the whole string must match. Otherwise a substring anywhere in one of the
  // three names is enough.
  bool glob = pattern.find_first_of("*?[") != std::string_view::npos;
  std::string pat(pattern);
  for (const std::string& n : names) {
    if (glob ? fnmatch(pat.c_str(), n.c_str(), 0) == 0 : n.find(pat) != std::string::npos) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> CompletionNames(const std::vector<TaskRecord>& tasks,
                                         std::string_view pattern) {
  // The keys are views. Those in bare point into the tasks' names, and those in in_project point
  // into qualified, which is fully built before in_project is counted.
  std::map<std::string_view, int> bare, in_project;
  std::vector<std::string> qualified;
  qualified.reserve(tasks.size());
  for (const TaskRecord& t : tasks) {
    qualified.push_back(t.Project + ":" + t.Name);
    ++bare[t.Name];
  }
  for (const std::string& q : qualified) ++in_project[q];
  std::vector<std::string> out;
  // The counts cover every task, matched or not, so a name counts as unique only if no task at all
  // shares it.
  for (size_t i = 0; i < tasks.size(); ++i) {
    const TaskRecord& t = tasks[i];
    if (!MatchesPattern(t, pattern)) continue;
    // A unique bare name is offered in addition to a qualified form: db gives both "db" and
    // "shop:db". A shared project:name falls back to the full key.
    if (bare[t.Name] == 1) out.push_back(t.Name);
    if (in_project[qualified[i]] == 1) {
      out.push_back(qualified[i]);
    } else {
      out.push_back(t.Key);
    }
  }
  // The names are sorted, then duplicates are removed.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string ShownWorkspace(const TaskRecord& t,
                           const std::map<std::string, WorkspaceRecord>& workspaces) {
  std::string key = WorkspaceOf(t);
  auto ws = workspaces.find(key);
  return ws != workspaces.end() ? WorkspaceName(ws->second) : key;
}

base::Result<std::vector<TaskRecord>> SelectTasks(
    const std::vector<TaskRecord>& tasks, std::string_view name, const Filter& filter, bool all,
    const std::map<std::string, WorkspaceRecord>& workspaces) {
  std::vector<TaskRecord> matches;
  for (const TaskRecord& t : tasks) {
    // Without a name, only `all` admits tasks, so an empty name without --all yields "no task
    // matches the filter".
    if ((name.empty() ? all : NameMatches(t, name)) && MatchesFilter(t, filter, workspaces)) {
      matches.push_back(t);
    }
  }
  std::string shown = name.empty() ? "the filter" : base::Quote(name);
  if (matches.empty()) return base::Fail("no task matches " + shown);
  // With `all`, several matches come back in the order of `tasks`.
  if (matches.size() > 1 && !all) {
    return base::Fail(base::Error::New(
        base::Quote(name) + " is ambiguous; it names " + std::to_string(matches.size()) +
            " tasks (give project:task or the full key, narrow with --project or --workspace, "
            "or act on all with --all):" +
            Candidates(matches, workspaces),
        std::errc::invalid_argument));
  }
  return matches;
}

}  // namespace vantor::ctl
