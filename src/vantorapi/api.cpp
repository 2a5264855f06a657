#include "vantorapi/api.h"

#include <charconv>
#include <nlohmann/json.hpp>

namespace vantor::vantorapi {
namespace {

// Writes the members of one JSON object in the order they are given. Keys are our own ASCII
// names, which need no escaping.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;
  ~ObjectWriter() { out_ += '}'; }

  // Starts a member; its value is written next, into the returned string.
  std::string& Key(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += key;
    out_ += "\":";
    return out_;
  }
  void String(std::string_view key, std::string_view v) { base::AppendJsonString(Key(key), v); }
  void Bool(std::string_view key, bool v) { Key(key) += v ? "true" : "false"; }
  void Int(std::string_view key, int64_t v) { AppendInt(Key(key), v); }
  void Float(std::string_view key, double v) { base::AppendJsonFloat(Key(key), v); }
  void Time(std::string_view key, const std::optional<SysTime>& v) { String(key, FormatTime(v)); }
  void Strings(std::string_view key, const std::vector<std::string>& v) {
    std::string& out = Key(key);
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ',';
      base::AppendJsonString(out, v[i]);
    }
    out += ']';
  }

  static void AppendInt(std::string& out, int64_t v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
  }

 private:
  std::string& out_;
  bool first_ = true;
};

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

base::OJson ToJson(const ProcessUsage& p) {
  base::OJson j = base::OJson::object();
  j["command"] = p.Command;
  j["cpuPercent"] = p.CpuPercent;
  j["pid"] = p.Pid;
  j["rssBytes"] = p.RssBytes;
  return j;
}

base::OJson ToJson(const TaskUsage& u) {
  base::OJson j = base::OJson::object();
  j["cpuPercent"] = u.CpuPercent;
  j["processCount"] = u.ProcessCount;
  if (u.Processes) {
    base::OJson procs = base::OJson::array();
    for (const auto& p : *u.Processes) procs.push_back(ToJson(p));
    j["processes"] = std::move(procs);
  }
  j["rssBytes"] = u.RssBytes;
  return j;
}

base::OJson ToJson(const TaskState& t) {
  base::OJson j = base::OJson::object();
  base::PutIfSet(j, "description", t.Description);
  base::PutIfSet(j, "keepAliveForever", t.KeepAliveForever);
  base::PutTimeIfSet(j, "keepAliveUntil", t.KeepAliveUntil);
  j["key"] = t.Key;
  base::PutIfSet(j, "lastError", t.LastError);
  base::PutIfSet(j, "logDir", t.LogDir);
  base::PutIfSet(j, "logURLBase", t.LogURLBase);
  j["name"] = t.Name;
  if (t.Processes) {
    base::OJson procs = base::OJson::array();
    for (const auto& p : *t.Processes) procs.push_back(ToJson(p));
    j["processes"] = std::move(procs);
  }
  base::PutIfSet(j, "project", t.Project);
  base::PutIfSet(j, "restartFiles", t.RestartFiles);
  base::PutIfSet(j, "runId", t.RunId);
  j["running"] = t.Running;
  j["sourcePath"] = t.SourcePath;
  base::PutTimeIfSet(j, "startedAt", t.StartedAt);
  base::PutIfSet(j, "stateFile", t.StateFile);
  base::PutIfSet(j, "status", t.Status);
  base::PutIfSet(j, "stopFile", t.StopFile);
  base::PutTimeIfSet(j, "stoppedAt", t.StoppedAt);
  base::PutIfSet(j, "tags", t.Tags);
  if (t.Usage) j["usage"] = ToJson(*t.Usage);
  j["version"] = t.Version;
  base::PutIfSet(j, "workdir", t.Workdir);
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

void AppendJson(std::string& out, const ProcessState& p) {
  ObjectWriter w(out);
  w.String("cmd", p.Cmd);
  w.String("name", p.Name);
  w.Int("pid", p.Pid);
  if (p.Ports) {
    std::string& ports = w.Key("ports");
    ports += '[';
    for (size_t i = 0; i < p.Ports->size(); ++i) {
      if (i > 0) ports += ',';
      ObjectWriter::AppendInt(ports, (*p.Ports)[i]);
    }
    ports += ']';
  }
  w.Time("startedAt", p.StartedAt);
  w.String("stderrLog", p.StderrLog);
  w.String("stdoutLog", p.StdoutLog);
}

void AppendJson(std::string& out, const ProcessUsage& p) {
  ObjectWriter w(out);
  w.String("command", p.Command);
  w.Float("cpuPercent", p.CpuPercent);
  w.Int("pid", p.Pid);
  w.Int("rssBytes", p.RssBytes);
}

void AppendJson(std::string& out, const TaskUsage& u) {
  ObjectWriter w(out);
  w.Float("cpuPercent", u.CpuPercent);
  w.Int("processCount", u.ProcessCount);
  if (u.Processes) {
    std::string& procs = w.Key("processes");
    procs += '[';
    for (size_t i = 0; i < u.Processes->size(); ++i) {
      if (i > 0) procs += ',';
      AppendJson(procs, (*u.Processes)[i]);
    }
    procs += ']';
  }
  w.Int("rssBytes", u.RssBytes);
}

void AppendJson(std::string& out, const TaskState& t) {
  ObjectWriter w(out);
  if (t.Description) w.String("description", *t.Description);
  if (t.KeepAliveForever) w.Bool("keepAliveForever", *t.KeepAliveForever);
  if (t.KeepAliveUntil) w.Time("keepAliveUntil", t.KeepAliveUntil);
  w.String("key", t.Key);
  if (t.LastError) w.String("lastError", *t.LastError);
  if (t.LogDir) w.String("logDir", *t.LogDir);
  if (t.LogURLBase) w.String("logURLBase", *t.LogURLBase);
  w.String("name", t.Name);
  if (t.Processes) {
    std::string& procs = w.Key("processes");
    procs += '[';
    for (size_t i = 0; i < t.Processes->size(); ++i) {
      if (i > 0) procs += ',';
      AppendJson(procs, (*t.Processes)[i]);
    }
    procs += ']';
  }
  if (t.Project) w.String("project", *t.Project);
  if (t.RestartFiles) w.Strings("restartFiles", *t.RestartFiles);
  if (t.RunId) w.String("runId", *t.RunId);
  w.Bool("running", t.Running);
  w.String("sourcePath", t.SourcePath);
  if (t.StartedAt) w.Time("startedAt", t.StartedAt);
  if (t.StateFile) w.String("stateFile", *t.StateFile);
  if (t.Status) w.String("status", *t.Status);
  if (t.StopFile) w.String("stopFile", *t.StopFile);
  if (t.StoppedAt) w.Time("stoppedAt", t.StoppedAt);
  if (t.Tags) w.Strings("tags", *t.Tags);
  if (t.Usage) AppendJson(w.Key("usage"), *t.Usage);
  w.String("version", t.Version);
  if (t.Workdir) w.String("workdir", *t.Workdir);
}

std::string EncodeJson(const std::vector<TaskState>& ts) {
  std::string out;
  // A task record is a few hundred bytes; one reservation spares most regrowth.
  out.reserve(64 + ts.size() * 384);
  out += '[';
  for (size_t i = 0; i < ts.size(); ++i) {
    if (i > 0) out += ',';
    AppendJson(out, ts[i]);
  }
  out += ']';
  return out;
}

}  // namespace vantor::vantorapi
