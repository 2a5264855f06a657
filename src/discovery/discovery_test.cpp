/*
 * Checks FindTaskConfigs against real files in a temporary directory: which names are kept or
 * skipped, byte ordering, symbolic links, and the forms a root can take. Results are compared
 * relative to the temp dir so the expected paths stay fixed.
 */
#include "discovery/discovery.h"

#include <gtest/gtest.h>

#include <string>

#include "base/fs.h"
#include "base/testutil.h"

namespace vantor::discovery {
namespace {

// Paths relative to the temp dir, for comparison.
std::vector<std::string> Rel(const testutil::TempDir& dir, std::vector<std::string> paths) {
  // Flags any result outside the temp dir, then strips the prefix and its slash.
  for (auto& p : paths) {
    EXPECT_TRUE(p.starts_with(dir.path() + "/")) << p;
    p.erase(0, dir.path().size() + 1);
  }
  return paths;
}

TEST(FindTaskConfigs, SkipRulesAndByteOrder) {
  testutil::TempDir dir;
  for (const char* f :
       {"web.yaml", "_wip.yaml", "notes.txt", "Api.YML", "svc/task.yaml", "svc/extra.yaml",
        "svc/task.local.yaml", "_old/task.yaml", ".hidden/task.yaml", "a.yaml", "a/task.yaml",
        "Z.yaml", "deep/er/task.yaml", "deep/Task.yaml", "Task.YAML", "deep/_x/task.yaml", "yaml",
        ".yaml", "x.yaml.bak"}) {
    dir.Write(std::string("tasks/") + f, "name: x\n");
  }
  // Kept: root *.yaml and *.yml in any case, the bare ".yaml" included, and task.yaml or
  // task.local.yaml at any depth, also under ".hidden". Dropped: "_" names, "svc/extra.yaml" (not
  // in root), "deep/Task.yaml" (the task names are case-sensitive), and "yaml" and "x.yaml.bak"
  // (no yaml extension).
  auto got = FindTaskConfigs(dir.Path("tasks"));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(Rel(dir, *got),
            (std::vector<std::string>{
                "tasks/.hidden/task.yaml", "tasks/.yaml", "tasks/Api.YML", "tasks/Task.YAML",
                "tasks/Z.yaml", "tasks/a.yaml", "tasks/a/task.yaml", "tasks/deep/er/task.yaml",
                "tasks/svc/task.local.yaml", "tasks/svc/task.yaml", "tasks/web.yaml"}));
}

TEST(FindTaskConfigs, LinksAreEntriesNotDirectories) {
  testutil::TempDir dir;
  dir.Write("elsewhere/task.yaml", "");
  dir.Write("elsewhere/b.yaml", "");
  dir.Mkdir("tasks");
  ASSERT_TRUE(base::fs::Symlink(dir.Path("elsewhere"), dir.Path("tasks/linked")).has_value());
  ASSERT_TRUE(base::fs::Symlink(dir.Path("elsewhere"), dir.Path("tasks/linked.yml")).has_value());
  ASSERT_TRUE(base::fs::Symlink(dir.Path("nowhere"), dir.Path("tasks/task.yaml")).has_value());
  // Each link is judged by its own name as a file. "linked" points at a directory but has no yaml
  // extension, "linked.yml" is listed, and the dangling "task.yaml" is listed too; nothing inside
  // elsewhere is reached.
  auto got = FindTaskConfigs(dir.Path("tasks"));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(Rel(dir, *got), (std::vector<std::string>{"tasks/linked.yml", "tasks/task.yaml"}));
}

TEST(FindTaskConfigs, RootForms) {
  testutil::TempDir dir;
  dir.Write("tasks/a.yml", "");
  dir.Write("file/task.yaml", "");

  auto empty = FindTaskConfigs("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  auto missing = FindTaskConfigs(dir.Path("nope"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());

  // Results are the root joined with the relative path.
  auto unclean = FindTaskConfigs(dir.path() + "//tasks/./");
  ASSERT_TRUE(unclean.has_value());
  EXPECT_EQ(Rel(dir, *unclean), (std::vector<std::string>{"tasks/a.yml"}));

  // A root that is itself a file is listed alone when its name passes the rules.
  auto file = FindTaskConfigs(dir.Path("file/task.yaml"));
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(Rel(dir, *file), (std::vector<std::string>{"file/task.yaml"}));

  // Only a missing root is "no tasks"; other look-up failures are errors.
  auto not_dir = FindTaskConfigs(dir.Path("file/task.yaml/sub"));
  ASSERT_FALSE(not_dir.has_value());
  EXPECT_EQ(not_dir.error().Message(),
            "lstat " + dir.Path("file/task.yaml/sub") + ": not a directory");
}

}  // namespace
}  // namespace vantor::discovery
