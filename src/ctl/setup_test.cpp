/*
 * Tests the setup command in temporary directories. It checks that the starter config loads back
 * unchanged through runnerconfig::Load, and how repositories are found from --repo names or from a
 * .git above the working directory. It also checks that Setup leaves an existing config alone and
 * writes a fresh one.
 */
#include "ctl/setup.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/testutil.h"
#include "runnerconfig/runnerconfig.h"

namespace vantor::ctl {
namespace {

// The daemon reads the starter config back as the repositories it was written for, whatever
// their paths hold.
TEST(Setup, StarterConfigLoadsAsWritten) {
  testutil::TempDir dir;
  // The second name and directory hold quotes, colons and #, so the test fails unless
  // StarterConfigText quotes them for YAML.
  std::vector<SetupRepo> repos = {{"shop", dir.Mkdir("shop")},
                                  {"odd \"name\": #1", dir.Mkdir("odd: #dir 'x'")}};
  std::string path = dir.Write("vantor.yaml", StarterConfigText(repos));
  auto cfg = runnerconfig::Load(path);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  ASSERT_EQ(cfg->Repos.size(), 2u);
  EXPECT_EQ(cfg->Repos[0].Name, "shop");
  EXPECT_EQ(cfg->Repos[0].RootDir, repos[0].root);
  EXPECT_EQ(cfg->Repos[1].Name, repos[1].name);
  EXPECT_EQ(cfg->Repos[1].RootDir, repos[1].root);
  EXPECT_EQ(cfg->Web.Listen, "127.0.0.1:19090");
}

TEST(Setup, ReposNamedOrFoundAbove) {
  testutil::TempDir dir;
  // A .git directory marks src/shop, and the search starts two levels below it in web/assets.
  dir.Mkdir("src/shop/.git");
  dir.Mkdir("src/shop/web/assets");
  // A .git file, as a linked worktree has, counts just like a directory.
  dir.Write("src/linked/.git", "gitdir: /elsewhere\n");  // a linked worktree
  dir.Mkdir("other/shop");

  auto found = SetupRepos({}, dir.Path("src/shop/web/assets"));
  ASSERT_TRUE(found) << found.error().Message();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].root, dir.Path("src/shop"));

  auto linked = SetupRepos({}, dir.Path("src/linked"));
  ASSERT_TRUE(linked);
  ASSERT_EQ(linked->size(), 1u);
  EXPECT_EQ((*linked)[0].root, dir.Path("src/linked"));

  // The relative "shop" resolves under src. The second root has the same base name, so it takes
  // the -2 suffix.
  auto named = SetupRepos({"shop", dir.Path("other/shop")}, dir.Path("src"));
  ASSERT_TRUE(named) << named.error().Message();
  ASSERT_EQ(named->size(), 2u);
  EXPECT_EQ((*named)[0].name, "shop");
  EXPECT_EQ((*named)[0].root, dir.Path("src/shop"));
  EXPECT_EQ((*named)[1].name, "shop-2");

  auto missing = SetupRepos({"nope"}, dir.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "--repo nope: not a directory");

  // With no --repo given and no .git found above, the error points the user to --repo.
  auto outside = SetupRepos({}, dir.Path("other"));
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().Message(), "not inside a git repository: name one with --repo DIR");
}

TEST(Setup, NeverOverwritesAConfig) {
  testutil::TempDir dir;
  dir.Mkdir("repo/.git");
  std::string path = dir.Write("home/.config/vantor/vantor.yaml", "mine\n");
  // Setup uses only the session's output streams; the Http client is here only to fill the
  // Session.
  Http http("127.0.0.1:1", "");
  testutil::TempDir out;
  std::FILE* f = std::fopen(out.Path("out").c_str(), "w+");
  Session s{.http = http, .out = f, .err = f};
  // Expects kExitFailed, unchanged file contents, and the message in the file that serves as both
  // out and err.
  EXPECT_EQ(ctl::Setup(s, {.repos = {dir.Path("repo")}, .home = dir.Path("home")}), kExitFailed);
  std::fclose(f);
  EXPECT_EQ(*base::fs::ReadFile(path), "mine\n");
  EXPECT_NE(base::fs::ReadFile(out.Path("out"))->find("exists and is left as it is"),
            std::string::npos);

  std::FILE* g = std::fopen(out.Path("out2").c_str(), "w+");
  Session s2{.http = http, .out = g, .err = g};
  // A fresh home has no .config yet, so this also checks that the whole directory chain is
  // created.
  EXPECT_EQ(ctl::Setup(s2, {.repos = {dir.Path("repo")}, .home = dir.Path("fresh")}), kExitOk);
  std::fclose(g);
  auto cfg = runnerconfig::Load(dir.Path("fresh/.config/vantor/vantor.yaml"));
  ASSERT_TRUE(cfg) << cfg.error().Message();
  ASSERT_EQ(cfg->Repos.size(), 1u);
  EXPECT_EQ(cfg->Repos[0].RootDir, dir.Path("repo"));
  std::string said = *base::fs::ReadFile(out.Path("out2"));
  EXPECT_NE(said.find("systemctl --user enable --now vantor"), std::string::npos) << said;
}

}  // namespace
}  // namespace vantor::ctl
