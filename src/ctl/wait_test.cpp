/*
 * Drives RestartJudge through scripted record sequences, and checks StopFinished and AnyRunDone on
 * fixed inputs. Each JudgeCase lists the records a task's stream would bring after a restart, with
 * their times and port state. The parameterized test feeds them to one judge in order and needs
 * kWait up to the deciding step and the wanted verdict at it. The judge starts from run "r1", so a
 * step still carrying "r1" belongs to the old run, and the settle time is 3000 ms throughout.
 */
#include "ctl/wait.h"

#include <gtest/gtest.h>

namespace vantor::ctl {
namespace {

using std::chrono::milliseconds;

// How many processes Record gives: none (a run of commands only), one without ports, or one
// declaring port 8080.
enum class Procs { kNone, kPlain, kWithPort };

// One record as the stream brings it, `at` ms after the restart was asked for; `ports_open` is
// what a connection to the declared ports would find then.
struct Step {
  std::string status;
  std::string run_id;
  Procs procs = Procs::kPlain;
  // Milliseconds after t0 at which the judge sees this step.
  int at = 0;
  bool ports_open = true;
};

struct JudgeCase {
  std::string label;
  bool ended_done;
  std::vector<Step> steps;
  Verdict want;
  size_t decided_at;  // the index of the step that gives the verdict
};

// Running is true only for "running", "starting" and "stopping", so an "error" record reads as not
// running unless a test sets Running itself, as the kept-alive StopFinished case does.
TaskRecord Record(const Step& s) {
  TaskRecord t;
  t.Key = "ws:p:t";
  t.Name = "t";
  t.Status = s.status;
  t.RunID = s.run_id;
  t.Running = s.status == "running" || s.status == "starting" || s.status == "stopping";
  if (s.procs != Procs::kNone) {
    ProcessRecord p;
    p.Name = "main";
    p.PID = 42;
    if (s.procs == Procs::kWithPort) p.Ports = {8080};
    t.Processes.push_back(p);
  }
  return t;
}

class RestartJudgeTest : public testing::TestWithParam<JudgeCase> {};

TEST_P(RestartJudgeTest, GivesTheOutcomeAtTheRightRecord) {
  const JudgeCase& c = GetParam();
  // Steps whose run id is "r1" or empty are not the new run, so the judge waits on them.
  TaskRecord before = Record({"stopped", "r1"});
  // Captured by reference and set before each See, so the check answers with the current step's
  // ports_open.
  bool ports_open = false;
  RestartJudge judge(before, c.ended_done, milliseconds(3000),
                     [&](const TaskRecord&) { return ports_open; });
  const auto t0 = WaitClock::now();
  for (size_t i = 0; i < c.steps.size(); ++i) {
    ports_open = c.steps[i].ports_open;
    Verdict v = judge.See(Record(c.steps[i]), t0 + milliseconds(c.steps[i].at));
    // ASSERT ends the case at the first early verdict; the deciding step is checked and returns,
    // so later steps are never fed.
    if (i < c.decided_at) {
      ASSERT_EQ(v, Verdict::kWait) << "step " << i;
    } else {
      EXPECT_EQ(v, c.want) << "step " << i;
      return;
    }
  }
  // Reached only when decided_at lies past the last step.
  FAIL() << "no verdict";
}

// Worked traces with settle 3000. In ServiceUpForTheSettleTime the first "r2" record at 100 starts
// the clock; 2000 is 1900 ms in and waits; 3100 is 3000 ms in and gives kRunning. In
// PortClosingWithinTheSettleTimeStartsItAgain the closed port at 2000 resets the clock and it
// starts again at 2500, so 5000 waits and 5600 succeeds. A job (kNone, or ended_done without
// ports) is never kRunning, so its 9000 ms step still waits.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, RestartJudgeTest,
    testing::Values(
        JudgeCase{"ServiceUpForTheSettleTime",
                  false,
                  {{"starting", "r1"},
                   {"running", "r2", Procs::kPlain, 100},
                   {"running", "r2", Procs::kPlain, 2000},
                   {"running", "r2", Procs::kPlain, 3100}},
                  Verdict::kRunning,
                  3},
        JudgeCase{"CrashWithinTheSettleTimeFails",
                  false,
                  {{"running", "r2", Procs::kPlain, 100},
                   {"running", "r2", Procs::kPlain, 1500},
                   {"error", "r2", Procs::kPlain, 2100}},
                  Verdict::kFailed,
                  2},
        JudgeCase{"KeptAliveAfterAFailureFails",
                  false,
                  {{"running", "r2", Procs::kPlain, 100}, {"error", "r2", Procs::kPlain, 900}},
                  Verdict::kFailed,
                  1},
        JudgeCase{"StartFailingBeforeItsRunFails", false, {{"error", "r1"}}, Verdict::kFailed, 0},
        JudgeCase{"JobWithADoneRunIsWaitedForPastTheSettleTime",
                  true,
                  {{"running", "r2", Procs::kPlain, 100},
                   {"running", "r2", Procs::kPlain, 9000},
                   {"done", "r2", Procs::kPlain, 9500}},
                  Verdict::kDone,
                  2},
        JudgeCase{"RunCommandsOnlyIsAJob",
                  false,
                  {{"running", "r2", Procs::kNone, 100},
                   {"running", "r2", Procs::kNone, 9000},
                   {"done", "r2", Procs::kNone, 9500}},
                  Verdict::kDone,
                  2},
        JudgeCase{"ServiceWithoutProcessesYetSettlesOnceSpawned",
                  false,
                  {{"running", "r2", Procs::kNone, 10},
                   {"running", "r2", Procs::kPlain, 200},
                   {"running", "r2", Procs::kPlain, 3100},
                   {"running", "r2", Procs::kPlain, 3300}},
                  Verdict::kRunning,
                  3},
        JudgeCase{"SettleCountsFromThePortsAccepting",
                  false,
                  {{"running", "r2", Procs::kWithPort, 100, false},
                   {"running", "r2", Procs::kWithPort, 2000, true},
                   {"running", "r2", Procs::kWithPort, 4500, true},
                   {"running", "r2", Procs::kWithPort, 5100, true}},
                  Verdict::kRunning,
                  3},
        JudgeCase{"PortClosingWithinTheSettleTimeStartsItAgain",
                  false,
                  {{"running", "r2", Procs::kWithPort, 100, true},
                   {"running", "r2", Procs::kWithPort, 2000, false},
                   {"running", "r2", Procs::kWithPort, 2500, true},
                   {"running", "r2", Procs::kWithPort, 5000, true},
                   {"running", "r2", Procs::kWithPort, 5600, true}},
                  Verdict::kRunning,
                  4},
        JudgeCase{
            "DeclaredPortsMakeAServiceWhateverEarlierRunsDid",
            true,
            {{"running", "r2", Procs::kWithPort, 100}, {"running", "r2", Procs::kWithPort, 3200}},
            Verdict::kRunning,
            1},
        JudgeCase{"OldRunsStopIsNotTheOutcome",
                  false,
                  {{"stopped", "r1", Procs::kPlain, 10},
                   {"running", "r2", Procs::kPlain, 100},
                   {"running", "r2", Procs::kPlain, 3200}},
                  Verdict::kRunning,
                  2},
        JudgeCase{"NewRunStoppedBySomeoneElse",
                  false,
                  {{"running", "r2", Procs::kPlain, 100},
                   {"stopping", "r2", Procs::kPlain, 500},
                   {"stopped", "r2", Procs::kPlain, 600}},
                  Verdict::kStopped,
                  2},
        JudgeCase{"AnotherRestartStartsTheSettleTimeAgain",
                  false,
                  {{"running", "r2", Procs::kPlain, 100},
                   {"running", "r2", Procs::kPlain, 2000},
                   {"running", "r3", Procs::kPlain, 2500},
                   {"running", "r3", Procs::kPlain, 3300},
                   {"running", "r3", Procs::kPlain, 5600}},
                  Verdict::kRunning,
                  4}),
    [](const testing::TestParamInfo<JudgeCase>& info) { return info.param.label; });

// The before record has no run id, so a record with an empty RunID is still the old state and "r1"
// is new; with a zero settle time the first up record gives kRunning at once, since 0 >= 0.
TEST(RestartJudge, FirstRunOfATaskIsANewRun) {
  TaskRecord before;
  before.Key = "ws:p:t";
  before.Status = "stopped";
  RestartJudge judge(before, false, milliseconds(0), [](const TaskRecord&) { return true; });
  EXPECT_EQ(judge.See(Record({"starting", ""}), WaitClock::now()), Verdict::kWait);
  EXPECT_EQ(judge.See(Record({"running", "r1"}), WaitClock::now()), Verdict::kRunning);
}

// A finished stop needs Running false and no "stopping" or "starting" status; the kept-alive
// record shows that status "error" alone is not enough.
TEST(StopFinished, OnlyWhenNothingRunsOrIsUnderWay) {
  EXPECT_TRUE(StopFinished(Record({"stopped", "r1"})));
  EXPECT_TRUE(StopFinished(Record({"error", "r1"})));
  EXPECT_FALSE(StopFinished(Record({"stopping", "r1"})));
  EXPECT_FALSE(StopFinished(Record({"running", "r1"})));
  TaskRecord kept = Record({"error", "r1"});
  kept.Running = true;  // kept alive after a failure
  EXPECT_FALSE(StopFinished(kept));
}

// Only a JSON array holding some object whose "status" is "done" gives true; unparsable text and a
// bare object both give false, not an error.
TEST(AnyRunDone, ReadsTheRunList) {
  EXPECT_TRUE(AnyRunDone(R"([{"runId":"b","status":"error"},{"runId":"a","status":"done"}])"));
  EXPECT_FALSE(AnyRunDone(R"([{"runId":"b","status":"stopped"},{"runId":"a","status":"error"}])"));
  EXPECT_FALSE(AnyRunDone("[]"));
  EXPECT_FALSE(AnyRunDone("not json"));
  EXPECT_FALSE(AnyRunDone(R"({"status":"done"})"));
}

}  // namespace
}  // namespace vantor::ctl
