#include "runner/process_groups.h"

#include <gtest/gtest.h>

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

TEST(IsLikelyManagedProcess, RecognisesOnlyBashGroupLeadersRunningTheCommand) {
  auto bash = StartCmd({"bash", "-lc", "sleep 301; true"});
  auto plain = StartCmd({"sleep", "302"});
  auto no_group = StartCmd({"bash", "-c", "sleep 303; true"}, false);
  // bash has read its command line once /proc shows it as bash.
  ASSERT_TRUE(WaitFor([&] {
    return base::fs::ReadFile("/proc/" + std::to_string(bash.Pid()) + "/cmdline")
               .value_or("")
               .find("sleep 301") != std::string::npos;
  }));
  EXPECT_TRUE(isLikelyManagedProcess(bash.Pid(), "sleep 301; true"));
  EXPECT_TRUE(isLikelyManagedProcess(bash.Pid(), "  "));
  EXPECT_FALSE(isLikelyManagedProcess(bash.Pid(), "something else"));
  EXPECT_FALSE(isLikelyManagedProcess(plain.Pid(), "sleep 302"));  // not bash
  EXPECT_FALSE(isLikelyManagedProcess(no_group.Pid(), ""));        // not a group leader
  EXPECT_FALSE(isLikelyManagedProcess(0, ""));
  EXPECT_FALSE(isLikelyManagedProcess(-1, ""));
  for (auto* c : {&bash, &plain, &no_group}) {
    (void)c->Signal(SIGKILL);
    (void)c->Wait(base::Context::Background());
  }
  EXPECT_FALSE(isLikelyManagedProcess(bash.Pid(), ""));
}

TEST(TerminateProcessGroups, KillsAMemberIgnoringSigtermAfterItsLeaderLeft) {
  testutil::TempDir d;
  std::string pidfile = d.Path("member.pid");
  std::string cmd = "(trap '' TERM; echo $BASHPID > " + pidfile + "; exec sleep 304) & wait";
  auto leader = StartCmd({"bash", "-lc", cmd});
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
  terminateProcessGroups(base::Context::Background(), {StopTarget{leader.Pid(), cmd}});
  EXPECT_TRUE(WaitFor([&] { return ProcessGone(member); }));
  auto exit = leader.Wait(base::Context::Background());
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->String(), "signal: terminated");
}

}  // namespace
}  // namespace vantor::runner
