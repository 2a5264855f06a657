#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ctl/tasks.h"

// How `restart --wait` and `stop --wait` read a task's records, as its event stream brings them,
// to know when the asked-for change has had its outcome.
namespace vantor::ctl {

using WaitClock = std::chrono::steady_clock;

enum class Verdict {
  kWait,     // no outcome yet
  kRunning,  // a service is up: running, its ports accepting, and it stayed so for the settle time
  kDone,     // a job's run ended by itself without error
  kFailed,   // the run failed (or is kept alive after failing)
  kStopped,  // the new run was stopped by someone else before its outcome
};

// Whether every declared port of a record accepts connections.
using PortsCheck = std::function<bool(const TaskRecord&)>;

// Judges the records of a task after a restart was asked for. A job — a run with no processes
// of its own (only run commands), or a task without declared ports of which an earlier run ended
// "done" (all its processes ended by themselves) — is awaited until it is done; anything else is
// a service, started once it is running, its declared ports accept connections, and it stayed
// so for `settle`. An error at any point, within the settle time too, is a failure.
class RestartJudge {
 public:
  // `before` is the record read before the restart was asked for; `ended_done` says whether an
  // earlier run of the task ended "done" (AnyRunDone).
  RestartJudge(const TaskRecord& before, bool ended_done, std::chrono::milliseconds settle,
               PortsCheck ports_ready);

  // The verdict on `t`, the latest record, at `now`. Called again while nothing changes (the
  // stream's pings), so that the settle time can pass.
  Verdict See(const TaskRecord& t, WaitClock::time_point now);

  // Whether the record `t` is waited for as a job (see the class comment).
  bool IsJob(const TaskRecord& t) const;

 private:
  std::string before_run_;
  bool ended_done_;
  std::chrono::milliseconds settle_;
  PortsCheck ports_ready_;
  std::string ready_run_;  // the run that has been up since ready_since_
  std::optional<WaitClock::time_point> ready_since_;
};

// A stop is over once the task no longer runs and no change is under way.
bool StopFinished(const TaskRecord& t);

// Whether the task's run list (the JSON of `GET .../runs`) holds a run that ended "done".
bool AnyRunDone(std::string_view runs_json);

}  // namespace vantor::ctl
