#include "app/velmora.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/testutil.h"
#include "workspaceid/workspaceid.h"

namespace vantor::app {
namespace {

using namespace std::chrono_literals;

TEST(Velmora, RetryDelays) {
  const std::pair<int, int> cases[] = {{-3, 1}, {0, 1}, {1, 2}, {2, 5}, {3, 10}, {4, 30}, {9, 30}};
  for (auto [failures, secs] : cases) {
    EXPECT_EQ(velmoraRuntimeRetryDelay(failures).count(), secs) << failures;
  }
}

TEST(Velmora, ScanBuildsReposAndWorkspacesFromHostCatalog) {
  testutil::TempDir dir;
  dir.Write("shop/.vantor/project.yaml", "name: shop\n");
  dir.Write("shop/.vantor/tasks/api.yaml",
            "name: api\nversion: 1\nprocesses:\n  - name: m\n    cmd: sleep 1\n");
  dir.Write("wt1/.vantor/project.yaml", "name: shop\n");
  dir.Mkdir("loose");

  velmorahost::Catalog host;
  host.Projects = {{"p1", " Shop ", dir.Path("shop")},
                   {"p2", "", dir.Path("shop")},  // same root, its own repo and keys
                   {" ", "blank id", dir.Path("x")},
                   {"p3", "no root", " "}};
  host.Workspaces = {{"p1", "t1", dir.Path("wt1"), "feature", "feat", false},
                     {"p1", "t2", dir.Path("gone"), "old", "", true},  // archived: skipped
                     {"", "t3", dir.Path("loose"), "", "", false},     // blank project id
                     {"p1", "", dir.Path("shop"), "", "", false}};     // no task id: not counted
  ScanResult r = scanVelmoraCatalog(nullptr, host);

  auto repos = r.Catalog->ListRepos();
  std::map<std::string, catalog::RepoSummary> by_key;
  for (const auto& repo : repos) by_key[repo.Key] = repo;
  ASSERT_EQ(by_key.size(), 3u);  // p1, p2 and the workspace without a project id
  EXPECT_EQ(by_key["velmora:p1"].Name, "Shop");
  EXPECT_EQ(by_key["velmora:p1"].WorkspacesCount, 1);
  EXPECT_EQ(by_key["velmora:p2"].Name, "shop");
  EXPECT_FALSE(by_key.count("velmora:p3"));  // a host project without a root adds no repo
  const std::string loose_key = "velmora:root:" + dir.Path("loose");
  ASSERT_TRUE(by_key.count(loose_key));
  EXPECT_EQ(by_key[loose_key].RootDir, dir.Path("loose"));

  auto [root_ws, found] =
      r.Catalog->GetWorkspace(workspaceid::Derive("velmora:p1:project-root", dir.Path("shop")));
  ASSERT_TRUE(found);
  EXPECT_EQ(root_ws.Label, "项目根目录");
  EXPECT_TRUE(root_ws.HasRunner);
  auto [wt, wt_found] = r.Catalog->GetWorkspace(workspaceid::Derive("velmora:p1", dir.Path("wt1")));
  ASSERT_TRUE(wt_found);
  EXPECT_EQ(wt.Branch, "feat");
  EXPECT_EQ(wt.Label, "feature");
  EXPECT_EQ(wt.VelmoraTaskID, "t1");
  // The project root appears as the host project's root workspace and as a plain workspace of
  // p1, and once more for p2: three task keys for one task file.
  EXPECT_EQ(r.Tasks.size(), 3u);
  EXPECT_TRUE(r.RunnerConfigPaths.empty());
}

// Records the calls of a register function that fails while `fail` is set.
struct FakeRegister {
  std::mutex mu;
  int calls = 0;
  std::atomic<bool> fail{false};
  RegisterFn Fn() {
    return [this](const velmorahost::RuntimeRegistration&) -> base::Status {
      std::lock_guard lock(mu);
      ++calls;
      if (fail) return base::Fail("refused");
      return base::Ok();
    };
  }
  int Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
};

bool WaitCalls(FakeRegister& f, int n) {
  for (int i = 0; i < 200 && f.Calls() < n; ++i) std::this_thread::sleep_for(25ms);
  return f.Calls() >= n;
}

TEST(Velmora, RegistrationHeartbeatsWakeUpAndShutdown) {
  FakeRegister fake;
  WakeSignal wake;
  velmorahost::RuntimeRegistration rec;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::jthread loop(
      [&, c = ctx] { runVelmoraRuntimeRegistration(c, fake.Fn(), rec, 50ms, &wake); });
  EXPECT_TRUE(WaitCalls(fake, 3));  // first attempt at once, then heartbeats
  // A failure backs off for 1 s, but a wake-up retries at once.
  fake.fail = true;
  int before = fake.Calls();
  EXPECT_TRUE(WaitCalls(fake, before + 1));
  wake.Post();
  wake.Post();  // collapses with the first
  EXPECT_TRUE(WaitCalls(fake, before + 2));
  cancel();
  loop.join();
}

TEST(Velmora, ReregisterSwitchesHostAndReportsFailure) {
  velmorahost::RuntimeRegistration rec;
  rec.ListenAddr = "127.0.0.1:1";
  EXPECT_EQ(newVelmoraReregisterCallback(nullptr, rec, nullptr)("http://h", "t").error().Message(),
            "velmora host client is required");
  velmorahost::Client client("http://127.0.0.1:9", "old");
  EXPECT_EQ(newVelmoraReregisterCallback(&client, rec, nullptr)("http://h", "t").error().Message(),
            "velmora runtime register function is required");
  FakeRegister fake;
  auto cb = newVelmoraReregisterCallback(&client, rec, fake.Fn());
  auto ok = cb("http://127.0.0.1:10/", "new");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->ListenAddr, "127.0.0.1:1");
  fake.fail = true;
  EXPECT_EQ(cb("http://127.0.0.1:11", "n").error().Message(), "refused");
}

}  // namespace
}  // namespace vantor::app
