#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/timefmt.h"
#include "taskconfig/task.h"
#include "taskrecord/record.h"

// The state record of one task as callers see it and as it is written to state.json.
namespace vantor::runner {

using taskrecord::DeclaredProcessState;
using taskrecord::HTTPProbeState;
using taskrecord::ProcessState;
using taskrecord::ProcessUsage;
using taskrecord::TaskUsage;

// The record (its fields are listed in taskrecord/fields.h) with the runner's status transitions.
struct TaskState : taskrecord::TaskRecord {
  // Status transitions. Each sets every field that goes with the new status, so that no record
  // shows a status with the timestamps or error of another.

  // A restart was asked for: shown as starting until the start records its run.
  void MarkStarting(base::SysTime now);
  // A stop was asked for: shown as stopping until the run has ended.
  void MarkStopping();
  // A run began under run_id, writing into log_dir; its processes are added as they start.
  void MarkRunning(std::string run_id, std::string log_dir, base::SysTime started_at);
  // The run passed every readiness step (ports, HTTP probes, run commands).
  void MarkReady(base::SysTime now);
  // Every process of the run exited successfully; a run that was not ready yet is now.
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
  // The run is no longer, or not yet, ready.
  void ClearReady();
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

// The record of a newly registered task: "stopped", descriptive fields from t.
TaskState stateFromTask(const std::string& key, const std::string& project,
                        const taskconfig::Task& t);
// Copies the fields that follow the task file (name, description, ports, control files...): those
// the field list gives a source in the definition.
void applyDefinitionFields(TaskState& s, const taskconfig::Task& t);
// Whether a task limited to `allowed` runners may run on the runner `runnerName`.
bool runnerAllowed(std::string_view runnerName, const std::vector<std::string>& allowed);

}  // namespace vantor::runner
