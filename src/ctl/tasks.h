#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/timefmt.h"
#include "taskrecord/record.h"

// Task records as the client reads them from the API, and how names on the command line pick them.
namespace vantor::ctl {

// A task as the API answers it, read field by field as the field list declares them.
using TaskRecord = taskrecord::TaskRecord;
using ProcessRecord = taskrecord::ProcessState;

// The workspace part of a task's key ("workspace:project:task"); "" for a legacy key.
std::string WorkspaceOf(const TaskRecord& t);

// A workspace as the catalog lists it.
struct WorkspaceRecord {
  std::string key;
  std::string root_dir;
  std::string branch;
  std::string label;
};

// The short name shown for a workspace: its label, else its branch, else its directory's name.
std::string WorkspaceName(const WorkspaceRecord& w);

// Reads one API task record from its JSON text; a record without "key" or "name" is an error.
base::Result<TaskRecord> ParseTask(std::string_view json_text);
// Reads a list of them.
base::Result<std::vector<TaskRecord>> ParseTasks(std::string_view json_text);
base::Result<std::vector<WorkspaceRecord>> ParseWorkspaces(const nlohmann::json& j);

// Narrowing given by --project and --workspace. A workspace matches by key, key prefix (4 or more
// characters), name (WorkspaceName) or root directory.
struct Filter {
  std::string project;
  std::string workspace;
};

bool MatchesFilter(const TaskRecord& t, const Filter& f,
                   const std::map<std::string, WorkspaceRecord>& workspaces);

// Whether a task name or key matches an `ls` pattern: a shell glob against the task's name,
// "project:name" and key, or a plain substring of them when the pattern has no glob character.
bool MatchesPattern(const TaskRecord& t, std::string_view pattern);

// The shortest names that pick each task on its own, for shell completion, sorted: its bare
// name when no other of `tasks` has it, else "project:task" when that is unique, else its full
// key. Only tasks matching `pattern` (MatchesPattern) are named.
std::vector<std::string> CompletionNames(const std::vector<TaskRecord>& tasks,
                                         std::string_view pattern);

// The workspace name shown for a task: its workspace's name, else the key's workspace part.
std::string ShownWorkspace(const TaskRecord& t,
                           const std::map<std::string, WorkspaceRecord>& workspaces);

// The tasks a command-line name picks: a full key ("ws:project:task") matches that key, a
// "project:task" its project and name, a bare name every task of that name; then the filter.
// No match is an error; several are an error carrying std::errc::invalid_argument and listing
// the candidates unless `all` is set. An empty name with `all` picks every task the filter keeps.
base::Result<std::vector<TaskRecord>> SelectTasks(
    const std::vector<TaskRecord>& tasks, std::string_view name, const Filter& filter, bool all,
    const std::map<std::string, WorkspaceRecord>& workspaces);

}  // namespace vantor::ctl
