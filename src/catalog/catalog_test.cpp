/*
 * Exercises Catalog, which stores repos, workspaces, projects and task references, and finds a
 * task three ways: by its task key, by its (workspace, project, task name) slot, and by its legacy
 * "project:task" key. The tests upsert records, then check that each index follows re-upserts,
 * takeovers and deletes of a task or a whole workspace. Other tests check the sort order and
 * filters of the listings, that readers hand out copies, that Reset empties every index, and how
 * the summaries encode to JSON. Each test builds its own Catalog, so no state carries between
 * tests.
 */
#include "catalog/catalog.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <ostream>

#include "base/json.h"

namespace vantor::catalog {
namespace {

// Builds a reference whose task key is "ws:project:task" and whose legacy key is "project:task",
// so the same project and task in two workspaces share one legacy key.
TaskRef Ref(const std::string& ws, const std::string& project, const std::string& task) {
  return TaskRef{.TaskKey = ws + ":" + project + ":" + task,
                 .WorkspaceKey = ws,
                 .RepoKey = "repo",
                 .WorktreeRoot = "/src/" + ws,
                 .ProjectKey = project,
                 .TaskName = task,
                 .LegacyKey = project + ":" + task};
}

WorkspaceSummary Ws(const std::string& key, const std::string& repo, const std::string& root) {
  WorkspaceSummary w;
  w.Key = key;
  w.RepoKey = repo;
  w.RootDir = root;
  return w;
}

ProjectSummary Proj(const std::string& key, const std::string& name) {
  ProjectSummary p;
  p.Key = key;
  p.Name = name;
  return p;
}

RepoSummary Repo(const std::string& key, const std::string& name) {
  RepoSummary r;
  r.Key = key;
  r.Name = name;
  return r;
}

// Projects the refs onto their task keys so that order and content can be compared in one
// EXPECT_EQ.
std::vector<std::string> Keys(const std::vector<TaskRef>& refs) {
  std::vector<std::string> out;
  for (const auto& r : refs) out.push_back(r.TaskKey);
  return out;
}

std::vector<std::string> Names(const std::vector<ProjectSummary>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.Name);
  return out;
}

// Each required part of a task reference, left empty, keeps the reference out entirely.
struct MissingCase {
  // Labels the instance: the generator lambda of INSTANTIATE_TEST_SUITE_P and PrintTo both use it.
  const char* name;
  // Blanks one required field of an otherwise complete reference before it is upserted.
  void (*clear)(TaskRef&);
};
// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const MissingCase& c, std::ostream* os) { *os << c.name; }
class UpsertTaskMissing : public testing::TestWithParam<MissingCase> {};

TEST_P(UpsertTaskMissing, StoresNothing) {
  Catalog c;
  TaskRef r = Ref("ws1", "shop", "web");
  // All three lookups are checked, so a half-stored reference in any one index would fail the
  // test.
  GetParam().clear(r);
  c.UpsertTask(r);
  EXPECT_TRUE(c.ListTaskRefs("", "").empty());
  EXPECT_FALSE(c.GetTaskRef(r.TaskKey).second);
  EXPECT_FALSE(c.ResolveLegacyTaskKey("shop:web").has_value());
}

// Each instance is named after the field it clears, for example
// UpsertTaskMissing.StoresNothing/task_key.
INSTANTIATE_TEST_SUITE_P(
    Catalog, UpsertTaskMissing,
    testing::Values(MissingCase{"task_key", [](TaskRef& r) { r.TaskKey.clear(); }},
                    MissingCase{"workspace_key", [](TaskRef& r) { r.WorkspaceKey.clear(); }},
                    MissingCase{"project_key", [](TaskRef& r) { r.ProjectKey.clear(); }},
                    MissingCase{"task_name", [](TaskRef& r) { r.TaskName.clear(); }}),
    [](const auto& i) { return std::string(i.param.name); });

// A lookup with an empty part fails even though no stored task has an empty part, and an unknown
// task name in a known slot fails too.
TEST(Catalog, FindTaskKeyNeedsEveryPart) {
  Catalog c;
  c.UpsertTask(Ref("ws1", "shop", "web"));
  EXPECT_EQ(c.FindTaskKey("ws1", "shop", "web"), std::make_pair(std::string("ws1:shop:web"), true));
  EXPECT_FALSE(c.FindTaskKey("ws1", "", "web").second);
  EXPECT_FALSE(c.FindTaskKey("", "shop", "web").second);
  EXPECT_FALSE(c.FindTaskKey("ws1", "shop", "").second);
  EXPECT_FALSE(c.FindTaskKey("ws1", "shop", "api").second);
}

TEST(Catalog, ReupsertMovesLegacyKeyAndSlot) {
  Catalog c;
  TaskRef r = Ref("ws1", "shop", "web");
  c.UpsertTask(r);
  // The reference must resolve before the re-upsert, or the later "not found" would prove nothing.
  ASSERT_EQ(c.ResolveLegacyTaskKey("shop:web").value(), "ws1:shop:web");

  // Same task key, now filed under another slot and legacy key.
  r.ProjectKey = "store";
  r.TaskName = "www";
  r.LegacyKey = "store:www";
  // The key text "ws1:shop:web" no longer matches the slot "ws1/store/www": the catalog treats the
  // task key as opaque and never derives it from the parts.
  c.UpsertTask(r);
  EXPECT_EQ(c.ResolveLegacyTaskKey("shop:web").error().Message(), "not found");
  EXPECT_EQ(c.ResolveLegacyTaskKey("store:www").value(), "ws1:shop:web");
  EXPECT_FALSE(c.FindTaskKey("ws1", "shop", "web").second);
  EXPECT_EQ(c.FindTaskKey("ws1", "store", "www").first, "ws1:shop:web");
  EXPECT_EQ(c.ListTaskRefs("", "").size(), 1u);
}

// After two identical upserts a single delete must leave the legacy key unresolved, so the legacy
// index holds the key only once.
TEST(Catalog, ReupsertSameLegacyKeyIsNotDuplicated) {
  Catalog c;
  c.UpsertTask(Ref("ws1", "shop", "web"));
  c.UpsertTask(Ref("ws1", "shop", "web"));
  EXPECT_EQ(c.ResolveLegacyTaskKey("shop:web").value(), "ws1:shop:web");
  c.DeleteTask("ws1:shop:web");
  EXPECT_EQ(c.ResolveLegacyTaskKey("shop:web").error().Message(), "not found");
}

// Slot ownership goes to the last upsert. Deleting the earlier task must leave the new owner's
// slot and legacy entry alone.
TEST(Catalog, SlotTakenOverByAnotherTaskSurvivesTheOldOnesDelete) {
  Catalog c;
  TaskRef a = Ref("ws1", "shop", "web");
  TaskRef b = a;
  b.TaskKey = "other-key";
  c.UpsertTask(a);
  c.UpsertTask(b);  // same slot, different task key: b owns the slot now
  EXPECT_EQ(c.FindTaskKey("ws1", "shop", "web").first, "other-key");
  c.DeleteTask(a.TaskKey);
  EXPECT_EQ(c.FindTaskKey("ws1", "shop", "web").first, "other-key");
  EXPECT_EQ(c.ResolveLegacyTaskKey("shop:web").value(), "other-key");
}

// Two workspaces hold the same project and task, so the legacy key "shop:web" matches both and
// resolving it is refused.
TEST(Catalog, LegacyKeyAmbiguousUntilOneWorkspaceIsDeleted) {
  Catalog c;
  c.UpsertWorkspace(Ws("ws1", "repo", "/src/a"));
  c.UpsertWorkspace(Ws("ws2", "repo", "/src/b"));
  c.UpsertTask(Ref("ws1", "shop", "web"));
  c.UpsertTask(Ref("ws2", "shop", "web"));
  EXPECT_EQ(c.ResolveLegacyTaskKey("shop:web").error().Message(),
            "ambiguous: multiple workspaces match; use workspace-specific API");

  // Deleting the workspace also drops its tasks. The lookup below pads the key with a space and a
  // tab, so ResolveLegacyTaskKey trims its input.
  c.DeleteWorkspace("ws1");
  EXPECT_EQ(c.ResolveLegacyTaskKey(" shop:web\t").value(), "ws2:shop:web");
  EXPECT_FALSE(c.GetWorkspace("ws1").second);
  EXPECT_EQ(Keys(c.ListTaskRefs("", "")), std::vector<std::string>{"ws2:shop:web"});
}

TEST(Catalog, ResolveLegacyTaskKeyErrors) {
  Catalog c;
  // Input that is blank after trimming gets its own message, not "not found".
  EXPECT_EQ(c.ResolveLegacyTaskKey(" \t\n").error().Message(), "taskKey missing");
  EXPECT_EQ(c.ResolveLegacyTaskKey("").error().Message(), "taskKey missing");
  EXPECT_EQ(c.ResolveLegacyTaskKey("shop:web").error().Message(), "not found");
}

TEST(Catalog, ClearWorkspaceContentKeepsTheWorkspace) {
  Catalog c;
  WorkspaceSummary ws1 = Ws("ws1", "repo", "/src/a");
  ws1.HasRunner = true;
  c.UpsertWorkspace(ws1);
  c.UpsertProject("ws1", Proj("shop", "shop"));
  c.UpsertTask(Ref("ws1", "shop", "web"));
  // Projects and tasks can be stored under "ws2" without that workspace ever being upserted.
  c.UpsertProject("ws2", Proj("shop", "shop"));
  c.UpsertTask(Ref("ws2", "shop", "web"));

  // Only ws1's projects, tasks, slots and legacy entries go; its workspace record stays, and so
  // does everything filed under ws2.
  c.ClearWorkspaceContent("ws1");
  auto [ws, found] = c.GetWorkspace("ws1");
  EXPECT_TRUE(found);
  EXPECT_TRUE(ws.HasRunner);  // stored as given, never recomputed
  EXPECT_TRUE(c.ListProjects("ws1").empty());
  EXPECT_TRUE(c.ListTaskRefs("ws1", "").empty());
  EXPECT_FALSE(c.FindTaskKey("ws1", "shop", "web").second);
  EXPECT_EQ(c.ResolveLegacyTaskKey("shop:web").value(), "ws2:shop:web");
  EXPECT_EQ(Names(c.ListProjects("ws2")), std::vector<std::string>{"shop"});
}

// "k" is a prefix of "k2". Listing or deleting "k" must not touch "k2", as a scan by key prefix
// would.
TEST(Catalog, WorkspaceKeyPrefixDoesNotLeakIntoAnother) {
  Catalog c;
  c.UpsertProject("k", Proj("a", "a"));
  c.UpsertProject("k2", Proj("b", "b"));
  EXPECT_EQ(Names(c.ListProjects("k")), std::vector<std::string>{"a"});
  EXPECT_EQ(Names(c.ListProjects("k2")), std::vector<std::string>{"b"});

  c.UpsertTask(Ref("k", "a", "t"));
  c.UpsertTask(Ref("k2", "b", "t"));
  c.DeleteWorkspace("k");
  EXPECT_TRUE(c.ListProjects("k").empty());
  EXPECT_EQ(Names(c.ListProjects("k2")), std::vector<std::string>{"b"});
  EXPECT_EQ(Keys(c.ListTaskRefs("", "")), std::vector<std::string>{"k2:b:t"});
}

// An upsert with an empty workspace key or an empty project key stores nothing.
TEST(Catalog, UpsertProjectIgnoresEmptyKeys) {
  Catalog c;
  c.UpsertProject("", Proj("a", "a"));
  c.UpsertProject("ws1", Proj("", "a"));
  EXPECT_TRUE(c.ListProjects("ws1").empty());
  EXPECT_TRUE(c.ListProjects("").empty());
}

// A workspace stored under the empty key survives DeleteWorkspace("") and DeleteWorkspace(" ").
// Deleting an empty or unknown task key must simply return.
TEST(Catalog, BlankKeysAreIgnoredByDeletes) {
  Catalog c;
  c.UpsertWorkspace(Ws("", "", "/x"));  // an empty key is a valid map key
  c.DeleteWorkspace(" ");
  c.DeleteWorkspace("");
  EXPECT_TRUE(c.GetWorkspace("").second);
  c.DeleteTask("");
  c.DeleteTask("nope");
}

TEST(Catalog, ListingsAreSortedAndFiltered) {
  Catalog c;
  // Repos list by name in byte order, so "Alpha" sorts before "alpha" (uppercase precedes
  // lowercase) and both sort before "zeta".
  c.UpsertRepo(Repo("r1", "zeta"));
  c.UpsertRepo(Repo("r2", "Alpha"));
  c.UpsertRepo(Repo("r3", "alpha"));
  std::vector<std::string> names;
  for (const auto& r : c.ListRepos()) names.push_back(r.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha", "zeta"}));

  // Workspaces list by root dir: "/a" < "/a/x" < "/b" gives w2, w3, w1. A repo filter keeps the
  // order, and an unknown repo gives an empty list.
  c.UpsertWorkspace(Ws("w1", "r1", "/b"));
  c.UpsertWorkspace(Ws("w2", "r2", "/a"));
  c.UpsertWorkspace(Ws("w3", "r1", "/a/x"));
  std::vector<std::string> keys;
  for (const auto& w : c.ListWorkspaces("")) keys.push_back(w.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"w2", "w3", "w1"}));
  keys.clear();
  for (const auto& w : c.ListWorkspaces("r1")) keys.push_back(w.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"w3", "w1"}));
  EXPECT_TRUE(c.ListWorkspaces("r9").empty());

  // Projects list by name, not by key: the keys p2, p1, p3 come back as names a, b, c.
  c.UpsertProject("w1", Proj("p2", "b"));
  c.UpsertProject("w1", Proj("p1", "c"));
  c.UpsertProject("w1", Proj("p3", "a"));
  EXPECT_EQ(Names(c.ListProjects("w1")), (std::vector<std::string>{"a", "b", "c"}));

  // Tasks list by task key whatever the insertion order. An empty workspace or project argument
  // means any.
  c.UpsertTask(Ref("w2", "shop", "web"));
  c.UpsertTask(Ref("w1", "shop", "web"));
  c.UpsertTask(Ref("w1", "blog", "web"));
  c.UpsertTask(Ref("w1", "shop", "api"));
  EXPECT_EQ(Keys(c.ListTaskRefs("", "")),
            (std::vector<std::string>{"w1:blog:web", "w1:shop:api", "w1:shop:web", "w2:shop:web"}));
  EXPECT_EQ(Keys(c.ListTaskRefs("w1", "shop")),
            (std::vector<std::string>{"w1:shop:api", "w1:shop:web"}));
  EXPECT_EQ(Keys(c.ListTaskRefs("", "shop")),
            (std::vector<std::string>{"w1:shop:api", "w1:shop:web", "w2:shop:web"}));
}

// A change to a value returned by GetWorkspace must not reach the stored record.
TEST(Catalog, ReadersGetCopiesAndResetEmptiesAll) {
  Catalog c;
  WorkspaceSummary w1 = Ws("w1", "r1", "/a");
  w1.Branch = "main";
  c.UpsertWorkspace(w1);
  auto ws = c.GetWorkspace("w1").first;
  ws.Branch = "changed";
  EXPECT_EQ(c.GetWorkspace("w1").first.Branch, "main");

  c.UpsertRepo(Repo("r1", "r"));
  c.UpsertProject("w1", Proj("p", "p"));
  TaskRef r = Ref("w1", "p", "t");
  c.UpsertTask(r);
  EXPECT_EQ(c.GetTaskRef(r.TaskKey), std::make_pair(r, true));

  // Reset must clear the slot and legacy indexes too, not just the listings.
  c.Reset();
  EXPECT_TRUE(c.ListRepos().empty());
  EXPECT_TRUE(c.ListWorkspaces("").empty());
  EXPECT_TRUE(c.ListProjects("w1").empty());
  EXPECT_TRUE(c.ListTaskRefs("", "").empty());
  EXPECT_FALSE(c.FindTaskKey("w1", "p", "t").second);
  EXPECT_EQ(c.ResolveLegacyTaskKey("p:t").error().Message(), "not found");
}

// Empty strings and false flags are left out of the workspace JSON, while a repo's workspacesCount
// stays even at 0. The keys come out in the order shown.
TEST(Catalog, SummariesEncodeWithOmissions) {
  RepoSummary repo = Repo("k", "n");
  repo.RootDir = "/r";
  EXPECT_EQ(base::EncodeJson(ToJson(repo)),
            R"({"key":"k","name":"n","rootDir":"/r","workspacesCount":0})");
  WorkspaceSummary ws = Ws("w", "r", "/r");
  EXPECT_EQ(base::EncodeJson(ToJson(ws)), R"({"key":"w","repoKey":"r","rootDir":"/r"})");
  ws.Head = "abc";
  ws.Branch = "main";
  ws.Label = "l";
  ws.VelmoraTaskID = "t1";
  ws.Detached = true;
  ws.HasRunner = true;
  EXPECT_EQ(base::EncodeJson(ToJson(ws)),
            R"({"key":"w","repoKey":"r","rootDir":"/r","head":"abc","branch":"main","label":"l",)"
            R"("velmoraTaskId":"t1","detached":true,"hasRunner":true})");
  ProjectSummary p = Proj("p", "p");
  p.RootDir = "/r";
  p.TasksCount = 2;
  EXPECT_EQ(base::EncodeJson(ToJson(p)), R"({"key":"p","name":"p","rootDir":"/r","tasksCount":2})");
}

}  // namespace
}  // namespace vantor::catalog
