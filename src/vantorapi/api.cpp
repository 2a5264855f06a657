#include "vantorapi/api.h"

#include <nlohmann/json.hpp>

namespace vantor::vantorapi {
namespace {

template <class T>
void SetIf(base::OJson& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}

void SetTimeIf(base::OJson& j, const char* key, const std::optional<SysTime>& v) {
  if (v) j[key] = FormatTime(v);
}

}  // namespace

std::string FormatTime(const std::optional<SysTime>& t) {
  if (!t) return "0001-01-01T00:00:00Z";
  return base::FormatRFC3339Nano(*t);
}

base::OJson ToJson(const ProcessState& p) {
  base::OJson j = base::OJson::object();
  j["cmd"] = p.Cmd;
  j["name"] = p.Name;
  j["pid"] = p.Pid;
  if (p.Ports) {
    base::OJson ports = base::OJson::array();
    for (int32_t port : *p.Ports) ports.push_back(port);
    j["ports"] = std::move(ports);
  }
  j["startedAt"] = FormatTime(p.StartedAt);
  j["stderrLog"] = p.StderrLog;
  j["stdoutLog"] = p.StdoutLog;
  return j;
}

base::OJson ToJson(const TaskState& t) {
  base::OJson j = base::OJson::object();
  SetIf(j, "description", t.Description);
  SetIf(j, "keepAliveForever", t.KeepAliveForever);
  SetTimeIf(j, "keepAliveUntil", t.KeepAliveUntil);
  j["key"] = t.Key;
  SetIf(j, "lastError", t.LastError);
  SetIf(j, "logDir", t.LogDir);
  SetIf(j, "logURLBase", t.LogURLBase);
  j["name"] = t.Name;
  if (t.Processes) {
    base::OJson procs = base::OJson::array();
    for (const auto& p : *t.Processes) procs.push_back(ToJson(p));
    j["processes"] = std::move(procs);
  }
  SetIf(j, "project", t.Project);
  SetIf(j, "restartFiles", t.RestartFiles);
  SetIf(j, "runId", t.RunId);
  j["running"] = t.Running;
  j["sourcePath"] = t.SourcePath;
  SetTimeIf(j, "startedAt", t.StartedAt);
  SetIf(j, "stateFile", t.StateFile);
  SetIf(j, "status", t.Status);
  SetIf(j, "stopFile", t.StopFile);
  SetTimeIf(j, "stoppedAt", t.StoppedAt);
  SetIf(j, "tags", t.Tags);
  j["version"] = t.Version;
  SetIf(j, "workdir", t.Workdir);
  return j;
}

base::OJson ToJson(const std::vector<TaskState>& ts) {
  base::OJson j = base::OJson::array();
  for (const auto& t : ts) j.push_back(ToJson(t));
  return j;
}

base::OJson ToJson(const RunnerInfo& r) {
  base::OJson j = base::OJson::object();
  j["baseVersion"] = r.BaseVersion;
  j["buildTime"] = r.BuildTime;
  j["commit"] = r.Commit;
  j["hostname"] = r.Hostname;
  j["name"] = r.Name;
  j["pid"] = r.Pid;
  j["startedAt"] = FormatTime(r.StartedAt);
  j["variant"] = r.Variant;
  j["version"] = r.Version;
  return j;
}

base::OJson ToJson(const LogFile& f) {
  base::OJson j = base::OJson::object();
  j["modTime"] = FormatTime(f.ModTime);
  j["name"] = f.Name;
  j["size"] = f.Size;
  return j;
}

base::OJson ToJson(const std::vector<LogFile>& fs) {
  base::OJson j = base::OJson::array();
  for (const auto& f : fs) j.push_back(ToJson(f));
  return j;
}

base::OJson ToJson(const ReloadResponse& r) {
  base::OJson j = base::OJson::object();
  j["ok"] = r.Ok;
  return j;
}

}  // namespace vantor::vantorapi
