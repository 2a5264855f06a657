/*
 * Tests the scan that builds a catalog and a map of task keys, and the Reconciler that applies
 * scans to a live runner manager, catalog and resource hub. scanAll is called directly with a
 * runner config, explicit project directories and a projects root. The Reconciler tests drive
 * reloadAll, refreshRepo and refreshWorkspace in sequence on one instance. They check that a file
 * that stops loading leaves its task running with a workspace problem, that a problem prints once
 * per change, and that a host client replaces the local sources. The git fixtures shell out to
 * git, so these tests need a git binary on the path.
 */
#include "scanning/scan.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/fs.h"
#include "base/testutil.h"
#include "scanning/reconciler.h"
#include "velmorahost/testhost.h"
#include "workspaceid/workspaceid.h"

namespace vantor::scanning {
namespace {

using testutil::Sh;

// Builds minimal task YAML with one process running sleep 30, so a task started from it is still
// running when a test inspects it.
std::string Task(const std::string& name) {
  return "name: " + name + "\nversion: 1\nprocesses:\n  - name: main\n    cmd: sleep 30\n";
}

// A git repository at <dir>/repo with a project and a linked worktree at <dir>/repo-feature.
struct GitFixture {
  testutil::TempDir dir;
  // These initializers call dir.Path, so dir must stay declared before repo and feature: members
  // are constructed in declaration order.
  std::string repo = dir.Path("repo");
  std::string feature = dir.Path("repo-feature");

  // The files are committed before the worktree is added, so the feature worktree checks out the
  // same project and both task files. EXPECT_EQ is used because a gtest fatal assertion cannot be
  // used in a constructor.
  GitFixture() {
    dir.Write("repo/.vantor/project.yaml", "name: shop\n");
    dir.Write("repo/.vantor/tasks/api.yaml", Task("api"));
    dir.Write("repo/.vantor/tasks/dup/task.yaml", Task("api"));  // same name, later file wins
    EXPECT_EQ(Sh("cd " + repo +
                 " && git init -q -b main && git add -A && "
                 "git -c user.name=t -c user.email=t@t commit -qm init && "
                 "git worktree add -q -b feature " +
                 feature),
              0);
  }
  // Rewrites vantor.yaml on each call and returns its path, with rootDir relative to the temp dir.
  // Tests pass the result straight to scanAll or the Reconciler.
  std::string Config() const {
    return dir.Write("vantor.yaml", "repos:\n  - rootDir: repo\n    name: shop\n");
  }
};

TEST(Scan, GitRepoWorktreesKeysAndDuplicateNames) {
  GitFixture fx;
  // Judging by the later calls, the arguments are the context, the previous catalog (null on a
  // first scan), the runner config path, the explicit project directories and the projects root.
  auto r = scanAll(base::Context::Background(), nullptr, fx.Config(), {}, "");
  ASSERT_TRUE(r) << r.error().Message();
  // A git repository's key is the path of its .git directory, shared by the main checkout and its
  // linked worktree.
  const std::string repo_key = fx.repo + "/.git";
  auto repos = r->Catalog->ListRepos();
  ASSERT_EQ(repos.size(), 1u);
  EXPECT_EQ(repos[0].Key, repo_key);
  // The main checkout is listed first and the linked worktree second, as the index checks below
  // rely on.
  EXPECT_EQ(repos[0].WorkspacesCount, 2);
  auto ws = r->Catalog->ListWorkspaces(repo_key);
  ASSERT_EQ(ws.size(), 2u);
  EXPECT_EQ(ws[0].RootDir, fx.repo);
  EXPECT_EQ(ws[0].Branch, "main");
  EXPECT_EQ(ws[1].Branch, "feature");
  EXPECT_EQ(ws[0].Key, workspaceid::Derive(repo_key, fx.repo));
  // The linked worktree has the project too (it was committed) and gets its own task key.
  const std::string key = ws[0].Key + ":shop:api";
  ASSERT_TRUE(r->Tasks.count(key));
  EXPECT_EQ(r->Tasks.at(key).Task.SourcePath, fx.repo + "/.vantor/tasks/dup/task.yaml");
  EXPECT_TRUE(r->Tasks.count(ws[1].Key + ":shop:api"));
  // Two tasks in all: one api per workspace, the two files of that name collapsing into one entry
  // each.
  EXPECT_EQ(r->Tasks.size(), 2u);
  // The scan result also records which project and runner config files it read, keyed by full
  // path.
  EXPECT_EQ(r->ProjectConfigPaths.count(fx.repo + "/.vantor/project.yaml"), 1u);
  EXPECT_EQ(r->RunnerConfigPaths.count(fx.dir.Path("vantor.yaml")), 1u);
}

TEST(Scan, DetachedWorktreeWithoutProject) {
  GitFixture fx;
  // The detached worktree has its .vantor removed after checkout, so it is a workspace without a
  // project.
  ASSERT_EQ(Sh("cd " + fx.repo + " && git worktree add -q --detach " + fx.dir.Path("det") +
               " && rm -rf " + fx.dir.Path("det") + "/.vantor"),
            0);
  auto r = scanAll(base::Context::Background(), nullptr, fx.Config(), {}, "");
  ASSERT_TRUE(r);
  bool seen = false;
  // An empty repo key is used to list workspaces of every repo, and the loop picks out the
  // detached one by its root.
  for (const auto& ws : r->Catalog->ListWorkspaces("")) {
    if (ws.RootDir != fx.dir.Path("det")) continue;
    seen = true;
    EXPECT_TRUE(ws.Detached);
    EXPECT_EQ(ws.Branch, "");
    EXPECT_FALSE(ws.HasRunner);
  }
  EXPECT_TRUE(seen);
}

TEST(Scan, FailingListingKeepsPreviousCatalogEntries) {
  GitFixture fx;
  auto first = scanAll(base::Context::Background(), nullptr, fx.Config(), {}, "");
  ASSERT_TRUE(first);
  // Moving .git away makes the listing of this repository fail on the next scan.
  ASSERT_EQ(Sh("mv " + fx.repo + "/.git " + fx.repo + "/.git-away"), 0);
  // The first scan's catalog is passed as the previous one. The repo and its two task refs survive
  // from it even though no task loads, so Tasks is empty.
  auto second = scanAll(base::Context::Background(), first->Catalog.get(), fx.Config(), {}, "");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Catalog->ListTaskRefs("", "").size(), 2u);
  EXPECT_TRUE(second->Tasks.empty());
  EXPECT_EQ(second->Catalog->ListRepos().size(), 1u);
}

TEST(Scan, ProjectDirectoriesAndProjectsRootOverlap) {
  testutil::TempDir dir;
  dir.Write("root/p/.vantor/project.yaml", "name: p\n");
  dir.Write("root/p/.vantor/tasks/a.yaml", Task("a"));
  dir.Write("root/q/.vantor/project.yaml", "name: q\n");  // no tasks: HasRunner, count 0
  // root/p is given both as a project directory and found under the projects root. The expected
  // two repos (p and q) show it is counted once.
  auto r =
      scanAll(base::Context::Background(), nullptr, "", {dir.Path("root/p")}, dir.Path("root"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Catalog->ListRepos().size(), 2u);
  // A repo that is a plain project directory, not a git repository, is keyed as "dir:" followed by
  // its path.
  auto ws = r->Catalog->ListWorkspaces("dir:" + dir.Path("root/q"));
  ASSERT_EQ(ws.size(), 1u);
  EXPECT_TRUE(ws[0].HasRunner);
  auto projects = r->Catalog->ListProjects(ws[0].Key);
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0].TasksCount, 0);
  EXPECT_EQ(r->Tasks.size(), 1u);
}

TEST(Scan, ProjectRootsWalk) {
  testutil::TempDir dir;
  dir.Write("b/.vantor/project.yaml", "");
  dir.Write("a/x/.vantor/project.yaml", "");
  dir.Write("a/.vantor/notproject.yaml", "");
  // Only directories holding .vantor/project.yaml count: a has just notproject.yaml, so it is not
  // a root, but its child a/x is. The result comes back sorted even though b was written first.
  auto roots = discoverProjectRoots(dir.path());
  ASSERT_TRUE(roots);
  EXPECT_EQ(*roots, (std::vector<std::string>{dir.Path("a/x"), dir.Path("b")}));
  // A root that does not exist is an error, not an empty list.
  EXPECT_FALSE(discoverProjectRoots(dir.Path("missing")));
}

// The live objects a reconciler applies scans to, stopped at the end.
struct Live {
  runner::Manager manager;
  catalog::Catalog catalog;
  resources::Hub hub;
  Targets targets() { return {manager, catalog, hub}; }
  ~Live() { manager.StopAll(base::Context::Background()); }
};

class ReconcileTest : public testing::Test, public CatalogListener {
 protected:
  // The Reconciler sees only the project directory p and has no host client. The task files are
  // written in SetUp, after it exists, so each test's first reloadAll is what picks them up.
  ReconcileTest()
      : rec_(s_.targets(), {.ProjectDirs = {dir_.Path("p")}}, nullptr,
             base::Context::Background()) {
    rec_.SetListener(this);
  }
  void SetUp() override {
    dir_.Write("p/.vantor/project.yaml", "name: p\n");
    dir_.Write("p/.vantor/tasks/a.yaml", Task("a"));
    dir_.Write("p/.vantor/tasks/b.yaml", Task("b"));
  }
  // Counts every apply the Reconciler announces; ReconcileProblems expects one per rescan.
  void CatalogChanged() override { ++applied_; }

  // Declaration order matters: rec_ is built in the constructor's initializer list from dir_ and
  // s_, which must already exist.
  testutil::TempDir dir_;
  Live s_;
  Reconciler rec_;
  int applied_ = 0;
};

TEST_F(ReconcileTest, RemovedTaskFileDropsTaskAfterReload) {
  // Both task files load into the manager and the catalog. Removing one and reloading must drop it
  // from both.
  ASSERT_TRUE(rec_.reloadAll());
  EXPECT_EQ(s_.manager.TaskNames().size(), 2u);
  EXPECT_EQ(s_.catalog.ListTaskRefs("", "").size(), 2u);
  ASSERT_TRUE(base::fs::Remove(dir_.Path("p/.vantor/tasks/b.yaml")));
  ASSERT_TRUE(rec_.reloadAll());
  auto names = s_.manager.TaskNames();
  ASSERT_EQ(names.size(), 1u);
  // Task names end in ":<project>:<task>", so the survivor is found by that suffix.
  EXPECT_NE(names[0].find(":p:a"), std::string::npos);
  EXPECT_EQ(s_.catalog.ListTaskRefs("", "").size(), 1u);
}

// A file that stops loading is no reason to stop what runs: the task stays on its last good
// definition, listed, with the problem shown, until the file is fixed or removed.
struct BreakCase {
  const char* name;
  const char* file;     // relative to the project
  const char* content;  // nullptr: a FIFO
  const char* problem;  // the problem's path, relative to the project
};
class HeldTasks : public ReconcileTest, public testing::WithParamInterface<BreakCase> {};
TEST_P(HeldTasks, RunningTaskKeepsItsProcessesUntilFixed) {
  const BreakCase& c = GetParam();
  ASSERT_TRUE(rec_.reloadAll());
  auto names = s_.manager.TaskNames();
  ASSERT_EQ(names.size(), 2u);
  // names[0] is whichever task is listed first. The test only needs one task to follow.
  const std::string a = names[0];
  // Restart is what gets the task running here; its RunID identifies this run for the checks that
  // follow.
  ASSERT_TRUE(s_.manager.Restart(base::Context::Background(), a));
  auto before = s_.manager.SnapshotTask(a);
  ASSERT_TRUE(before && before->Running);

  if (c.content != nullptr) {
    dir_.Write("p/" + std::string(c.file), c.content);
  } else {
    // The FIFO needs its envs directory made first. Its problem is then reported at .vantor rather
    // than at the file itself.
    ASSERT_TRUE(base::fs::MkdirAll(dir_.Path("p/.vantor/envs")));
    ASSERT_TRUE(testutil::MakeSpecial(dir_.Path("p/" + std::string(c.file)), "fifo"));
  }
  ASSERT_TRUE(rec_.reloadAll());
  EXPECT_EQ(s_.manager.TaskNames().size(), 2u);
  EXPECT_EQ(s_.catalog.ListTaskRefs("", "").size(), 2u);
  auto during = s_.manager.SnapshotTask(a);
  ASSERT_TRUE(during);
  // Reloading with a broken file must not restart the held task: the RunID is the same run as
  // before.
  EXPECT_EQ(during->RunID, before->RunID);
  EXPECT_TRUE(during->Running);
  auto ws = s_.catalog.ListWorkspaces("");
  ASSERT_EQ(ws.size(), 1u);
  EXPECT_TRUE(ws[0].HasRunner);
  EXPECT_EQ(s_.catalog.ListProjects(ws[0].Key).size(), 1u);
  ASSERT_EQ(ws[0].Problems.size(), 1u);
  EXPECT_EQ(ws[0].Problems[0].Path, dir_.Path("p/" + std::string(c.problem)));

  // Fixed: the task file loads again and the run goes on.
  ASSERT_TRUE(base::fs::Remove(dir_.Path("p/" + std::string(c.file))));
  // Both files are rewritten because each case breaks a different one; in the task-file case the
  // Remove above deleted a.yaml itself.
  dir_.Write("p/.vantor/project.yaml", "name: p\n");
  dir_.Write("p/.vantor/tasks/a.yaml", Task("a"));
  ASSERT_TRUE(rec_.reloadAll());
  EXPECT_EQ(s_.manager.TaskNames().size(), 2u);
  // The definition loads unchanged, so the run is not restarted and its RunID stays the same.
  EXPECT_EQ(s_.manager.SnapshotTask(a)->RunID, before->RunID);
  EXPECT_TRUE(s_.catalog.ListWorkspaces("")[0].Problems.empty());

  // Removed: now it goes, and its processes with it.
  ASSERT_TRUE(base::fs::Remove(dir_.Path("p/.vantor/tasks/a.yaml")));
  ASSERT_TRUE(rec_.reloadAll());
  // Once the file is gone for real, the task is no longer held: SnapshotTask finds nothing and
  // only b remains.
  EXPECT_FALSE(s_.manager.SnapshotTask(a));
  EXPECT_EQ(s_.manager.TaskNames().size(), 1u);
}
INSTANTIATE_TEST_SUITE_P(
    Scan, HeldTasks,
    testing::Values(BreakCase{"TaskFileTypo", ".vantor/tasks/a.yaml", "name: a\nprocesses: [\n",
                              ".vantor/tasks/a.yaml"},
                    BreakCase{"ProjectFileTypo", ".vantor/project.yaml", "name: [p\n",
                              ".vantor/project.yaml"},
                    BreakCase{"FifoAmongEnvFiles", ".vantor/envs/000-a.env", nullptr, ".vantor"}),
    [](const auto& info) { return std::string(info.param.name); });

// A file that keeps failing is reported when it starts failing, not at every rescan.
TEST_F(ReconcileTest, EachProblemIsPrintedOncePerChange) {
  ASSERT_TRUE(rec_.reloadAll());
  const std::string bad = dir_.Write("p/.vantor/tasks/bad.yaml", "name: bad\nprocesses: [\n");
  // Runs one rescan with stderr captured and returns whatever it printed.
  auto printed = [&](const std::function<base::Status()>& rescan) {
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(rescan());
    return ::testing::internal::GetCapturedStderr();
  };
  auto reload = [&] { return rec_.reloadAll(); };
  auto workspace = [&] { return rec_.refreshWorkspace(s_.catalog.ListWorkspaces("")[0].Key); };
  // Messages are printed as "vantor: <path>: <message>".
  const std::string line =
      "vantor: " + bad + ": yaml: line 3, column 1: end of sequence flow not found\n";
  EXPECT_EQ(printed(reload), line);
  // Same failure again: a second reload, and then a workspace refresh, print nothing, so the
  // memory of what was reported spans rescan kinds.
  EXPECT_EQ(printed(reload), "");
  EXPECT_EQ(printed(workspace), "");
  dir_.Write("p/.vantor/tasks/bad.yaml", "name: bad\nprocesses: {\n");
  // A different syntax error is a new failure and prints again. Deleting the file afterwards
  // clears it without printing anything.
  EXPECT_NE(printed(workspace), "");  // failing anew, in another way
  ASSERT_TRUE(base::fs::Remove(bad));
  EXPECT_EQ(printed(reload), "");
}

TEST_F(ReconcileTest, BrokenProjectEnvKeepsTasksUntilFixed) {
  ASSERT_TRUE(rec_.reloadAll());
  EXPECT_EQ(s_.manager.TaskNames().size(), 2u);
  dir_.Write("p/.vantor/.env", "X=1\n");
  // Pointing the project file's envFiles at .vantor/.env leaves both tasks in place with one
  // workspace problem.
  dir_.Write("p/.vantor/project.yaml", "name: p\nenvFiles: [.vantor/.env]\n");
  ASSERT_TRUE(rec_.reloadAll());
  EXPECT_EQ(s_.manager.TaskNames().size(), 2u);
  EXPECT_EQ(s_.catalog.ListWorkspaces("")[0].Problems.size(), 1u);
  // Still watched, so that fixing it clears the problem.
  EXPECT_TRUE(rec_.IsConfigPath(dir_.Path("p/.vantor/project.yaml")));
  dir_.Write("p/.vantor/project.yaml", "name: p\n");
  ASSERT_TRUE(rec_.reloadAll());
  EXPECT_EQ(s_.manager.TaskNames().size(), 2u);
  EXPECT_TRUE(s_.catalog.ListWorkspaces("")[0].Problems.empty());
}

// A broken task file shows as a problem of its workspace after every kind of rescan, the others
// still load, and every apply tells the web server.
struct RescanCase {
  const char* name;
  int how;  // 0 reload, 1 refresh repo, 2 refresh workspace
};
class ReconcileProblems : public ReconcileTest, public testing::WithParamInterface<RescanCase> {};
TEST_P(ReconcileProblems, BrokenTaskFileListed) {
  ASSERT_TRUE(rec_.reloadAll());
  // The broken file is written after the first apply, so the workspace starts with no problems.
  const std::string broken = dir_.Write("p/.vantor/tasks/bad.yaml", "name: bad\nprocesses: [\n");
  auto ws = s_.catalog.ListWorkspaces("");
  ASSERT_EQ(ws.size(), 1u);
  EXPECT_TRUE(ws[0].Problems.empty());
  switch (GetParam().how) {
    case 0:
      ASSERT_TRUE(rec_.reloadAll());
      break;
    case 1:
      ASSERT_TRUE(rec_.refreshRepo(ws[0].RepoKey));
      break;
    default:
      ASSERT_TRUE(rec_.refreshWorkspace(ws[0].Key));
      break;
  }
  // One apply for the initial reloadAll and one for the rescan under test, whichever kind it was.
  EXPECT_EQ(applied_, 2);
  // The broken file adds no task: only a and b are in the manager.
  EXPECT_EQ(s_.manager.TaskNames().size(), 2u);
  // GetWorkspace returns the workspace with a found flag instead of an error.
  auto [after, found] = s_.catalog.GetWorkspace(ws[0].Key);
  ASSERT_TRUE(found);
  ASSERT_EQ(after.Problems.size(), 1u);
  EXPECT_EQ(after.Problems[0].Path, broken);
  EXPECT_EQ(after.Problems[0].Message, "yaml: line 3, column 1: end of sequence flow not found");
}
INSTANTIATE_TEST_SUITE_P(Scan, ReconcileProblems,
                         testing::Values(RescanCase{"Reload", 0}, RescanCase{"RefreshRepo", 1},
                                         RescanCase{"RefreshWorkspace", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReconcileTest, RefreshErrors) {
  ASSERT_TRUE(rec_.reloadAll());
  // A key of only whitespace counts as missing, the same as an empty one.
  EXPECT_EQ(rec_.refreshRepo(" ").error().Message(), "repoKey missing");
  EXPECT_EQ(rec_.refreshRepo("nope").error().Message(), "repo not found");
  EXPECT_EQ(rec_.refreshWorkspace("").error().Message(), "workspaceKey missing");
  EXPECT_EQ(rec_.refreshWorkspace("nope").error().Message(), "workspace not found");
  // reconcileAll rejects a null scan result outright.
  EXPECT_EQ(rec_.reconcileAll(nullptr).error().Message(), "scan result missing");
  // A refresh of the project directory picks up a new task file.
  dir_.Write("p/.vantor/tasks/c.yaml", Task("c"));
  // A refresh by the directory repo key picks up the new task c; the workspace refresh that
  // follows drops the removed a, taking three tasks down to two.
  ASSERT_TRUE(rec_.refreshRepo("dir:" + dir_.Path("p")));
  EXPECT_EQ(s_.manager.TaskNames().size(), 3u);
  auto ws = s_.catalog.ListWorkspaces("");
  ASSERT_EQ(ws.size(), 1u);
  ASSERT_TRUE(base::fs::Remove(dir_.Path("p/.vantor/tasks/a.yaml")));
  ASSERT_TRUE(rec_.refreshWorkspace(ws[0].Key));
  EXPECT_EQ(s_.manager.TaskNames().size(), 2u);
}

// With a host, the host's catalog stands in for the sources: every kind of rescan fetches it
// again and applies all of it, and a host that cannot answer leaves the applied state alone.
class HostReconcile : public testing::TestWithParam<RescanCase> {};
TEST_P(HostReconcile, EveryRescanReadsTheWholeHostCatalog) {
  velmorahost::TestHost host;
  ASSERT_TRUE(host.Ok());
  testutil::TempDir dir;
  dir.Write("shop/.vantor/project.yaml", "name: shop\n");
  dir.Write("shop/.vantor/tasks/api.yaml", Task("api"));
  // The host's catalog names one project, shop, with its repoRoot at the temp dir's shop
  // directory, and no workspaces.
  host.SetCatalog(R"({"version":1,"generation":1,"projects":[{"velmoraProjectId":"p1",)"
                  R"("name":"shop","repoRoot":")" +
                  dir.Path("shop") + R"("}],"workspaces":[]})");
  velmorahost::Client client(host.BaseURL(), "tok");
  Live s;
  // Sources the host replaces: nothing is ever read from them.
  Reconciler rec(s.targets(), {.ProjectDirs = {dir.Path("missing")}}, &client,
                 base::Context::Background());
  // The one task comes from the shop directory the host named, not from the configured project
  // directory, which does not exist.
  ASSERT_TRUE(rec.reloadAll());
  ASSERT_EQ(s.manager.TaskNames().size(), 1u);
  auto ws = s.catalog.ListWorkspaces("");
  ASSERT_EQ(ws.size(), 1u);

  dir.Write("shop/.vantor/tasks/web.yaml", Task("web"));
  // The refresh cases pass keys that match nothing. They still succeed because each rescan fetches
  // the whole host catalog again, for a second /catalog request in all.
  switch (GetParam().how) {
    case 0:
      ASSERT_TRUE(rec.reloadAll());
      break;
    case 1:
      ASSERT_TRUE(rec.refreshRepo("not-a-repo"));
      break;
    default:
      ASSERT_TRUE(rec.refreshWorkspace("not-a-workspace"));
      break;
  }
  EXPECT_EQ(host.Requests("/catalog").size(), 2u);
  EXPECT_EQ(s.manager.TaskNames().size(), 2u);
  EXPECT_TRUE(rec.IsConfigPath(dir.Path("shop/.vantor/project.yaml")));

  // With the host answering 500, reloadAll fails and the two tasks and one workspace already
  // applied stay.
  host.SetAnswer("/catalog", velmorahost::HostAnswer::Code(500));
  EXPECT_FALSE(rec.reloadAll());
  EXPECT_EQ(s.manager.TaskNames().size(), 2u);
  EXPECT_EQ(s.catalog.ListWorkspaces("").size(), 1u);
}
INSTANTIATE_TEST_SUITE_P(Scan, HostReconcile,
                         testing::Values(RescanCase{"Reload", 0}, RescanCase{"RefreshRepo", 1},
                                         RescanCase{"RefreshWorkspace", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Reconcile, RefreshRepoDropsVanishedWorktree) {
  GitFixture fx;
  Live s;
  // This Reconciler is configured through a runner config naming the git repository instead of
  // project directories.
  Reconciler rec(s.targets(), {.RunnerConfig = fx.Config()}, nullptr, base::Context::Background());
  ASSERT_TRUE(rec.reloadAll());
  EXPECT_EQ(s.manager.TaskNames().size(), 2u);
  ASSERT_EQ(Sh("cd " + fx.repo + " && git worktree remove --force " + fx.feature), 0);
  // A refresh of the repo by its .git key finds the feature worktree gone and drops its workspace
  // and its task.
  ASSERT_TRUE(rec.refreshRepo(fx.repo + "/.git"));
  EXPECT_EQ(s.manager.TaskNames().size(), 1u);
  EXPECT_EQ(s.catalog.ListWorkspaces("").size(), 1u);
}

}  // namespace
}  // namespace vantor::scanning
