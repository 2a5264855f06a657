#include "ctl/tasks.h"

#include <gtest/gtest.h>

namespace vantor::ctl {
namespace {

TaskRecord Task(const std::string& key) {
  auto j = nlohmann::json::parse(R"({"key":")" + key + R"(","name":"x","running":false})");
  auto t = ParseTask(j);
  t->name = key.substr(key.rfind(':') + 1);
  return *t;
}

// Two checkouts of "shop" (workspaces aaaa1111bbbb and cccc2222dddd) and one "blog".
std::vector<TaskRecord> Tasks() {
  return {Task("aaaa1111bbbb:shop:web"), Task("aaaa1111bbbb:shop:db"),
          Task("cccc2222dddd:shop:web"), Task("aaaa1111bbbb:blog:web"),
          Task("eeee3333ffff:blog:build")};
}

std::map<std::string, WorkspaceRecord> Workspaces() {
  return {{"aaaa1111bbbb", {"aaaa1111bbbb", "/src/shop", "main", ""}},
          {"cccc2222dddd", {"cccc2222dddd", "/src/shop-fix", "fix-cart", ""}},
          {"eeee3333ffff", {"eeee3333ffff", "/src/blog", "", "writing"}}};
}

struct SelectCase {
  std::string label;
  std::string name;
  Filter filter;
  bool all = false;
  std::vector<std::string> want;  // keys; empty means an error
  std::string error_part = "";
  bool usage = false;  // the error is a usage error (ambiguity)
};

class SelectTest : public testing::TestWithParam<SelectCase> {};

TEST_P(SelectTest, PicksTasks) {
  const SelectCase& c = GetParam();
  auto got = SelectTasks(Tasks(), c.name, c.filter, c.all, Workspaces());
  if (c.want.empty()) {
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().Message().find(c.error_part), std::string::npos) << got.error().Message();
    EXPECT_EQ(got.error().Is(std::errc::invalid_argument), c.usage);
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  std::vector<std::string> keys;
  for (const TaskRecord& t : *got) keys.push_back(t.key);
  EXPECT_EQ(keys, c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Names, SelectTest,
    testing::Values(
        SelectCase{"UniqueBareName", "db", {}, false, {"aaaa1111bbbb:shop:db"}},
        SelectCase{"FullKey", "cccc2222dddd:shop:web", {}, false, {"cccc2222dddd:shop:web"}},
        SelectCase{"ProjectAndTaskStillAmbiguousAcrossWorkspaces",
                   "shop:web",
                   {},
                   false,
                   {},
                   "\"shop:web\" is ambiguous; it names 2 tasks",
                   true},
        SelectCase{"AmbiguityListsWorkspaceAndPath",
                   "web",
                   {},
                   false,
                   {},
                   "cccc2222dddd:shop:web  workspace fix-cart  /src/shop-fix",
                   true},
        SelectCase{"ProjectNarrows", "web", {"blog", ""}, false, {"aaaa1111bbbb:blog:web"}},
        SelectCase{
            "WorkspaceByBranch", "shop:web", {"", "fix-cart"}, false, {"cccc2222dddd:shop:web"}},
        SelectCase{
            "WorkspaceByKeyPrefix", "shop:web", {"", "aaaa"}, false, {"aaaa1111bbbb:shop:web"}},
        SelectCase{"WorkspaceByDirectory",
                   "web",
                   {"shop", "/src/shop-fix/"},
                   false,
                   {"cccc2222dddd:shop:web"}},
        SelectCase{
            "WorkspaceByLabel", "build", {"", "writing"}, false, {"eeee3333ffff:blog:build"}},
        SelectCase{"AllTakesEveryMatch",
                   "web",
                   {},
                   true,
                   {"aaaa1111bbbb:shop:web", "cccc2222dddd:shop:web", "aaaa1111bbbb:blog:web"}},
        SelectCase{"AllWithoutNameTakesTheFilter",
                   "",
                   {"shop", "main"},
                   true,
                   {"aaaa1111bbbb:shop:web", "aaaa1111bbbb:shop:db"}},
        SelectCase{"UnknownName", "api", {}, false, {}, "no task matches \"api\""},
        SelectCase{
            "FilterExcludesTheOnlyMatch", "db", {"blog", ""}, false, {}, "no task matches \"db\""},
        SelectCase{"ShortKeyPrefixIsNoMatch", "db", {"", "aaa"}, false, {}, "no task matches"}),
    [](const auto& info) { return info.param.label; });

TEST(ParseTask, ReadsProcessesUsageAndTimes) {
  auto j = nlohmann::json::parse(R"({
    "key":"ws1:p:t","name":"t","running":true,"status":"running","runId":"r1",
    "startedAt":"2026-01-02T15:04:05.5+01:00",
    "processes":[{"name":"main","pid":42,"ports":[3000,3001],"stderrLog":"/l/main.stderr.log"}],
    "usage":{"cpuPercent":12.5,"rssBytes":1048576,"processCount":2}})");
  auto t = ParseTask(j);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->workspace, "ws1");
  EXPECT_EQ(t->project, "p");
  ASSERT_EQ(t->processes.size(), 1u);
  EXPECT_EQ(t->processes[0].ports, (std::vector<int>{3000, 3001}));
  EXPECT_EQ(t->processes[0].pid, 42);
  ASSERT_TRUE(t->usage.has_value());
  EXPECT_EQ(t->usage->rss_bytes, 1048576);
  EXPECT_TRUE(t->started_at.has_value());
  EXPECT_EQ(t->raw, j);
}

TEST(ParseTask, RefusesRecordsWithoutKey) {
  EXPECT_FALSE(ParseTask(nlohmann::json::parse(R"({"name":"t"})")).has_value());
  EXPECT_FALSE(ParseTasks(nlohmann::json::parse(R"({"key":"a"})")).has_value());
}

TEST(MatchesPattern, GlobsAndSubstrings) {
  TaskRecord t = Task("ws1:shop:web-api");
  t.project = "shop";
  EXPECT_TRUE(MatchesPattern(t, ""));
  EXPECT_TRUE(MatchesPattern(t, "api"));
  EXPECT_TRUE(MatchesPattern(t, "shop:web*"));
  EXPECT_TRUE(MatchesPattern(t, "ws1:*"));
  EXPECT_FALSE(MatchesPattern(t,
                              "web"
                              "x"));
  EXPECT_FALSE(MatchesPattern(t, "blog:*"));
}

}  // namespace
}  // namespace vantor::ctl
