#include "ctl/tasks.h"

#include <fnmatch.h>

#include <algorithm>

#include "base/paths.h"
#include "base/strings.h"

namespace vantor::ctl {

namespace {

std::string Str(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<base::SysTime> Time(const nlohmann::json& j, const char* key) {
  std::string s = Str(j, key);
  if (s.empty()) return std::nullopt;
  return base::ParseRFC3339(s);
}

template <class T>
T Num(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<T>() : T{};
}

ProcessRecord ParseProcess(const nlohmann::json& j) {
  ProcessRecord p;
  p.name = Str(j, "name");
  p.pid = Num<int>(j, "pid");
  p.stdout_log = Str(j, "stdoutLog");
  p.stderr_log = Str(j, "stderrLog");
  if (auto it = j.find("ports"); it != j.end() && it->is_array()) {
    for (const auto& port : *it) {
      if (port.is_number_integer()) p.ports.push_back(port.get<int>());
    }
  }
  return p;
}

std::optional<Usage> ParseUsage(const nlohmann::json& j) {
  auto it = j.find("usage");
  if (it == j.end() || !it->is_object()) return std::nullopt;
  return Usage{Num<double>(*it, "cpuPercent"), Num<int64_t>(*it, "rssBytes"),
               Num<int>(*it, "processCount")};
}

bool WorkspaceMatches(const std::string& ws_key, std::string_view want,
                      const std::map<std::string, WorkspaceRecord>& workspaces) {
  if (ws_key == want) return true;
  if (want.size() >= 4 && ws_key.starts_with(want)) return true;
  auto it = workspaces.find(ws_key);
  if (it == workspaces.end()) return false;
  const WorkspaceRecord& w = it->second;
  if (WorkspaceName(w) == want || w.branch == want || w.label == want) return true;
  auto abs = base::path::Abs(want);
  return abs && !w.root_dir.empty() && base::path::Clean(w.root_dir) == *abs;
}

std::string Candidates(const std::vector<TaskRecord>& matches,
                       const std::map<std::string, WorkspaceRecord>& workspaces) {
  std::string out;
  for (const TaskRecord& t : matches) {
    out += "\n  " + t.key;
    auto it = workspaces.find(t.workspace);
    if (it != workspaces.end()) {
      out += "  workspace " + WorkspaceName(it->second) + "  " + it->second.root_dir;
    } else {
      out += "  " + t.source_path;
    }
  }
  return out;
}

bool NameMatches(const TaskRecord& t, std::string_view name) {
  size_t colons = std::count(name.begin(), name.end(), ':');
  if (colons >= 2) return t.key == name;
  if (colons == 1) {
    size_t at = name.find(':');
    return t.project == name.substr(0, at) && t.name == name.substr(at + 1);
  }
  return t.name == name;
}

}  // namespace

std::string WorkspaceName(const WorkspaceRecord& w) {
  if (!w.label.empty()) return w.label;
  if (!w.branch.empty()) return w.branch;
  if (!w.root_dir.empty()) return base::path::Base(w.root_dir);
  return w.key;
}

base::Result<TaskRecord> ParseTask(const nlohmann::json& j) {
  if (!j.is_object()) return base::Fail("task record is not an object");
  TaskRecord t;
  t.key = Str(j, "key");
  t.name = Str(j, "name");
  if (t.key.empty() || t.name.empty()) return base::Fail("task record without key or name");
  t.project = Str(j, "project");
  auto parts = base::Split(t.key, ":");
  if (parts.size() == 3) {
    t.workspace = parts[0];
    if (t.project.empty()) t.project = parts[1];
  } else if (parts.size() == 2 && t.project.empty()) {
    t.project = parts[0];
  }
  t.status = Str(j, "status");
  auto running = j.find("running");
  t.running = running != j.end() && running->is_boolean() && running->get<bool>();
  t.run_id = Str(j, "runId");
  t.last_error = Str(j, "lastError");
  t.log_dir = Str(j, "logDir");
  t.source_path = Str(j, "sourcePath");
  t.started_at = Time(j, "startedAt");
  t.stopped_at = Time(j, "stoppedAt");
  if (auto it = j.find("processes"); it != j.end() && it->is_array()) {
    for (const auto& p : *it) {
      if (p.is_object()) t.processes.push_back(ParseProcess(p));
    }
  }
  t.usage = ParseUsage(j);
  t.raw = j;
  return t;
}

base::Result<std::vector<TaskRecord>> ParseTasks(const nlohmann::json& j) {
  if (!j.is_array()) return base::Fail("task list is not an array");
  std::vector<TaskRecord> out;
  for (const auto& item : j) {
    auto t = ParseTask(item);
    if (!t) return base::Fail(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

base::Result<std::vector<WorkspaceRecord>> ParseWorkspaces(const nlohmann::json& j) {
  if (!j.is_array()) return base::Fail("workspace list is not an array");
  std::vector<WorkspaceRecord> out;
  for (const auto& item : j) {
    if (!item.is_object()) continue;
    out.push_back(WorkspaceRecord{Str(item, "key"), Str(item, "rootDir"), Str(item, "branch"),
                                  Str(item, "label")});
  }
  return out;
}

bool MatchesFilter(const TaskRecord& t, const Filter& f,
                   const std::map<std::string, WorkspaceRecord>& workspaces) {
  if (!f.project.empty() && t.project != f.project) return false;
  if (!f.workspace.empty() && !WorkspaceMatches(t.workspace, f.workspace, workspaces)) {
    return false;
  }
  return true;
}

bool MatchesPattern(const TaskRecord& t, std::string_view pattern) {
  if (pattern.empty()) return true;
  const std::string names[] = {t.name, t.project + ":" + t.name, t.key};
  bool glob = pattern.find_first_of("*?[") != std::string_view::npos;
  std::string pat(pattern);
  for (const std::string& n : names) {
    if (glob ? fnmatch(pat.c_str(), n.c_str(), 0) == 0 : n.find(pat) != std::string::npos) {
      return true;
    }
  }
  return false;
}

base::Result<std::vector<TaskRecord>> SelectTasks(
    const std::vector<TaskRecord>& tasks, std::string_view name, const Filter& filter, bool all,
    const std::map<std::string, WorkspaceRecord>& workspaces) {
  std::vector<TaskRecord> matches;
  for (const TaskRecord& t : tasks) {
    if ((name.empty() ? all : NameMatches(t, name)) && MatchesFilter(t, filter, workspaces)) {
      matches.push_back(t);
    }
  }
  std::string shown = name.empty() ? "the filter" : base::Quote(name);
  if (matches.empty()) return base::Fail("no task matches " + shown);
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
