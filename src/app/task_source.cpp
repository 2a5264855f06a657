/*
 * Converts the task manager's snapshot of one task into the hub's TaskView, copying status fields
 * and reducing probes and processes to name-and-URL or name-and-ports pairs.
 */
#include "app/task_source.h"

namespace vantor::app {

std::optional<resources::TaskView> ManagerTaskSource::SnapshotTask(
    const std::string& task_key) const {
  auto st = m_->SnapshotTask(task_key);
  // When the manager returns no snapshot for the key, the hub gets no view either.
  if (!st) return std::nullopt;
  resources::TaskView v;
  v.Status = st->Status;
  v.Running = st->Running;
  v.LastError = st->LastError;
  v.Project = st->Project;
  for (const auto& p : st->HTTPProbes) v.HTTPProbes.push_back({p.Name, p.URL});
  for (const auto& p : st->Processes) v.Processes.push_back({p.Name, p.Ports});
  for (const auto& p : st->DeclaredProcesses) v.DeclaredProcesses.push_back({p.Name, p.Ports});
  return v;
}

}  // namespace vantor::app
