/*
 * Tests task selection and parsing on five tasks in three workspaces. SelectTasks cases pair a
 * name, a filter and the --all flag with the keys picked or a part of the expected error.
 * ParseTask and ParseTasks run on full, partial and malformed JSON, and CompletionNames and
 * MatchesPattern are checked on the same tasks. The workspaces include branch-only checkouts and a
 * label-only one, so WorkspaceName's branch and label sources are both used.
 */
#include "ctl/tasks.h"

#include <gtest/gtest.h>

namespace vantor::ctl {
namespace {

TaskRecord Task(const std::string& key) {
  auto t = ParseTask(R"({"key":")" + key + R"(","name":"x","running":false})");
  // Replaces the placeholder name with the text after the key's last colon, e.g. "web" for
  // aaaa1111bbbb:shop:web.
  t->Name = key.substr(key.rfind(':') + 1);
  return *t;
}

// Two checkouts of "shop" (workspaces aaaa1111bbbb and cccc2222dddd) and one "blog".
std::vector<TaskRecord> Tasks() {
  // "web" appears in three tasks and "shop:web" in two, while "db" and "build" each appear once.
  return {Task("aaaa1111bbbb:shop:web"), Task("aaaa1111bbbb:shop:db"),
          Task("cccc2222dddd:shop:web"), Task("aaaa1111bbbb:blog:web"),
          Task("eeee3333ffff:blog:build")};
}

std::map<std::string, WorkspaceRecord> Workspaces() {
  // The fields are key, root, branch and label. The shop checkouts have only branches, so their
  // names are main and fix-cart; blog's has only the label writing.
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
  // A part of the expected error message; "" is found in any message.
  std::string error_part = "";
  bool usage = false;  // the error is a usage error (ambiguity)
};

class SelectTest : public testing::TestWithParam<SelectCase> {};

TEST_P(SelectTest, PicksTasks) {
  const SelectCase& c = GetParam();
  auto got = SelectTasks(Tasks(), c.name, c.filter, c.all, Workspaces());
  // An empty want marks an error case. It is checked by a part of the message and by whether the
  // error carries invalid_argument.
  if (c.want.empty()) {
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().Message().find(c.error_part), std::string::npos) << got.error().Message();
    EXPECT_EQ(got.error().Is(std::errc::invalid_argument), c.usage);
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  std::vector<std::string> keys;
  for (const TaskRecord& t : *got) keys.push_back(t.Key);
  EXPECT_EQ(keys, c.want);
}

// In ShortKeyPrefixIsNoMatch, "aaa" is one character short of a key prefix and is no name, branch
// or label, so the filter drops db. WorkspaceByDirectory shows that a trailing slash still matches
// the root, and the --project filter with it removes blog's web.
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
  // The nested env name and processes must not leak into the task. Ports keep only the integers
  // 3000 and 3001, dropping "x" and 3001.5. A startedAt given at +01:00 reads as 14:04:05.5 UTC,
  // and the missing stoppedAt stays empty.
  auto t = ParseTask(R"({
    "key":"ws1:p:t","name":"t","running":true,"status":"running","runId":"r1",
    "startedAt":"2026-01-02T15:04:05.5+01:00","env":{"name":"not-the-task","processes":[{}]},
    "processes":[{"name":"main","pid":42,"ports":[3000,"x",3001.5,3001],
                  "probes":[{"name":"deep","pid":7}],"stderrLog":"/l/main.stderr.log"}],
    "usage":{"cpuPercent":12,"rssBytes":1048576,"processCount":2}})");
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  EXPECT_EQ(t->Name, "t");
  EXPECT_EQ(WorkspaceOf(*t), "ws1");
  EXPECT_EQ(t->Project, "p");
  EXPECT_TRUE(t->Running);
  EXPECT_EQ(t->RunID, "r1");
  ASSERT_EQ(t->Processes.size(), 1u);
  EXPECT_EQ(t->Processes[0].Name, "main");
  EXPECT_EQ(t->Processes[0].Ports, (std::vector<int>{3000, 3001}));
  EXPECT_EQ(t->Processes[0].PID, 42);
  EXPECT_EQ(t->Processes[0].StderrLog, "/l/main.stderr.log");
  ASSERT_TRUE(t->Usage.has_value());
  EXPECT_EQ(t->Usage->CPUPercent, 12.0);
  EXPECT_EQ(t->Usage->RSSBytes, 1048576u);
  EXPECT_EQ(t->Usage->ProcessCount, 2);
  ASSERT_TRUE(t->StartedAt.has_value());
  EXPECT_EQ(base::FormatRFC3339NanoUTC(*t->StartedAt), "2026-01-02T14:04:05.5Z");
  EXPECT_FALSE(t->StoppedAt.has_value());
}

TEST(ParseTasks, ReadsEveryRecordInOrder) {
  // The two-part key "p:a" gives project p and no workspace. A null usage reads as no usage, and
  // an empty list is valid.
  auto tasks = ParseTasks(R"([{"key":"p:a","name":"a"},{"key":"w:q:b","name":"b","usage":null}])");
  ASSERT_TRUE(tasks.has_value()) << tasks.error().Message();
  ASSERT_EQ(tasks->size(), 2u);
  EXPECT_EQ((*tasks)[0].Project, "p");
  EXPECT_EQ(WorkspaceOf((*tasks)[0]), "");
  EXPECT_EQ(WorkspaceOf((*tasks)[1]), "w");
  EXPECT_FALSE((*tasks)[1].Usage.has_value());
  EXPECT_TRUE(ParseTasks("[]").has_value());
}

TEST(ParseTasks, RefusesWhatIsNotAListOfRecords) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Each input maps to one exact message: a top level that is not an array, an item that is not an
  // object, a record without a key, truncated JSON, trailing text and empty input.
  const Case cases[] = {
      {R"({"key":"a","name":"t"})", "task list is not an array"},
      {"42", "task list is not an array"},
      {R"([{"key":"p:a","name":"a"},3])", "task record is not an object"},
      {R"([[]])", "task record is not an object"},
      {R"([{"name":"t"}])", "task record without key or name"},
      {R"([{"key":"p:a","name":"a"})", "daemon answered malformed json"},
      {R"([] [])", "daemon answered malformed json"},
      {"", "daemon answered malformed json"},
  };
  for (const Case& c : cases) {
    auto r = ParseTasks(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().Message(), c.error) << c.text;
  }
  // ParseTask has its own checks, for a missing key and for an array where an object is expected.
  EXPECT_EQ(ParseTask(R"({"name":"t"})").error().Message(), "task record without key or name");
  EXPECT_EQ(ParseTask("[]").error().Message(), "task record is not an object");
}

TEST(CompletionNames, OffersOnlyNamesThatPickOneTask) {
  std::vector<TaskRecord> tasks = Tasks();
  // "web" is in three places: two checkouts of shop and blog; "db" and "build" are unique.
  EXPECT_EQ(CompletionNames(tasks, ""),
            (std::vector<std::string>{"aaaa1111bbbb:shop:web", "blog:build", "blog:web", "build",
                                      "cccc2222dddd:shop:web", "db", "shop:db"}));
  // Ambiguity is judged among every task given, the pattern only picks what is printed.
  EXPECT_EQ(CompletionNames(tasks, "shop:*"),
            (std::vector<std::string>{"aaaa1111bbbb:shop:web", "cccc2222dddd:shop:web", "db",
                                      "shop:db"}));
  // Narrowed to one checkout (as --workspace does), every name is unique again.
  std::erase_if(tasks, [](const TaskRecord& t) { return WorkspaceOf(t) == "cccc2222dddd"; });
  std::erase_if(tasks, [](const TaskRecord& t) { return t.Project == "blog"; });
  // With the second shop checkout and both blog tasks removed, db, shop:db, web and shop:web each
  // pick exactly one task.
  EXPECT_EQ(CompletionNames(tasks, ""),
            (std::vector<std::string>{"db", "shop:db", "shop:web", "web"}));
  // No tasks yield no names.
  EXPECT_TRUE(CompletionNames({}, "").empty());
}

TEST(MatchesPattern, GlobsAndSubstrings) {
  // The key ws1:shop:web-api gives the name web-api; "api" matches as a plain substring.
  TaskRecord t = Task("ws1:shop:web-api");
  t.Project = "shop";
  EXPECT_TRUE(MatchesPattern(t, ""));
  EXPECT_TRUE(MatchesPattern(t, "api"));
  // A glob matches the project:name form "shop:web-api".
  EXPECT_TRUE(MatchesPattern(t, "shop:web*"));
  // "ws1:*" can match only the full key, which shows that the key is among the names tried.
  EXPECT_TRUE(MatchesPattern(t, "ws1:*"));
  // The two literals join into "webx", which is a substring of none of the three names.
  EXPECT_FALSE(MatchesPattern(t,
                              "web"
                              "x"));
  // "blog:*" fails because a glob must match a whole name and none begins with blog.
  EXPECT_FALSE(MatchesPattern(t, "blog:*"));
}

}  // namespace
}  // namespace vantor::ctl
