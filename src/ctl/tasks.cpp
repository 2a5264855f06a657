#include "ctl/tasks.h"

#include <fnmatch.h>

#include <algorithm>
#include <cmath>

#include "base/paths.h"
#include "base/strings.h"

namespace vantor::ctl {

namespace {

using Json = nlohmann::json;

// Reads task records straight from the API's JSON text as the parser meets each value, without
// building a document first: a one-shot client pays for every allocation and first-touched page,
// and the document of a long task list cost more than the whole rest of an `ls`. Members the
// client does not read are skipped, however deep.
class RecordReader final : public nlohmann::json_sax<Json> {
 public:
  // `text_size` sizes the list up front: a record is a few hundred bytes of text, and a list
  // that grows by copying touches twice the memory.
  RecordReader(bool list, size_t text_size) : list_(list) {
    if (list) tasks_.reserve(text_size / 256 + 1);
  }

  base::Status Result() const {
    if (!error_.empty()) return base::Fail(error_);
    if (malformed_ || !done_) return base::Fail("daemon answered malformed json");
    return base::Ok();
  }
  std::vector<TaskRecord> Take() { return std::move(tasks_); }

  bool start_object(std::size_t) override { return Open(true); }
  bool start_array(std::size_t) override { return Open(false); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }
  bool key(std::string& k) override {
    key_ = std::move(k);
    return true;
  }
  bool string(std::string& v) override {
    Store(v);
    return true;
  }
  bool number_integer(number_integer_t v) override { return Number(static_cast<double>(v), v); }
  bool number_unsigned(number_unsigned_t v) override {
    return Number(static_cast<double>(v), static_cast<int64_t>(v));
  }
  bool number_float(number_float_t v, const string_t&) override {
    // Converting a value beyond the integer range is undefined; such a figure reads as 0.
    bool fits = std::isfinite(v) && std::fabs(v) < 9.2e18;
    return Number(v, fits ? static_cast<int64_t>(v) : 0);
  }
  bool boolean(bool v) override {
    if (Where() == Slot::kTask && key_ == "running") tasks_.back().running = v;
    return Scalar();
  }
  bool null() override { return Scalar(); }
  bool binary(binary_t&) override { return Scalar(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    malformed_ = true;
    return false;
  }

 private:
  // What each open container is, outermost first.
  enum class Slot { kNone, kList, kTask, kProcesses, kProcess, kPorts, kUsage, kOther };

  Slot Where() const { return stack_.empty() ? Slot::kNone : stack_.back(); }

  bool Fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  // A value at the top or as an item of the list must be the expected container.
  bool Scalar() {
    if (Where() == Slot::kNone)
      return Fail(list_ ? "task list is not an array" : "task record is not an object");
    if (Where() == Slot::kList) return Fail("task record is not an object");
    return true;
  }

  bool Open(bool object) {
    Slot child = Slot::kOther;
    switch (Where()) {
      case Slot::kNone:
        if (list_ && object) return Fail("task list is not an array");
        if (!list_ && !object) return Fail("task record is not an object");
        child = list_ ? Slot::kList : Slot::kTask;
        break;
      case Slot::kList:
        if (!object) return Fail("task record is not an object");
        child = Slot::kTask;
        break;
      case Slot::kTask:
        if (key_ == "processes" && !object) child = Slot::kProcesses;
        if (key_ == "usage" && object) child = Slot::kUsage;
        break;
      case Slot::kProcesses:
        if (object) child = Slot::kProcess;
        break;
      case Slot::kProcess:
        if (key_ == "ports" && !object) child = Slot::kPorts;
        break;
      default:
        break;
    }
    if (child == Slot::kTask) tasks_.emplace_back();
    if (child == Slot::kProcess) tasks_.back().processes.emplace_back();
    if (child == Slot::kUsage) tasks_.back().usage.emplace();
    stack_.push_back(child);
    return true;
  }

  bool Close() {
    Slot closed = stack_.back();
    stack_.pop_back();
    if (closed == Slot::kTask) {
      auto done = Finish(tasks_.back());
      if (!done) return Fail(done.error().Message());
    }
    if (stack_.empty()) done_ = true;
    return true;
  }

  void Store(std::string& v) {
    if (!Scalar()) return;
    if (Where() == Slot::kTask) {
      TaskRecord& t = tasks_.back();
      if (key_ == "key")
        t.key = std::move(v);
      else if (key_ == "name")
        t.name = std::move(v);
      else if (key_ == "project")
        t.project = std::move(v);
      else if (key_ == "status")
        t.status = std::move(v);
      else if (key_ == "runId")
        t.run_id = std::move(v);
      else if (key_ == "lastError")
        t.last_error = std::move(v);
      else if (key_ == "logDir")
        t.log_dir = std::move(v);
      else if (key_ == "sourcePath")
        t.source_path = std::move(v);
      else if (key_ == "startedAt")
        t.started_at = base::ParseRFC3339(v);
      else if (key_ == "stoppedAt")
        t.stopped_at = base::ParseRFC3339(v);
    } else if (Where() == Slot::kProcess) {
      ProcessRecord& p = tasks_.back().processes.back();
      if (key_ == "name")
        p.name = std::move(v);
      else if (key_ == "stdoutLog")
        p.stdout_log = std::move(v);
      else if (key_ == "stderrLog")
        p.stderr_log = std::move(v);
    }
  }

  bool Number(double real, int64_t whole) {
    switch (Where()) {
      case Slot::kProcess:
        if (key_ == "pid") tasks_.back().processes.back().pid = static_cast<int>(whole);
        break;
      case Slot::kPorts:
        if (static_cast<double>(whole) == real) {
          tasks_.back().processes.back().ports.push_back(static_cast<int>(whole));
        }
        break;
      case Slot::kUsage: {
        Usage& u = *tasks_.back().usage;
        if (key_ == "cpuPercent") u.cpu_percent = real;
        if (key_ == "rssBytes") u.rss_bytes = whole;
        if (key_ == "processCount") u.process_count = static_cast<int>(whole);
        break;
      }
      default:
        return Scalar();
    }
    return true;
  }

  // Checks a whole record and derives what its key tells.
  static base::Status Finish(TaskRecord& t) {
    if (t.key.empty() || t.name.empty()) return base::Fail("task record without key or name");
    auto parts = base::Split(t.key, ":");
    if (parts.size() == 3) {
      t.workspace = parts[0];
      if (t.project.empty()) t.project = parts[1];
    } else if (parts.size() == 2 && t.project.empty()) {
      t.project = parts[0];
    }
    return base::Ok();
  }

  const bool list_;
  std::vector<Slot> stack_;
  std::string key_;  // the member being read in the innermost object
  std::vector<TaskRecord> tasks_;
  std::string error_;
  bool done_ = false;       // the outermost container closed
  bool malformed_ = false;  // the text is not JSON, or more follows the value
};

base::Result<std::vector<TaskRecord>> ReadRecords(std::string_view text, bool list) {
  RecordReader reader(list, text.size());
  Json::sax_parse(text, &reader);
  VANTOR_TRY(reader.Result());
  return reader.Take();
}

std::string Str(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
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

base::Result<TaskRecord> ParseTask(std::string_view json_text) {
  auto tasks = ReadRecords(json_text, /*list=*/false);
  if (!tasks) return base::Fail(tasks.error());
  return std::move(tasks->front());
}

base::Result<std::vector<TaskRecord>> ParseTasks(std::string_view json_text) {
  return ReadRecords(json_text, /*list=*/true);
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

std::vector<std::string> CompletionNames(const std::vector<TaskRecord>& tasks,
                                         std::string_view pattern) {
  std::map<std::string_view, int> bare, in_project;
  std::vector<std::string> qualified;
  qualified.reserve(tasks.size());
  for (const TaskRecord& t : tasks) {
    qualified.push_back(t.project + ":" + t.name);
    ++bare[t.name];
  }
  for (const std::string& q : qualified) ++in_project[q];
  std::vector<std::string> out;
  for (size_t i = 0; i < tasks.size(); ++i) {
    const TaskRecord& t = tasks[i];
    if (!MatchesPattern(t, pattern)) continue;
    if (bare[t.name] == 1) out.push_back(t.name);
    if (in_project[qualified[i]] == 1) {
      out.push_back(qualified[i]);
    } else {
      out.push_back(t.key);
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string ShownWorkspace(const TaskRecord& t,
                           const std::map<std::string, WorkspaceRecord>& workspaces) {
  auto ws = workspaces.find(t.workspace);
  return ws != workspaces.end() ? WorkspaceName(ws->second) : t.workspace;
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
