#include "runner/task_state.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"

namespace vantor::runner {
namespace {

using base::OJson;

OJson Ints(const std::vector<int>& v) {
  OJson a = OJson::array();
  for (int i : v) a.push_back(i);
  return a;
}

OJson Strings(const std::vector<std::string>& v) {
  OJson a = OJson::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

OJson ProcessJson(const ProcessState& p) {
  OJson o = OJson::object();
  o["name"] = p.Name;
  o["cmd"] = p.Cmd;
  if (!p.Ports.empty()) o["ports"] = Ints(p.Ports);
  o["pid"] = p.PID;
  o["startedAt"] = base::FormatRFC3339Nano(p.StartedAt);
  o["stdoutLog"] = p.StdoutLog;
  o["stderrLog"] = p.StderrLog;
  return o;
}

// Lenient getters: a value of the wrong type counts as absent.
std::string GetString(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool GetBool(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

std::optional<base::SysTime> GetTime(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return base::ParseRFC3339(it->get<std::string>());
}

std::vector<int> GetInts(const nlohmann::json& j, const char* key) {
  std::vector<int> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_number_integer()) out.push_back(v.get<int>());
  }
  return out;
}

template <class F>
void EachObject(const nlohmann::json& j, const char* key, F fn) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return;
  for (const auto& v : *it) {
    if (v.is_object()) fn(v);
  }
}

}  // namespace

std::string EncodeTaskState(const TaskState& s) {
  OJson o = OJson::object();
  o["key"] = s.Key;
  base::PutIfSet(o, "project", s.Project);
  o["name"] = s.Name;
  base::PutIfSet(o, "description", s.Description);
  if (!s.Tags.empty()) o["tags"] = Strings(s.Tags);
  o["version"] = s.Version;
  o["sourcePath"] = s.SourcePath;
  base::PutIfSet(o, "status", s.Status);
  o["running"] = s.Running;
  base::PutIfSet(o, "runId", s.RunID);
  base::PutTimeIfSet(o, "startedAt", s.StartedAt);
  base::PutTimeIfSet(o, "stoppedAt", s.StoppedAt);
  base::PutIfSet(o, "lastError", s.LastError);
  base::PutTimeIfSet(o, "keepAliveUntil", s.KeepAliveUntil);
  if (s.KeepAliveForever) o["keepAliveForever"] = true;
  if (!s.Processes.empty()) {
    OJson a = OJson::array();
    for (const auto& p : s.Processes) a.push_back(ProcessJson(p));
    o["processes"] = std::move(a);
  }
  if (!s.DeclaredProcesses.empty()) {
    OJson a = OJson::array();
    for (const auto& d : s.DeclaredProcesses) {
      OJson e = OJson::object();
      e["name"] = d.Name;
      if (!d.Ports.empty()) e["ports"] = Ints(d.Ports);
      a.push_back(std::move(e));
    }
    o["declaredProcesses"] = std::move(a);
  }
  if (!s.HTTPProbes.empty()) {
    OJson a = OJson::array();
    for (const auto& p : s.HTTPProbes) {
      OJson e = OJson::object();
      e["name"] = p.Name;
      e["url"] = p.URL;
      a.push_back(std::move(e));
    }
    o["httpProbes"] = std::move(a);
  }
  base::PutIfSet(o, "logDir", s.LogDir);
  base::PutIfSet(o, "logURLBase", s.LogURLBase);
  base::PutIfSet(o, "workdir", s.Workdir);
  base::PutIfSet(o, "stopFile", s.StopFile);
  if (!s.RestartFiles.empty()) o["restartFiles"] = Strings(s.RestartFiles);
  base::PutIfSet(o, "stateFile", s.StateFile);
  return base::EncodeJson(o, true) + "\n";
}

base::Result<TaskState> DecodeTaskState(std::string_view text) {
  auto parsed = base::ParseJson(text);
  if (!parsed) return base::Fail(parsed.error());
  const nlohmann::json& j = *parsed;
  if (!j.is_object()) return base::Fail("state record is not an object");
  TaskState s;
  s.Key = GetString(j, "key");
  s.Project = GetString(j, "project");
  s.Name = GetString(j, "name");
  s.Description = GetString(j, "description");
  s.Tags = base::JsonStrings(j, "tags");
  s.Version = GetString(j, "version");
  s.SourcePath = GetString(j, "sourcePath");
  s.Status = GetString(j, "status");
  s.Running = GetBool(j, "running");
  s.RunID = GetString(j, "runId");
  s.StartedAt = GetTime(j, "startedAt");
  s.StoppedAt = GetTime(j, "stoppedAt");
  s.LastError = GetString(j, "lastError");
  s.KeepAliveUntil = GetTime(j, "keepAliveUntil");
  s.KeepAliveForever = GetBool(j, "keepAliveForever");
  EachObject(j, "processes", [&](const nlohmann::json& e) {
    ProcessState p;
    p.Name = GetString(e, "name");
    p.Cmd = GetString(e, "cmd");
    p.Ports = GetInts(e, "ports");
    auto pid = e.find("pid");
    if (pid != e.end() && pid->is_number_integer()) p.PID = pid->get<int>();
    p.StartedAt = GetTime(e, "startedAt").value_or(base::SysTime{});
    p.StdoutLog = GetString(e, "stdoutLog");
    p.StderrLog = GetString(e, "stderrLog");
    s.Processes.push_back(std::move(p));
  });
  EachObject(j, "declaredProcesses", [&](const nlohmann::json& e) {
    s.DeclaredProcesses.push_back({GetString(e, "name"), GetInts(e, "ports")});
  });
  EachObject(j, "httpProbes", [&](const nlohmann::json& e) {
    s.HTTPProbes.push_back({GetString(e, "name"), GetString(e, "url")});
  });
  s.LogDir = GetString(j, "logDir");
  s.LogURLBase = GetString(j, "logURLBase");
  s.Workdir = GetString(j, "workdir");
  s.StopFile = GetString(j, "stopFile");
  s.RestartFiles = base::JsonStrings(j, "restartFiles");
  s.StateFile = GetString(j, "stateFile");
  return s;
}

std::vector<DeclaredProcessState> declaredProcessesFromTask(const taskconfig::Task& t) {
  std::vector<DeclaredProcessState> out;
  for (const auto& p : t.Processes) out.push_back({p.Name, p.Ports});
  return out;
}

std::vector<HTTPProbeState> httpProbesFromTask(const taskconfig::Task& t) {
  std::vector<HTTPProbeState> out;
  for (const auto& p : t.Health.HTTP) out.push_back({p.Name, p.URL});
  return out;
}

void applyDefinitionFields(TaskState& s, const taskconfig::Task& t) {
  s.Name = t.Name;
  s.Description = t.Description;
  s.Tags = t.Tags;
  s.Version = t.Version;
  s.SourcePath = t.SourcePath;
  s.DeclaredProcesses = declaredProcessesFromTask(t);
  s.HTTPProbes = httpProbesFromTask(t);
  s.Workdir = t.Workspace.Workdir;
  s.StopFile = t.Watch.StopFile;
  s.RestartFiles = t.Watch.RestartFiles;
  s.StateFile = t.Watch.StateFile;
}

TaskState stateFromTask(const std::string& key, const std::string& project,
                        const taskconfig::Task& t) {
  TaskState s;
  s.Key = key;
  s.Project = project;
  s.Status = kStatusStopped;
  applyDefinitionFields(s, t);
  return s;
}

void TaskState::MarkStarting(base::SysTime now) {
  Status = kStatusStarting;
  Running = true;
  LastError.clear();
  StartedAt = now;
  StoppedAt.reset();
}

void TaskState::MarkStopping() {
  Status = kStatusStopping;
  Running = true;
  LastError.clear();
}

void TaskState::MarkRunning(std::string run_id, std::string log_dir, base::SysTime started_at) {
  Status = kStatusRunning;
  Running = true;
  RunID = std::move(run_id);
  StartedAt = started_at;
  StoppedAt.reset();
  LastError.clear();
  ClearKeepAlive();
  Processes.clear();
  LogDir = std::move(log_dir);
}

void TaskState::MarkDone(base::SysTime now) {
  Status = kStatusDone;
  Running = false;
  StoppedAt = now;
  ClearKeepAlive();
}

void TaskState::MarkFailed(std::string error, base::SysTime now) {
  Status = kStatusError;
  Running = false;
  StoppedAt = now;
  LastError = std::move(error);
  ClearKeepAlive();
}

void TaskState::MarkFailing(std::string error) {
  Status = kStatusError;
  LastError = std::move(error);
  ClearKeepAlive();
}

void TaskState::MarkKeptAlive(std::string error, std::optional<base::SysTime> until) {
  Status = kStatusError;
  Running = true;
  StoppedAt.reset();
  LastError = std::move(error);
  KeepAliveUntil = until;
  KeepAliveForever = !until;
}

void TaskState::MarkStopped(base::SysTime now) {
  Status = LastError.empty() ? kStatusStopped : kStatusError;
  Running = false;
  StoppedAt = now;
  ClearKeepAlive();
}

void TaskState::MarkRestored(const TaskState& rec, std::string log_dir) {
  const bool finished = rec.Status == kStatusDone || rec.Status == kStatusError;
  Status = finished ? rec.Status : kStatusStopped;
  Running = false;
  RunID = rec.RunID;
  StartedAt = rec.StartedAt;
  StoppedAt = rec.StoppedAt;
  LastError = rec.Status == kStatusError ? rec.LastError : "";
  ClearKeepAlive();
  Processes.clear();
  LogDir = std::move(log_dir);
}

void TaskState::ClearKeepAlive() {
  KeepAliveUntil.reset();
  KeepAliveForever = false;
}

bool runnerAllowed(std::string_view runnerName, const std::vector<std::string>& allowed) {
  if (allowed.empty()) return true;
  std::string_view name = base::TrimSpace(runnerName);
  if (name.empty()) return false;
  for (const auto& a : allowed) {
    if (base::TrimSpace(a) == name) return true;
  }
  return false;
}

}  // namespace vantor::runner
