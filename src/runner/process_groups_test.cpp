#include "runner/process_groups.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <set>

#include "base/fs.h"
#include "base/subprocess.h"
#include "base/testutil.h"
#include "runner/test_helpers.h"

namespace vantor::runner {
namespace {

using testing::ProcessGone;
using testing::WaitFor;

base::Child StartCmd(std::vector<std::string> argv, bool own_group = true) {
  base::Spawn s;
  s.argv = std::move(argv);
  s.own_group = own_group;
  auto c = base::Start(std::move(s));
  EXPECT_TRUE(c) << c.error().Message();
  return std::move(*c);
}

base::Child StartMarked(const std::string& cmd, const std::string& marker) {
  base::Spawn s;
  s.argv = {"bash", "-c", cmd};
  auto env = base::Environ();
  env.push_back(marker);
  s.env = env;
  auto c = base::Start(std::move(s));
  EXPECT_TRUE(c) << c.error().Message();
  return std::move(*c);
}

// A record names a process; only the kernel can say it is the run's. Every row but the first
// is a process a forged record could point at.
TEST(IsLikelyManagedProcess, OnlyAGroupLeaderCarryingTheRunMarker) {
  const std::string marker = "VANTOR_RUN=ws:p:identity/run-1";
  auto marked = StartMarked("sleep 301; true", marker);
  auto unmarked = StartCmd({"bash", "-lc", "sleep 302; true"});
  auto plain = StartCmd({"sleep", "303"});
  auto no_group = StartCmd({"bash", "-c", "sleep 346; true"}, false);
  // Each has replaced the test's image (and environment) by its own.
  for (auto [pid, cmd] : {std::pair{marked.Pid(), "sleep 301"},
                          {unmarked.Pid(), "sleep 302"},
                          {plain.Pid(), "sleep"},
                          {no_group.Pid(), "sleep 346"}}) {
    ASSERT_TRUE(WaitFor([&] {
      return base::fs::ReadFile("/proc/" + std::to_string(pid) + "/cmdline")
                 .value_or("")
                 .find(cmd) != std::string::npos;
    }));
  }
  auto started = [](pid_t pid) { return processStartTime(*readProcStat(pid)); };
  struct Row {
    const char* name;
    pid_t pid;
    ProcessIdentity id;
    bool ours;
  };
  const Row rows[] = {
      {"marked_leader", marked.Pid(), {"", marker, std::nullopt}, true},
      {"marker_of_another_run", marked.Pid(), {"", "VANTOR_RUN=ws:p:identity/run-2", {}}, false},
      // The right command and start time are not enough while the environment can be read.
      {"command_and_start_without_marker",
       unmarked.Pid(),
       {"sleep 302; true", marker, started(unmarked.Pid())},
       false},
      {"record_without_command", unmarked.Pid(), {"", "", std::nullopt}, false},
      {"foreign_leader", plain.Pid(), {"sleep 303", marker, started(plain.Pid())}, false},
      {"not_a_group_leader", no_group.Pid(), {"sleep 346; true", "", std::nullopt}, false},
      {"init", 1, {"", marker, std::nullopt}, false},
      {"the_daemon", ::getpid(), {"", marker, std::nullopt}, false},
      {"the_daemons_group", ::getpgrp(), {"", marker, std::nullopt}, false},
      {"zero", 0, {"", marker, std::nullopt}, false},
      {"negative", -1, {"", marker, std::nullopt}, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(isLikelyManagedProcess(row.pid, row.id), row.ours) << row.name;
  }
  for (auto* c : {&marked, &unmarked, &plain, &no_group}) {
    (void)c->Signal(SIGKILL);
    (void)c->Wait(base::Context::Background());
  }
  EXPECT_FALSE(isLikelyManagedProcess(marked.Pid(), {"", marker, std::nullopt}));
}

// Reads a pid a test process wrote to a file once it is fully started.
pid_t WaitPidFile(const std::string& file) {
  pid_t pid = 0;
  EXPECT_TRUE(WaitFor([&] {
    auto s = base::fs::ReadFile(file);
    if (!s || s->empty() || s->back() != '\n') return false;
    pid = std::stoi(*s);
    return true;
  }));
  return pid;
}

TEST(TerminateRuns, KillsAMemberIgnoringSigtermAfterItsLeaderLeft) {
  testutil::TempDir d;
  std::string pidfile = d.Path("member.pid");
  std::string cmd = "(trap '' TERM; echo $BASHPID > " + pidfile + "; exec sleep 304) & wait";
  const std::string marker = "VANTOR_RUN=ws:p:t/run-5";
  auto leader = StartMarked(cmd, marker);
  pid_t member = 0;
  ASSERT_TRUE(WaitFor([&] {
    auto s = base::fs::ReadFile(pidfile);
    if (!s || s->empty() || s->back() != '\n') return false;
    member = std::stoi(*s);
    return testing::ProcState(member) != 0 &&
           base::fs::ReadFile("/proc/" + std::to_string(member) + "/cmdline")
                   .value_or("")
                   .rfind("sleep", 0) == 0;
  }));
  StopPlan plan;
  plan.groups = {StopTarget{leader.Pid(), ProcessIdentity{cmd, marker, std::nullopt}}};
  plan.grace = std::chrono::milliseconds(300);
  terminateRuns(base::Context::Background(), {plan});
  EXPECT_TRUE(WaitFor([&] { return ProcessGone(member); }));
  auto exit = leader.Wait(base::Context::Background());
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->String(), "signal: terminated");
}

// How a stop knows which processes may be its run's: a mark of the PID counter taken before the
// run started, none (all of /proc), or a mark from before a wrap of the counter.
enum class Since { kNone, kMark, kWrapped };
class EndsMarked : public ::testing::TestWithParam<Since> {};

// A run's descendants that left its group (a new session, a double fork) carry its marker and
// are ended with it; a process with another run's marker is left alone.
TEST_P(EndsMarked, EndsMarkedProcessesOutsideTheGroupAndSparesOthers) {
  testutil::TempDir d;
  ProcessTable table;
  std::optional<PidMark> since;
  if (GetParam() != Since::kNone) {
    since = table.Mark();
    ASSERT_TRUE(since);
    if (GetParam() == Since::kWrapped) since->wraps += 1;
  }
  // Markers of this row alone: the rows may run side by side, each ending its own.
  const std::string row = std::to_string(static_cast<int>(GetParam()));
  const std::string marker = "VANTOR_RUN=ws:p:ends-" + row + "/run-1";
  std::string cmd = "setsid sleep 305 & echo $! > " + d.Path("setsid.pid") +
                    "; (sleep 306 & echo $! > " + d.Path("double.pid") + ") ; wait";
  auto leader = StartMarked(cmd, marker);
  auto other = StartMarked("exec sleep 307", "VANTOR_RUN=ws:p:ends-" + row + "/run-2");
  pid_t setsid_pid = WaitPidFile(d.Path("setsid.pid"));
  pid_t double_pid = WaitPidFile(d.Path("double.pid"));
  ASSERT_TRUE(WaitFor([&] { return ::getpgid(setsid_pid) == setsid_pid; }));
  StopPlan plan;
  plan.groups = {StopTarget{leader.Pid(), std::nullopt}};
  plan.marker = marker;
  plan.since = since;
  terminateRuns(base::Context::Background(), {plan}, &table);
  EXPECT_TRUE(WaitFor([&] { return ProcessGone(setsid_pid) && ProcessGone(double_pid); }));
  EXPECT_FALSE(ProcessGone(other.Pid()));
  (void)leader.Wait(base::Context::Background());
}
INSTANTIATE_TEST_SUITE_P(TerminateRuns, EndsMarked,
                         ::testing::Values(Since::kNone, Since::kMark, Since::kWrapped),
                         [](const auto& i) {
                           return std::string(i.param == Since::kNone   ? "all_of_proc"
                                              : i.param == Since::kMark ? "since_mark"
                                                                        : "mark_before_wrap");
                         });

// A scan since a mark skips what is older; a mark the counter has wrapped past skips nothing.
TEST(ProcessTable, ScanSinceAMarkSeesOnlyNewerProcessesUnlessTheCounterWrapped) {
  ProcessTable table;
  auto old_proc = StartCmd({"sleep", "308"});
  auto mark = table.Mark();
  ASSERT_TRUE(mark);
  auto new_proc = StartCmd({"sleep", "309"});
  auto pids = [&](std::optional<PidMark> since) {
    std::set<pid_t> out;
    for (const auto& p : table.Scan(false, since)) out.insert(p.stat.pid);
    return out;
  };
  auto windowed = pids(mark);
  EXPECT_TRUE(windowed.count(new_proc.Pid()));
  EXPECT_FALSE(windowed.count(old_proc.Pid()));
  auto wrapped = pids(PidMark{mark->last, mark->wraps + 1});
  EXPECT_TRUE(wrapped.count(new_proc.Pid()) && wrapped.count(old_proc.Pid()));
  auto all = pids(std::nullopt);
  EXPECT_TRUE(all.count(new_proc.Pid()) && all.count(old_proc.Pid()));
  for (auto* c : {&old_proc, &new_proc}) {
    ::kill(c->Pid(), SIGKILL);
    (void)c->Wait(base::Context::Background());
  }
}

TEST(TerminateRuns, GivesATermTrapItsTimeAndKillsWhatIgnoresTermAfterTheGrace) {
  testutil::TempDir d;
  std::string trapped = "trap 'echo bye > " + d.Path("bye") + "; exit 0' TERM; echo $$ > " +
                        d.Path("a.pid") + "; while true; do sleep 0.05; done";
  std::string stubborn =
      "trap '' TERM; echo $$ > " + d.Path("b.pid") + "; while true; do sleep 0.05; done";
  auto a = StartCmd({"bash", "-c", trapped});
  auto b = StartCmd({"bash", "-c", stubborn});
  WaitPidFile(d.Path("a.pid"));
  WaitPidFile(d.Path("b.pid"));
  StopPlan pa, pb;
  pa.groups = {StopTarget{a.Pid(), std::nullopt}};
  pb.groups = {StopTarget{b.Pid(), std::nullopt}};
  pb.grace = std::chrono::milliseconds(200);
  terminateRuns(base::Context::Background(), {pa, pb});
  auto ea = a.Wait(base::Context::Background());
  auto eb = b.Wait(base::Context::Background());
  ASSERT_TRUE(ea && eb);
  EXPECT_EQ(ea->String(), "exit status 0");
  EXPECT_EQ(base::fs::ReadFile(d.Path("bye")).value_or(""), "bye\n");
  EXPECT_EQ(eb->String(), "signal: killed");
}

// A shell that replaced itself by its command is known by the marker in its environment; a
// process without the marker is not, and neither is a zombie.
TEST(IsLikelyManagedProcess, KnowsAnExecdCommandByItsMarker) {
  const std::string marker = "VANTOR_RUN=ws:p:t/run-3";
  auto execd = StartMarked("exec sleep 308", marker);
  ASSERT_TRUE(WaitFor([&] {
    return base::fs::ReadFile("/proc/" + std::to_string(execd.Pid()) + "/cmdline")
               .value_or("")
               .rfind("sleep", 0) == 0;
  }));
  ProcessIdentity id{"exec sleep 308", marker, std::nullopt};
  EXPECT_TRUE(isLikelyManagedProcess(execd.Pid(), id));
  id.marker = "VANTOR_RUN=ws:p:t/run-4";
  EXPECT_FALSE(isLikelyManagedProcess(execd.Pid(), id));
  (void)execd.Signal(SIGKILL);
  // Dead but not yet reaped: no longer ours.
  ASSERT_TRUE(WaitFor([&] { return testing::ProcState(execd.Pid()) == 'Z'; }));
  id.marker = marker;
  EXPECT_FALSE(isLikelyManagedProcess(execd.Pid(), id));
  (void)execd.Wait(base::Context::Background());
}

}  // namespace
}  // namespace vantor::runner
