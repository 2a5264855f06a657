#include "ctl/wait.h"

#include <nlohmann/json.hpp>

namespace vantor::ctl {

namespace {

bool HasPorts(const TaskRecord& t) {
  for (const ProcessRecord& p : t.Processes) {
    if (!p.Ports.empty()) return true;
  }
  return false;
}

}  // namespace

RestartJudge::RestartJudge(const TaskRecord& before, bool ended_done,
                           std::chrono::milliseconds settle, PortsCheck ports_ready)
    : before_run_(before.RunID),
      ended_done_(ended_done),
      settle_(settle),
      ports_ready_(std::move(ports_ready)) {}

bool RestartJudge::IsJob(const TaskRecord& t) const {
  return !HasPorts(t) && (t.Processes.empty() || ended_done_);
}

Verdict RestartJudge::See(const TaskRecord& t, WaitClock::time_point now) {
  // The restart cleared the last error when it was asked for: any error now is this run's.
  if (t.Status == "error") return Verdict::kFailed;
  // Until the new run is recorded, the record may still show the old run's stop.
  bool new_run = !t.RunID.empty() && t.RunID != before_run_;
  if (!new_run) return Verdict::kWait;
  if (t.Status == "done") return Verdict::kDone;
  if (t.Status == "stopped") return Verdict::kStopped;
  // A job is over only when it ends; a record without processes may also be a service between
  // its run being recorded and its processes being spawned, so it is judged again on the next.
  bool up = t.Status == "running" && t.Running && !IsJob(t) && ports_ready_(t);
  if (!up) {
    ready_since_.reset();
    return Verdict::kWait;
  }
  if (!ready_since_ || ready_run_ != t.RunID) {
    ready_run_ = t.RunID;
    ready_since_ = now;
  }
  return now - *ready_since_ >= settle_ ? Verdict::kRunning : Verdict::kWait;
}

bool StopFinished(const TaskRecord& t) {
  return !t.Running && t.Status != "stopping" && t.Status != "starting";
}

bool AnyRunDone(std::string_view runs_json) {
  auto runs = nlohmann::json::parse(runs_json, nullptr, /*allow_exceptions=*/false);
  if (!runs.is_array()) return false;
  for (const auto& r : runs) {
    if (!r.is_object()) continue;
    auto status = r.find("status");
    if (status != r.end() && status->is_string() && *status == "done") return true;
  }
  return false;
}

}  // namespace vantor::ctl
