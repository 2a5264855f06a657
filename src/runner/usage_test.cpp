#include "runner/usage.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <iostream>
#include <thread>

#include "base/fs.h"
#include "base/subprocess.h"
#include "base/testutil.h"
#include "runner/manager.h"
#include "runner/probes.h"
#include "runner/test_helpers.h"

namespace vantor::runner {
namespace {

namespace fs = base::fs;
using namespace std::chrono_literals;
using testing::FakeLoader;
using testing::MakeTask;
using testing::Proc;
using testing::ProcessGone;
using testing::WaitFor;

constexpr uint64_t kMiB = 1 << 20;

pid_t ReadPidFile(const std::string& path) {
  auto s = fs::ReadFile(path);
  return s && !s->empty() && s->back() == '\n' ? std::stoi(*s) : 0;
}

std::vector<pid_t> Pids(const TaskUsage& u) {
  std::vector<pid_t> out;
  for (const auto& p : u.Processes) out.push_back(p.PID);
  return out;
}

class UsageTest : public ::testing::Test {
 protected:
  void TearDown() override { m_.StopAll(base::Context::Background()); }

  void Start(const std::string& name, const std::string& cmd) {
    auto t = MakeTask(dir_.path(), name);
    t.Processes = {Proc("p", cmd)};
    loader_.Set(t);
    ASSERT_TRUE(m_.UpsertTaskWithDefaults(name, "proj", &t, {}));
    auto st = m_.Restart(base::Context::Background(), name);
    ASSERT_TRUE(st) << st.error().Message();
  }
  std::optional<TaskUsage> Usage(const std::string& name) {
    auto s = m_.SnapshotTask(name);
    return s ? s->Usage : std::nullopt;
  }
  // Samples every 200 ms until pred holds for the task's usage or 20 s pass; every sample on
  // the way is handed to `each` as well.
  bool SampleUntil(const std::string& name, const std::function<bool(const TaskUsage&)>& pred,
                   const std::function<void(const TaskUsage&)>& each = nullptr) {
    return WaitFor(
        [&] {
          std::this_thread::sleep_for(200ms);
          m_.SampleUsage();
          auto u = Usage(name);
          if (!u) return false;
          if (each) each(*u);
          return pred(*u);
        },
        20s);
  }

  testutil::TempDir dir_;
  FakeLoader loader_;
  Manager m_{loader_.Loader()};
};

// Seconds a thread has run, as the scheduler counts it (in nanoseconds, unlike the clock ticks
// of /proc/<pid>/stat the sampler reads).
double RunSeconds(pid_t pid) {
  auto text = fs::ReadFile("/proc/" + std::to_string(pid) + "/schedstat").value_or("0");
  return std::stod(text) / 1e9;
}

TEST_F(UsageTest, BusyLoopShowsTheShareOfACoreItGot) {
  Start("busy", "while :; do :; done");
  pid_t loop = m_.SnapshotTask("busy")->Processes.at(0).PID;
  m_.SampleUsage();
  // On a machine shared with others the loop may get far less than a core: each interval's
  // figure must match the scheduler's own count, and an interval in which the loop got most of
  // a core must show well above half of one.
  int intervals = 0, busy = 0;
  auto end = std::chrono::steady_clock::now() + 20s;
  while (busy < 2 && std::chrono::steady_clock::now() < end) {
    double ran0 = RunSeconds(loop);
    auto t0 = std::chrono::steady_clock::now();
    m_.SampleUsage();
    std::this_thread::sleep_for(500ms);
    double ran1 = RunSeconds(loop);
    auto t1 = std::chrono::steady_clock::now();
    m_.SampleUsage();
    double got = (ran1 - ran0) / std::chrono::duration<double>(t1 - t0).count() * 100;
    auto u = *Usage("busy");
    ++intervals;
    // Clock ticks of 10 ms over half a second, and the few moments between the readings.
    EXPECT_NEAR(u.CPUPercent, got, 12) << "interval " << intervals;
    EXPECT_LE(u.CPUPercent, 110);
    if (got > 75) {
      ++busy;
      EXPECT_GT(u.CPUPercent, 60);
    }
  }
  if (busy == 0) std::cout << "the loop never got most of a core in 20 s\n";
  auto u = *Usage("busy");
  ASSERT_EQ(u.Processes.size(), 1u);
  EXPECT_EQ(u.Processes[0].PID, loop);
  EXPECT_NE(u.Processes[0].Command.find("while :; do :; done"), std::string::npos)
      << u.Processes[0].Command;
  EXPECT_EQ(u.Processes[0].CPUPercent, u.CPUPercent);
}

TEST_F(UsageTest, ResidentMemoryOfAProcessHoldingKnownBytes) {
  // dd fills a 64 MiB buffer and blocks writing it into a pipe nobody reads.
  const std::string dd = "dd if=/dev/zero bs=64M count=1 iflag=fullblock status=none";
  Start("mem", dd + " | sleep 300");
  auto holder = [&](const TaskUsage& u) {
    return std::find_if(u.Processes.begin(), u.Processes.end(),
                        [&](const ProcessUsage& p) { return p.Command == dd; });
  };
  uint64_t rss = 0;
  EXPECT_TRUE(SampleUntil("mem",
                          [&](const TaskUsage& u) {
                            auto it = holder(u);
                            rss = it == u.Processes.end() ? 0 : it->RSSBytes;
                            return rss >= 64 * kMiB;
                          }))
      << "rss " << rss;
  auto u = *Usage("mem");
  EXPECT_LT(holder(u)->RSSBytes, 64 * kMiB + 8 * kMiB);
  // The shell and sleep come on top; nothing is counted twice.
  uint64_t sum = 0;
  for (const auto& p : u.Processes) sum += p.RSSBytes;
  EXPECT_EQ(sum, u.RSSBytes);
  EXPECT_LT(u.RSSBytes, 64 * kMiB + 32 * kMiB);
}

TEST_F(UsageTest, DescendantInItsOwnSessionIsCounted) {
  // It leaves the group only after the run was first sampled, so it is found by its marker in
  // a pass that looks only at new processes.
  std::string pidfile = dir_.Path("escaped.pid");
  Start("esc", "sleep 0.5; setsid bash -c 'echo $$ > " + pidfile + "; exec sleep 307' & wait");
  m_.SampleUsage();
  ASSERT_TRUE(Usage("esc"));
  pid_t escaped = 0;
  ASSERT_TRUE(WaitFor([&] { return (escaped = ReadPidFile(pidfile)) > 0; }));
  pid_t leader = m_.SnapshotTask("esc")->Processes.at(0).PID;
  ASSERT_NE(readProcStat(escaped)->pgid, leader);
  EXPECT_TRUE(SampleUntil("esc", [&](const TaskUsage& u) {
    auto pids = Pids(u);
    return std::find(pids.begin(), pids.end(), escaped) != pids.end();
  }));
  // The leading shell and the escaped sleep; the first sleep has ended.
  EXPECT_TRUE(SampleUntil("esc", [](const TaskUsage& u) { return u.ProcessCount == 2; }));
  ASSERT_TRUE(m_.Stop(base::Context::Background(), "esc"));
  EXPECT_TRUE(WaitFor([&] { return ProcessGone(escaped); }));
}

TEST_F(UsageTest, OnlyTheCurrentRunShowsAndASampleIsNoStateChange) {
  Start("svc", "sleep 1000; true");
  EXPECT_FALSE(Usage("svc"));  // not sampled yet
  ASSERT_TRUE(SampleUntil("svc", [](const TaskUsage& u) { return u.ProcessCount == 2; }));
  auto first = Pids(*Usage("svc"));

  uint64_t changes = m_.Changes().Serial();
  uint64_t samples = m_.UsageSamples().Serial();
  m_.SampleUsage();
  EXPECT_EQ(m_.Changes().Serial(), changes);
  EXPECT_EQ(m_.UsageSamples().Serial(), samples + 1);
  EXPECT_EQ(m_.UsageByTask().at("svc").ProcessCount, 2);
  EXPECT_TRUE(m_.UsageByTask().at("svc").Processes.empty());

  // A new run hides the old run's sample until it is sampled itself.
  ASSERT_TRUE(m_.Restart(base::Context::Background(), "svc"));
  EXPECT_FALSE(Usage("svc"));
  ASSERT_TRUE(SampleUntil("svc", [](const TaskUsage& u) { return u.ProcessCount == 2; }));
  for (pid_t pid : Pids(*Usage("svc"))) {
    EXPECT_EQ(std::count(first.begin(), first.end(), pid), 0) << pid;
  }

  ASSERT_TRUE(m_.Stop(base::Context::Background(), "svc"));
  EXPECT_FALSE(Usage("svc"));
  samples = m_.UsageSamples().Serial();
  m_.SampleUsage();  // tells that nothing runs any more
  m_.SampleUsage();
  EXPECT_FALSE(Usage("svc"));
  EXPECT_TRUE(m_.UsageByTask().empty());
  EXPECT_EQ(m_.UsageSamples().Serial(), samples + 1);
}

// The sampler on its own: processes belong to a target by group or by marker, nothing else.
TEST(UsageSampler, AttributesProcessesByGroupAndMarkerOnly) {
  auto start = [](std::vector<std::string> argv, std::optional<std::string> marker) {
    base::Spawn s;
    s.argv = std::move(argv);
    if (marker) {
      s.env = base::Environ();
      s.env->push_back(*marker);
    }
    auto c = base::Start(std::move(s));
    EXPECT_TRUE(c) << c.error().Message();
    return std::move(*c);
  };
  const std::string marker = runMarkerEntry("k:p:b", "run1");
  // a: a group of two; b: a lone process found by its marker; a stranger in neither.
  auto group = start({"bash", "-c", "sleep 311 & wait"}, std::nullopt);
  auto marked = start({"sleep", "312"}, marker);
  auto stranger = start({"sleep", "313"}, std::nullopt);
  ASSERT_TRUE(WaitFor([&] { return testing::LiveWithCmdline("sleep 311").size() == 2; }));

  UsageSampler sampler;
  std::vector<UsageTarget> targets = {
      {"k:p:a", {group.Pid()}, ""}, {"k:p:b", {}, marker}, {"k:p:idle", {}, ""}};
  auto u = sampler.Sample(targets);
  ASSERT_EQ(u.size(), 3u);
  EXPECT_EQ(u["k:p:a"].ProcessCount, 2);
  EXPECT_EQ(Pids(u["k:p:b"]), std::vector<pid_t>{marked.Pid()});
  EXPECT_EQ(u["k:p:idle"].ProcessCount, 0);
  EXPECT_EQ(sampler.FullPasses(), 1u);

  // Newcomers between passes: a marked one is taken, an unmarked one is not, and nothing is
  // judged again in full.
  auto marked2 = start({"sleep", "314"}, marker);
  auto stranger2 = start({"sleep", "315"}, std::nullopt);
  ASSERT_TRUE(WaitFor([&] {
    return !testing::LiveWithCmdline("sleep 314").empty() &&
           !testing::LiveWithCmdline("sleep 315").empty();
  }));
  u = sampler.Sample(targets);
  EXPECT_EQ(sampler.FullPasses(), 1u);
  std::vector<pid_t> want = {marked.Pid(), marked2.Pid()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Pids(u["k:p:b"]), want);
  EXPECT_EQ(u["k:p:a"].ProcessCount, 2);
  EXPECT_EQ(sampler.Following(), 4u);

  // One that exits is let go.
  (void)marked.Signal(SIGKILL);
  (void)marked.Wait(base::Context::Background());
  u = sampler.Sample(targets);
  EXPECT_EQ(Pids(u["k:p:b"]), std::vector<pid_t>{marked2.Pid()});
  EXPECT_EQ(sampler.Following(), 3u);

  // No targets: nothing followed any more.
  EXPECT_TRUE(sampler.Sample({}).empty());
  EXPECT_EQ(sampler.Following(), 0u);
  for (auto* c : {&group, &marked2, &stranger, &stranger2}) {
    (void)c->Signal(SIGKILL);
    (void)c->Wait(base::Context::Background());
  }
}

}  // namespace
}  // namespace vantor::runner
