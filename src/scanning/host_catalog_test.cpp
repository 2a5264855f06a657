#include "scanning/host_catalog.h"

#include <gtest/gtest.h>

#include <map>

#include "base/testutil.h"
#include "workspaceid/workspaceid.h"

namespace vantor::scanning {
namespace {

TEST(HostCatalog, BuildsReposAndWorkspaces) {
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

}  // namespace
}  // namespace vantor::scanning
