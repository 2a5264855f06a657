/*
 * Checks each TaskState transition by applying it to a fully populated record. The result is
 * compared with the same record edited by hand only in the fields the transition is expected to
 * change, through their state.json encoding. A field that a transition sets, clears or copies
 * unexpectedly therefore shows up as a difference in the JSON. Two records are used: Before, a
 * failed run that is kept alive and already ready, and Recorded, an earlier daemon's record used
 * for the restore cases.
 */
#include "runner/task_state.h"

#include <gtest/gtest.h>

#include <functional>

namespace vantor::runner {
namespace {

using namespace std::chrono_literals;

// A fixed instant keeps the encoded timestamps the same on every run; kNow is ten seconds later
// and marks what each transition sets.
const base::SysTime kT0 = *base::ParseRFC3339("2026-01-01T12:00:00Z");
const base::SysTime kNow = kT0 + 10s;

// A failed run kept alive, with a stop time left over: every transition must say what becomes of
// each of these fields.
TaskState Before(const std::string& last_error) {
  // Every field has a non-default value: a stop time, an error, a keep-alive deadline, a process
  // and readiness. This way a transition that leaves a field alone can be told apart from one that
  // resets it.
  TaskState s;
  s.Key = "p:web";
  s.Name = "web";
  s.Status = kStatusError;
  s.Running = true;
  s.RunID = "r0";
  s.StartedAt = kT0;
  s.StoppedAt = kT0 + 1s;
  s.LastError = last_error;
  s.KeepAliveUntil = kT0 + 20s;
  s.Processes.push_back({"a", "sleep 1", {}, 42, kT0, "/l0/a.stdout.log", "/l0/a.stderr.log"});
  s.LogDir = "/l0";
  s.Ready = true;
  s.ReadyAt = kT0 + 1s;
  return s;
}

// An earlier daemon's record of its last run, as a state.json holds it.
TaskState Recorded(const std::string& status, bool running) {
  // Its RunID, LogDir, StopFile and process all differ from Before. So MarkRestored copying any of
  // them shows up, because the expected records never take them.
  TaskState r;
  r.Status = status;
  r.Running = running;
  r.RunID = "r9";
  r.StartedAt = kT0 + 2s;
  r.StoppedAt = kT0 + 3s;
  r.LastError = "exit status 3";
  r.LogDir = "/elsewhere";
  r.StopFile = "/elsewhere/stop";
  r.Processes.push_back({"b", "sleep 2", {}, 43, kT0, "", ""});
  return r;
}

struct TransitionCase {
  std::string name;
  std::string last_error_before;
  std::function<void(TaskState&)> transition;
  // Starts from a fresh Before, so only the fields it assigns are expected to change.
  std::function<void(TaskState&)> want;  // applied to the record before, field by field
};

class Transition : public ::testing::TestWithParam<TransitionCase> {};

TEST_P(Transition, SetsEveryFieldOfItsStatus) {
  const auto& c = GetParam();
  TaskState got = Before(c.last_error_before);
  c.transition(got);
  TaskState want = Before(c.last_error_before);
  c.want(want);
  // Comparing the encoded text checks the records field by field, and a mismatch prints both
  // records in full.
  EXPECT_EQ(EncodeTaskState(got), EncodeTaskState(want));
}

void NotReady(TaskState& s) {
  s.Ready = false;
  s.ReadyAt.reset();
}

void NoKeepAlive(TaskState& s) {
  s.KeepAliveUntil.reset();
  s.KeepAliveForever = false;
}

// In the Ready case Before is already ready, so only ReadyAt is expected to move to kNow.
INSTANTIATE_TEST_SUITE_P(
    Cases, Transition,
    ::testing::Values(
        TransitionCase{"Starting", "boom", [](TaskState& s) { s.MarkStarting(kNow); },
                       [](TaskState& s) {
                         // "boom" is set as the previous error so that clearing LastError is
                         // visible. Running stays true, as it already was in Before.
                         NotReady(s);
                         s.Status = kStatusStarting;
                         s.LastError.clear();
                         s.StartedAt = kNow;
                         s.StoppedAt.reset();
                       }},
        TransitionCase{"Stopping", "boom", [](TaskState& s) { s.MarkStopping(); },
                       [](TaskState& s) {
                         // StartedAt and StoppedAt are expected to keep Before's values.
                         NotReady(s);
                         s.Status = kStatusStopping;
                         s.LastError.clear();
                       }},
        TransitionCase{"Running", "boom", [](TaskState& s) { s.MarkRunning("r1", "/l1", kNow); },
                       [](TaskState& s) {
                         // Before's process with PID 42 must go, and so must the keep-alive
                         // deadline; RunID and LogDir take the new values.
                         NotReady(s);
                         s.Status = kStatusRunning;
                         s.RunID = "r1";
                         s.LogDir = "/l1";
                         s.StartedAt = kNow;
                         s.StoppedAt.reset();
                         s.LastError.clear();
                         s.Processes.clear();
                         NoKeepAlive(s);
                       }},
        TransitionCase{"Done", "", [](TaskState& s) { s.MarkDone(kNow); },
                       [](TaskState& s) {
                         // Before is already ready, so Ready and ReadyAt at kT0 + 1s are expected
                         // to stay unchanged.
                         s.Status = kStatusDone;
                         s.Running = false;
                         s.StoppedAt = kNow;
                         NoKeepAlive(s);
                       }},
        // A run that ended well has nothing left to wait for: ready, if it was not yet.
        TransitionCase{"DoneBeforeReadiness", "",
                       [](TaskState& s) {
                         // Clearing readiness first makes MarkDone set it. Ready comes back as
                         // true from the copy of Before, and ReadyAt is expected at kNow.
                         NotReady(s);
                         s.MarkDone(kNow);
                       },
                       [](TaskState& s) {
                         s.Status = kStatusDone;
                         s.Running = false;
                         s.StoppedAt = kNow;
                         NoKeepAlive(s);
                         s.ReadyAt = kNow;
                       }},
        TransitionCase{"Ready", "", [](TaskState& s) { s.MarkReady(kNow); },
                       [](TaskState& s) { s.ReadyAt = kNow; }},
        TransitionCase{"Failed", "", [](TaskState& s) { s.MarkFailed("no", kNow); },
                       [](TaskState& s) {
                         // A failed run ends: Running false, stopped at kNow, and the keep-alive
                         // cleared.
                         NotReady(s);
                         s.Status = kStatusError;
                         s.Running = false;
                         s.StoppedAt = kNow;
                         s.LastError = "no";
                         NoKeepAlive(s);
                       }},
        TransitionCase{"Failing", "", [](TaskState& s) { s.MarkFailing("no"); },
                       [](TaskState& s) {
                         // Running stays true and StoppedAt keeps kT0 + 1s, because the processes
                         // are still being stopped.
                         NotReady(s);
                         s.Status = kStatusError;
                         s.LastError = "no";
                         NoKeepAlive(s);
                       }},
        TransitionCase{"KeptAliveUntil", "", [](TaskState& s) { s.MarkKeptAlive("no", kNow + 5s); },
                       [](TaskState& s) {
                         // StoppedAt is cleared while Running stays true, and KeepAliveForever
                         // stays false because a deadline is given.
                         NotReady(s);
                         s.Status = kStatusError;
                         s.StoppedAt.reset();
                         s.LastError = "no";
                         s.KeepAliveUntil = kNow + 5s;
                       }},
        TransitionCase{"KeptAliveForever", "",
                       [](TaskState& s) { s.MarkKeptAlive("no", std::nullopt); },
                       [](TaskState& s) {
                         // Without a deadline the old KeepAliveUntil is cleared and
                         // KeepAliveForever is set instead.
                         NotReady(s);
                         s.Status = kStatusError;
                         s.StoppedAt.reset();
                         s.LastError = "no";
                         s.KeepAliveUntil.reset();
                         s.KeepAliveForever = true;
                       }},
        TransitionCase{"StoppedAfterAFailure", "boom", [](TaskState& s) { s.MarkStopped(kNow); },
                       [](TaskState& s) {
                         // The earlier error "boom" is kept, and it turns the stop into "error".
                         NotReady(s);
                         s.Status = kStatusError;
                         s.Running = false;
                         s.StoppedAt = kNow;
                         NoKeepAlive(s);
                       }},
        TransitionCase{"StoppedCleanly", "", [](TaskState& s) { s.MarkStopped(kNow); },
                       [](TaskState& s) {
                         // With no earlier error, the same stop reads "stopped".
                         NotReady(s);
                         s.Status = kStatusStopped;
                         s.Running = false;
                         s.StoppedAt = kNow;
                         NoKeepAlive(s);
                       }},
        TransitionCase{"RestoredError", "",
                       [](TaskState& s) { s.MarkRestored(Recorded(kStatusError, true), "/l9"); },
                       [](TaskState& s) {
                         // The record's Running true is not taken over. LogDir comes from the
                         // argument "/l9", not the record's "/elsewhere", and readiness is dropped
                         // because the status is not "done".
                         NotReady(s);
                         s.Status = kStatusError;
                         s.Running = false;
                         s.RunID = "r9";
                         s.StartedAt = kT0 + 2s;
                         s.StoppedAt = kT0 + 3s;
                         s.LastError = "exit status 3";
                         NoKeepAlive(s);
                         s.Processes.clear();
                         s.LogDir = "/l9";
                       }},
        // A run recorded as running whose processes are gone: nothing runs, nothing failed.
        TransitionCase{"RestoredRunning", "boom",
                       [](TaskState& s) { s.MarkRestored(Recorded(kStatusRunning, true), "/l9"); },
                       [](TaskState& s) {
                         // The earlier error "boom" and the record's "exit status 3" both become
                         // empty, because a "running" record is read back as "stopped".
                         NotReady(s);
                         s.Status = kStatusStopped;
                         s.Running = false;
                         s.RunID = "r9";
                         s.StartedAt = kT0 + 2s;
                         s.StoppedAt = kT0 + 3s;
                         s.LastError = "";
                         NoKeepAlive(s);
                         s.Processes.clear();
                         s.LogDir = "/l9";
                       }}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vantor::runner
