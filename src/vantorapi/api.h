#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"

// Records the HTTP API exchanges with its clients. Fields are in the alphabetical order of their
// JSON keys; optional values are std::optional so that "absent" and "empty" stay distinct.
namespace vantor::vantorapi {

using base::SysTime;

// A status word ("starting", "running", "stopping", "stopped", "done", "error"); other stored
// words pass through unchanged.
using TaskStatus = std::string;

struct ProcessState {
  std::string Cmd;
  std::string Name;
  int32_t Pid = 0;
  std::optional<std::vector<int32_t>> Ports;
  std::optional<SysTime> StartedAt;  // always written; absent is the zero time
  std::string StderrLog;
  std::string StdoutLog;
};

// One process of a running task, in the task detail only.
struct ProcessUsage {
  std::string Command;
  double CpuPercent = 0;
  int32_t Pid = 0;
  int64_t RssBytes = 0;
};

// What a running task's processes use; cpuPercent is over the last sample interval, 100 being
// one full core.
struct TaskUsage {
  double CpuPercent = 0;
  int32_t ProcessCount = 0;
  std::optional<std::vector<ProcessUsage>> Processes;
  int64_t RssBytes = 0;
};

struct TaskState {
  std::optional<std::string> Description;
  std::optional<bool> KeepAliveForever;
  std::optional<SysTime> KeepAliveUntil;
  std::string Key;
  std::optional<std::string> LastError;
  std::optional<std::string> LogDir;
  std::optional<std::string> LogURLBase;
  std::string Name;
  std::optional<std::vector<ProcessState>> Processes;
  std::optional<std::string> Project;
  std::optional<std::vector<std::string>> RestartFiles;
  std::optional<std::string> RunId;
  bool Running = false;
  std::string SourcePath;
  std::optional<SysTime> StartedAt;
  std::optional<std::string> StateFile;
  std::optional<TaskStatus> Status;
  std::optional<std::string> StopFile;
  std::optional<SysTime> StoppedAt;
  std::optional<std::vector<std::string>> Tags;
  std::optional<TaskUsage> Usage;  // only while running
  std::string Version;
  std::optional<std::string> Workdir;
};

// The daemon's identity, built once at startup.
struct RunnerInfo {
  std::string BaseVersion;
  std::string BuildTime;
  std::string Commit;
  std::string Hostname;
  std::string Name;
  int32_t Pid = 0;
  SysTime StartedAt{};
  std::string Variant;
  std::string Version;
};

// One entry of a task's log directory.
struct LogFile {
  SysTime ModTime{};
  std::string Name;
  int64_t Size = 0;
};

struct ReloadResponse {
  bool Ok = false;
};

// RFC 3339 with up to nine fraction digits in the value's local offset; the zero time for an
// absent value is "0001-01-01T00:00:00Z".
std::string FormatTime(const std::optional<SysTime>& t);

base::OJson ToJson(const ProcessState& p);
base::OJson ToJson(const ProcessUsage& p);
base::OJson ToJson(const TaskUsage& u);
base::OJson ToJson(const TaskState& t);
base::OJson ToJson(const std::vector<TaskState>& ts);
base::OJson ToJson(const RunnerInfo& r);
base::OJson ToJson(const LogFile& f);
base::OJson ToJson(const std::vector<LogFile>& fs);
base::OJson ToJson(const ReloadResponse& r);

// The compact JSON text of a task record, byte for byte EncodeJson(ToJson(t)), written straight
// into `out` without building a JSON tree first: the task list is the most requested answer and
// the tree's allocations were most of its cost. A field added to the records must be added here
// and in ToJson alike (the tests compare the two).
void AppendJson(std::string& out, const ProcessState& p);
void AppendJson(std::string& out, const ProcessUsage& p);
void AppendJson(std::string& out, const TaskUsage& u);
void AppendJson(std::string& out, const TaskState& t);
// The compact JSON array of the records, as EncodeJson(ToJson(ts)).
std::string EncodeJson(const std::vector<TaskState>& ts);

}  // namespace vantor::vantorapi
