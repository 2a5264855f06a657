#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/timefmt.h"
#include "taskconfig/task.h"

// The state record of one task as callers see it and as it is written to state.json.
namespace vantor::runner {

struct ProcessState {
  std::string Name;
  std::string Cmd;
  std::vector<int> Ports;
  int PID = 0;
  base::SysTime StartedAt{};
  std::string StdoutLog;
  std::string StderrLog;
};

struct DeclaredProcessState {
  std::string Name;
  std::vector<int> Ports;
};

struct HTTPProbeState {
  std::string Name;
  std::string URL;
};

// What one process of a running task uses, as the last usage sample saw it.
struct ProcessUsage {
  pid_t PID = 0;
  std::string Command;  // its command line, NULs as spaces; its short name when unreadable
  double CPUPercent = 0;
  uint64_t RSSBytes = 0;
};

// What all processes of a running task use together; not part of state.json.
struct TaskUsage {
  double CPUPercent = 0;  // over the last sample interval; 100 is one full core
  uint64_t RSSBytes = 0;
  int ProcessCount = 0;
  std::vector<ProcessUsage> Processes;  // by PID
};

struct TaskState {
  std::string Key;
  std::string Project;
  std::string Name;
  std::string Description;
  std::vector<std::string> Tags;
  std::string Version;
  std::string SourcePath;
  std::string Status;
  bool Running = false;
  std::string RunID;
  std::optional<base::SysTime> StartedAt;
  std::optional<base::SysTime> StoppedAt;
  std::string LastError;
  std::optional<base::SysTime> KeepAliveUntil;
  bool KeepAliveForever = false;
  std::vector<ProcessState> Processes;
  std::vector<DeclaredProcessState> DeclaredProcesses;
  std::vector<HTTPProbeState> HTTPProbes;
  std::string LogDir;
  std::string LogURLBase;
  std::string Workdir;
  std::string StopFile;
  std::vector<std::string> RestartFiles;
  std::string StateFile;
  std::optional<TaskUsage> Usage;  // while running, once sampled

  // Status transitions. Each sets every field that goes with the new status, so that no record
  // shows a status with the timestamps or error of another.

  // A restart was asked for: shown as starting until the start records its run.
  void MarkStarting(base::SysTime now);
  // A stop was asked for: shown as stopping until the run has ended.
  void MarkStopping();
  // A run began under run_id, writing into log_dir; its processes are added as they start.
  void MarkRunning(std::string run_id, std::string log_dir, base::SysTime started_at);
  // Every process of the run exited successfully.
  void MarkDone(base::SysTime now);
  // The run ended, or never began, with this error.
  void MarkFailed(std::string error, base::SysTime now);
  // The run failed and its processes are about to be stopped; the stop ends it as an error.
  void MarkFailing(std::string error);
  // The run failed and what still runs is kept alive until `until`, or for ever without it.
  void MarkKeptAlive(std::string error, std::optional<base::SysTime> until);
  // The run was stopped: "stopped", or "error" when it had failed before.
  void MarkStopped(base::SysTime now);
  // The outcome an earlier daemon recorded for its last run (`rec`, read from `log_dir`), taken
  // back when nothing of that run runs any more: "done" and "error" (with its error) stay, any
  // other status reads "stopped".
  void MarkRestored(const TaskState& rec, std::string log_dir);
  // Ends the keep-alive window of a failed run, if it had one.
  void ClearKeepAlive();
};

inline constexpr const char* kStatusStopped = "stopped";
inline constexpr const char* kStatusStarting = "starting";
inline constexpr const char* kStatusRunning = "running";
inline constexpr const char* kStatusStopping = "stopping";
inline constexpr const char* kStatusDone = "done";
inline constexpr const char* kStatusError = "error";

// The record as state.json holds it: two-space indented JSON with a final newline.
std::string EncodeTaskState(const TaskState& s);
// Decodes a state record leniently: unknown keys are ignored, missing ones stay empty.
base::Result<TaskState> DecodeTaskState(std::string_view text);

std::vector<DeclaredProcessState> declaredProcessesFromTask(const taskconfig::Task& t);
std::vector<HTTPProbeState> httpProbesFromTask(const taskconfig::Task& t);
// The record of a newly registered task: "stopped", descriptive fields from t.
TaskState stateFromTask(const std::string& key, const std::string& project,
                        const taskconfig::Task& t);
// Copies the fields that follow the task file (name, description, ports, control files...).
void applyDefinitionFields(TaskState& s, const taskconfig::Task& t);
// Whether a task limited to `allowed` runners may run on the runner `runnerName`.
bool runnerAllowed(std::string_view runnerName, const std::vector<std::string>& allowed);

}  // namespace vantor::runner
