/*
 * Holds the runner's status transitions on TaskState; each method sets or clears every field that
 * belongs with the status it enters. It also covers state.json encoding and decoding delegated to
 * taskrecord, the initial "stopped" record of a new task, and the check of a task's allowed
 * runners.
 */
#include "runner/task_state.h"

#include "base/strings.h"

namespace vantor::runner {

std::string EncodeTaskState(const TaskState& s) { return taskrecord::EncodeStateFile(s); }

base::Result<TaskState> DecodeTaskState(std::string_view text) {
  auto decoded = taskrecord::DecodeStateFile(text);
  if (!decoded) return base::Fail(decoded.error());
  TaskState s;
  // TaskState adds only methods to TaskRecord, so assigning the base part fills the whole record.
  static_cast<taskrecord::TaskRecord&>(s) = std::move(*decoded);
  return s;
}

void applyDefinitionFields(TaskState& s, const taskconfig::Task& t) {
  taskrecord::CopyDefinitionFields(s, t);
}

TaskState stateFromTask(const std::string& key, const std::string& project,
                        const taskconfig::Task& t) {
  TaskState s;
  s.Key = key;
  s.Project = project;
  // The status is set before the definition fields are copied, so copying does not change it.
  s.Status = kStatusStopped;
  applyDefinitionFields(s, t);
  return s;
}

// RunID, Processes and the keep-alive fields stay as they were until MarkRunning replaces or
// clears them.
void TaskState::MarkStarting(base::SysTime now) {
  ClearReady();
  Status = kStatusStarting;
  Running = true;
  LastError.clear();
  StartedAt = now;
  StoppedAt.reset();
}

// StartedAt and StoppedAt are left as they were, since the run has not ended yet.
void TaskState::MarkStopping() {
  ClearReady();
  Status = kStatusStopping;
  Running = true;
  LastError.clear();
}

void TaskState::MarkRunning(std::string run_id, std::string log_dir, base::SysTime started_at) {
  ClearReady();
  Status = kStatusRunning;
  Running = true;
  RunID = std::move(run_id);
  StartedAt = started_at;
  StoppedAt.reset();
  LastError.clear();
  ClearKeepAlive();
  // Processes start empty because the run adds them as they start.
  Processes.clear();
  LogDir = std::move(log_dir);
}

void TaskState::MarkReady(base::SysTime now) {
  Ready = true;
  ReadyAt = now;
}

void TaskState::MarkDone(base::SysTime now) {
  // A run that was already ready keeps its earlier ReadyAt; otherwise it becomes ready at now.
  if (!Ready) MarkReady(now);
  Status = kStatusDone;
  Running = false;
  StoppedAt = now;
  ClearKeepAlive();
}

void TaskState::MarkFailed(std::string error, base::SysTime now) {
  ClearReady();
  Status = kStatusError;
  Running = false;
  StoppedAt = now;
  LastError = std::move(error);
  ClearKeepAlive();
}

// Unlike MarkFailed, this leaves Running and StoppedAt as they were, because the processes are
// still being stopped.
void TaskState::MarkFailing(std::string error) {
  ClearReady();
  Status = kStatusError;
  LastError = std::move(error);
  ClearKeepAlive();
}

void TaskState::MarkKeptAlive(std::string error, std::optional<base::SysTime> until) {
  ClearReady();
  Status = kStatusError;
  Running = true;
  StoppedAt.reset();
  LastError = std::move(error);
  KeepAliveUntil = until;
  // KeepAliveForever is true exactly when no deadline is given.
  KeepAliveForever = !until;
}

void TaskState::MarkStopped(base::SysTime now) {
  ClearReady();
  // Example: MarkFailing("no") followed by MarkStopped ends as "error" with "no"; with an empty
  // LastError the status is "stopped".
  Status = LastError.empty() ? kStatusStopped : kStatusError;
  Running = false;
  StoppedAt = now;
  ClearKeepAlive();
}

void TaskState::MarkRestored(const TaskState& rec, std::string log_dir) {
  // Example: a record saying "running" becomes "stopped" with an empty LastError, even if the
  // record held an error.
  const bool finished = rec.Status == kStatusDone || rec.Status == kStatusError;
  Status = finished ? rec.Status : kStatusStopped;
  Running = false;
  RunID = rec.RunID;
  StartedAt = rec.StartedAt;
  StoppedAt = rec.StoppedAt;
  LastError = rec.Status == kStatusError ? rec.LastError : "";
  // Only a finished run keeps its readiness: nothing of any other runs now.
  Ready = rec.Status == kStatusDone && rec.Ready;
  ReadyAt = Ready ? rec.ReadyAt : std::nullopt;
  ClearKeepAlive();
  Processes.clear();
  LogDir = std::move(log_dir);
}

void TaskState::ClearReady() {
  Ready = false;
  ReadyAt.reset();
}

void TaskState::ClearKeepAlive() {
  KeepAliveUntil.reset();
  KeepAliveForever = false;
}

bool runnerAllowed(std::string_view runnerName, const std::vector<std::string>& allowed) {
  // An empty list allows any runner, including a blank name. Otherwise both sides are trimmed, so
  // " a " matches "a\n", and a blank name is refused.
  if (allowed.empty()) return true;
  std::string_view name = base::TrimSpace(runnerName);
  if (name.empty()) return false;
  for (const auto& a : allowed) {
    if (base::TrimSpace(a) == name) return true;
  }
  return false;
}

}  // namespace vantor::runner
