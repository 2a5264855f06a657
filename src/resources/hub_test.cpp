/*
 * Tests the hub against a real catalog and the map-backed FakeTasks, with HubTest storing
 * resources under "ws1" and reading them back through List. Parameterized suites cover URL
 * building, ref key resolution and status merging, trying each pair of tasks in both orders.
 * Fixture tests trace declared, probe and port links, filtering, sorting and lookup by global id.
 * A JSON test checks which fields are omitted, and a two-thread test runs queries beside writers.
 */
#include "resources/hub.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <thread>

#include "base/json.h"
#include "catalog/catalog.h"

namespace vantor::resources {
namespace {

// The manager reduced to its one look-up.
class FakeTasks : public TaskStateSource {
 public:
  // An unknown key gives std::nullopt, so a ref to an absent task adds no status and no links.
  std::optional<TaskView> SnapshotTask(const std::string& key) const override {
    auto it = tasks.find(key);
    if (it == tasks.end()) return std::nullopt;
    return it->second;
  }
  // Each test fills this directly; every query calls SnapshotTask again, so a change shows in the
  // next List or Get.
  std::map<std::string, TaskView> tasks;
};

TaskView Task(std::string status, bool running) {
  TaskView t;
  t.Status = std::move(status);
  t.Running = running;
  return t;
}

Resource Res(std::string id, std::string name) {
  Resource r;
  r.ID = std::move(id);
  r.Name = std::move(name);
  return r;
}

// The type is "vantor-task" with no provider, so resolve looks the key up as a task.
Ref TaskRefTo(std::string key) { return Ref{.Type = "vantor-task", .Provider = "", .Key = key}; }

Link UrlLink(std::string name, std::string url) {
  Link l;
  l.Name = std::move(name);
  l.URL = std::move(url);
  return l;
}

// The task key is "ws:project:task", e.g. "ws1:shop:web", which a ref "shop:web" in ws1 is
// expected to resolve to.
catalog::TaskRef CatalogTask(const std::string& ws, const std::string& project,
                             const std::string& task) {
  return catalog::TaskRef{.TaskKey = ws + ":" + project + ":" + task,
                          .WorkspaceKey = ws,
                          .RepoKey = "repo",
                          .WorktreeRoot = "/src",
                          .ProjectKey = project,
                          .TaskName = task,
                          .LegacyKey = project + ":" + task};
}

// Gives one "URL Source" string per link, in order, so a single comparison checks order,
// deduplication and origin.
std::vector<std::string> Urls(const ResolvedResource& r) {
  std::vector<std::string> out;
  for (const auto& l : r.Links) out.push_back(l.URL + " " + l.Source);
  return out;
}

// A hub with one workspace "ws1" holding the given resources, a catalog and a task source.
class HubTest : public testing::Test {
 protected:
  // Each call replaces the whole ws1 entry, so only the last stored set is seen.
  void Store(std::vector<Resource> resources, std::vector<Host> hosts = {}) {
    LoadResult lr;
    lr.Resources = std::move(resources);
    lr.Hosts = std::move(hosts);
    hub.UpsertWorkspace("ws1", "repo", "/src/a", lr);
  }
  // Returns an empty resource when nothing matched, so front() is never called on an empty list
  // after a failed size check.
  ResolvedResource Only() {
    auto all = hub.List(&cat, &tasks, "ws1", "", "");
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? ResolvedResource{} : all.front();
  }

  Hub hub;
  catalog::Catalog cat;
  FakeTasks tasks;
};

struct UrlCase {
  const char* name;
  Link link;
  const char* want;
};
void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.name; }
class LinkURL : public testing::TestWithParam<UrlCase> {};

TEST_P(LinkURL, IsBuilt) {
  std::map<std::string, Host, std::less<>> hosts;
  // The hostname carries spaces, so the cases also check that it is trimmed.
  hosts["db"] =
      Host{.ID = "db", .Name = "DB", .Hostname = " db.local ", .Description = "", .Tags = {}};
  EXPECT_EQ(ResolveLinkURL(GetParam().link, hosts), GetParam().want);
}

Link Parts(std::string protocol, std::string host, std::string host_ref, int port,
           std::string path) {
  Link l;
  l.Protocol = std::move(protocol);
  l.Host = std::move(host);
  l.HostRef = std::move(host_ref);
  l.Port = port;
  l.Path = std::move(path);
  return l;
}

// Each case traces one path. The first finds " db " after trimming, adds port 5432 and ends with
// "/". The second adds a slash before "api" and defaults the protocol to http. The third trims
// every part, prefers host to hostRef and drops port -1. An unknown ref or a missing host gives
// "". The last returns the trimmed url even though a host and port are set.
INSTANTIATE_TEST_SUITE_P(
    Hub, LinkURL,
    testing::Values(UrlCase{"host_ref_port_protocol", Parts("postgres", "", " db ", 5432, ""),
                            "postgres://db.local:5432/"},
                    UrlCase{"host_and_relative_path", Parts("", "box", "", 0, "api"),
                            "http://box/api"},
                    UrlCase{"host_wins_over_host_ref", Parts(" https ", " box ", "db", -1, " /x "),
                            "https://box/x"},
                    UrlCase{"unknown_host_ref", Parts("", "", "nope", 80, "/"), ""},
                    UrlCase{"no_host", Parts("http", "", "", 80, "/"), ""},
                    UrlCase{"url_wins_and_is_trimmed",
                            [] {
                              Link l = Parts("", "box", "", 1, "");
                              l.URL = "  ftp://f/x ";
                              return l;
                            }(),
                            "ftp://f/x"}),
    [](const auto& i) { return std::string(i.param.name); });

// The second resource's only link has a port but no host, so its URL is empty and LinkSet drops
// it. Both resources stay "unknown", and the blank kind becomes "service".
TEST_F(HubTest, ResourceWithoutLinksOrRefsIsUnknown) {
  Resource bare = Res("a", "A");
  Resource broken = Res("b", "B");
  Link unbuildable;
  unbuildable.Name = "nowhere";
  unbuildable.Port = 80;
  broken.Links = {unbuildable};
  Store({bare, broken});
  for (const auto& r : hub.List(&cat, &tasks, "", "", "")) {
    EXPECT_EQ(r.Status, "unknown") << r.ID;
    EXPECT_TRUE(r.Links.empty()) << r.ID;
    EXPECT_EQ(r.Kind, "service");
  }
}

TEST_F(HubTest, DeclaredLinksAreDeduplicatedAndOpenableByScheme) {
  Resource r = Res("db", "DB");
  r.Kind = "  database ";
  Link explicit_open = UrlLink("admin", "ssh://box/admin");
  explicit_open.Openable = true;
  Link explicit_closed = UrlLink("page", "https://box/page");
  explicit_closed.Openable = false;
  // Six links go in, and "again" matches "first" once trimmed, so five remain in declared order.
  // The ssh link without Openable is not openable, and the explicit true and false override the
  // scheme rule.
  r.Links = {UrlLink("first", "https://box/"), UrlLink("again", " https://box/ "),
             UrlLink("shell", "ssh://box"), explicit_open, explicit_closed};
  Link parts = Parts("", "box", "", 0, "");  // builds http://box/, which is not https://box/
  r.Links.push_back(parts);
  Store({r});

  ResolvedResource got = Only();
  // The status is "declared" because there are links but no task refs, and the kind "  database "
  // is trimmed.
  EXPECT_EQ(got.Status, "declared");
  EXPECT_EQ(got.Kind, "database");
  ASSERT_EQ(got.Links.size(), 5u);
  EXPECT_EQ(got.Links[0].Name, "first");
  EXPECT_TRUE(got.Links[0].Openable);
  EXPECT_EQ(got.Links[1].URL, "ssh://box");
  EXPECT_FALSE(got.Links[1].Openable);
  EXPECT_TRUE(got.Links[2].Openable);
  EXPECT_FALSE(got.Links[3].Openable);
  EXPECT_EQ(got.Links[4].URL, "http://box/");
  for (const auto& l : got.Links) EXPECT_EQ(l.Source, "declared");
}

TEST_F(HubTest, HostRefUsesTheWorkspaceHosts) {
  Resource r = Res("db", "DB");
  r.Links = {Parts("postgres", "", "db", 5432, "")};
  // The link names its host only by ref, so the URL comes from the hosts stored with the
  // workspace.
  Store({r},
        {Host{.ID = "db", .Name = "DB", .Hostname = "db.local", .Description = "", .Tags = {}}});
  EXPECT_EQ(Urls(Only()), std::vector<std::string>{"postgres://db.local:5432/ declared"});
}

// How a "vantor-task" key resolves in workspace ws1, where the catalog holds ws1:shop:web.
struct RefCase {
  const char* name;
  const char* project_key;  // the resource's own
  const char* key;
  const char* want;
};
void PrintTo(const RefCase& c, std::ostream* os) { *os << c.name; }
class TaskRefKey : public testing::TestWithParam<RefCase> {};

// ws2 also has a "web" task, so a look-up that strayed outside ws1 would show in the
// other-workspace cases.
TEST_P(TaskRefKey, Resolves) {
  catalog::Catalog cat;
  cat.UpsertTask(CatalogTask("ws1", "shop", "web"));
  cat.UpsertTask(CatalogTask("ws2", "blog", "web"));
  EXPECT_EQ(resolveTaskRef(&cat, "ws1", GetParam().project_key, GetParam().key), GetParam().want);
}

// A bare name needs the resource's project, and "blog" has no "web" in ws1. "blog:web" exists only
// in ws2, and "shop:" has an empty task half. A full key is returned although ws9 is not in the
// catalog. "a:b:c:d" is looked up as a bare name under "shop" and is not found.
INSTANTIATE_TEST_SUITE_P(
    Hub, TaskRefKey,
    testing::Values(RefCase{"name_without_project", "", "web", ""},
                    RefCase{"name_with_project", "shop", " web ", "ws1:shop:web"},
                    RefCase{"name_in_other_project", "blog", "web", ""},
                    RefCase{"project_and_name", "", " shop : web ", "ws1:shop:web"},
                    RefCase{"project_and_name_other_workspace", "", "blog:web", ""},
                    RefCase{"empty_name_part", "shop", "shop:", ""},
                    RefCase{"full_key_unchecked", "", " ws9:x:y ", "ws9:x:y"},
                    RefCase{"three_colons", "shop", "a:b:c:d", ""},
                    RefCase{"blank", "shop", "  ", ""}),
    [](const auto& i) { return std::string(i.param.name); });

// With no catalog only keys with two colons come back, since the others need a look-up.
TEST(TaskRefKeyWithoutCatalog, OnlyFullKeysResolve) {
  EXPECT_EQ(resolveTaskRef(nullptr, "ws1", "shop", "web"), "");
  EXPECT_EQ(resolveTaskRef(nullptr, "ws1", "", "shop:web"), "");
  EXPECT_EQ(resolveTaskRef(nullptr, "ws1", "", "ws1:shop:web"), "ws1:shop:web");
}

// "shop:web" resolves through the catalog. The task runs with processes, so only Processes give
// links, two of them, and the resource, which has no project of its own, takes "shop" from the
// task.
TEST_F(HubTest, RunningTaskGivesPortLinksAndStatus) {
  cat.UpsertTask(CatalogTask("ws1", "shop", "web"));
  TaskView t = Task("running", true);
  t.Project = "shop";
  t.Processes = {{.Name = "api", .Ports = {8080, 9090}}};
  // The declared list repeats 8080 and 9090 and adds a nameless process on 7000, which is used
  // once the task stops.
  t.DeclaredProcesses = {{.Name = "api", .Ports = {8080, 9090}}, {.Name = " ", .Ports = {7000}}};
  tasks.tasks["ws1:shop:web"] = t;
  Resource r = Res("svc", "Service");
  r.Refs = {TaskRefTo("shop:web")};
  Store({r});

  ResolvedResource got = Only();
  EXPECT_EQ(got.Status, "running");
  EXPECT_EQ(got.ProjectKey, "shop");  // filled from the task
  ASSERT_EQ(got.Refs.size(), 1u);
  EXPECT_EQ(got.Refs[0].ResolvedKey, "ws1:shop:web");
  ASSERT_EQ(got.Links.size(), 2u);
  EXPECT_EQ(got.Links[0].Name, "api:8080");
  EXPECT_EQ(got.Links[0].URL, "http://127.0.0.1:8080/");
  EXPECT_EQ(got.Links[0].Description, "Derived from running process port");
  EXPECT_TRUE(got.Links[0].Openable);
  EXPECT_EQ(got.Links[0].Source, "task-port");
  EXPECT_EQ(got.Links[1].Name, "api:9090");
  EXPECT_EQ(got.Links[1].URL, "http://127.0.0.1:9090/");

  // Not running any more: the same ports come from the declaration, the stopped ones included.
  for (const char* status : {"stopped", "done"}) {
    t.Status = status;
    t.Running = false;
    tasks.tasks["ws1:shop:web"] = t;
    got = Only();
    // "stopped" and "done" both give "stopped"; the declared ports appear with source
    // "task-port-declared", and the blank name becomes "port".
    EXPECT_EQ(got.Status, "stopped") << status;
    EXPECT_EQ(Urls(got), (std::vector<std::string>{"http://127.0.0.1:8080/ task-port-declared",
                                                   "http://127.0.0.1:9090/ task-port-declared",
                                                   "http://127.0.0.1:7000/ task-port-declared"}));
    EXPECT_EQ(got.Links[2].Name, "port:7000");
    EXPECT_EQ(got.Links[2].Description, "Derived from declared task port");
  }
}

TEST_F(HubTest, ProbesBecomeLinksAfterDeclaredOnes) {
  TaskView t = Task("starting", true);
  t.HTTPProbes = {{.Name = "", .URL = " http://127.0.0.1:8080/health "},
                  {.Name = "ready", .URL = "http://127.0.0.1:8080/ready"},
                  {.Name = "dup", .URL = "https://app/"}};
  tasks.tasks["ws1:shop:web"] = t;
  Resource r = Res("svc", "Service");
  r.Links = {UrlLink("app", "https://app/")};
  r.Refs = {TaskRefTo("ws1:shop:web")};  // full key: no catalog entry needed
  Store({r});

  ResolvedResource got = Only();
  EXPECT_EQ(got.Status, "running");
  EXPECT_EQ(Urls(got), (std::vector<std::string>{"https://app/ declared",
                                                 "http://127.0.0.1:8080/health task-probe",
                                                 "http://127.0.0.1:8080/ready task-probe"}));
  EXPECT_EQ(got.Links[1].Name, "Probe");
  EXPECT_EQ(got.Links[1].Description, "Derived from task HTTP probe");
  EXPECT_EQ(got.Links[2].Name, "ready");
}

// The status of a resource referring to two tasks, in both orders.
struct StatusCase {
  const char* name;
  TaskView a, b;
  const char* want;
};
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }
class MergedStatus : public testing::TestWithParam<StatusCase> {};

// Each case runs with the two tasks swapped, so the result must not depend on ref order. A ref to
// an absent task and a ref of another type must change nothing. No catalog is given, which works
// because every task key here is full.
TEST_P(MergedStatus, HigherRankWins) {
  for (bool swap : {false, true}) {
    FakeTasks tasks;
    tasks.tasks["w:p:a"] = swap ? GetParam().b : GetParam().a;
    tasks.tasks["w:p:b"] = swap ? GetParam().a : GetParam().b;
    Resource r = Res("r", "R");
    r.Refs = {TaskRefTo("w:p:a"), TaskRefTo("w:p:b"), TaskRefTo("w:p:absent"),
              Ref{.Type = "other", .Provider = "x", .Key = "w:p:a"}};
    Hub hub;
    LoadResult lr;
    lr.Resources = {r};
    hub.UpsertWorkspace("w", "", "", lr);
    auto got = hub.Get(nullptr, &tasks, "w::r");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Status, GetParam().want) << "swapped " << swap;
    ASSERT_EQ(got->Refs.size(), 4u);
    EXPECT_EQ(got->Refs[3].ResolvedKey, "");  // other types are carried through
  }
}

TaskView Failed(std::string last_error) {
  TaskView t = Task("done", false);
  t.LastError = std::move(last_error);
  return t;
}

// "boom" in LastError makes a done task "error", and Status "error" stays "error" even while the
// task runs. "stopping" with Running set outranks the done task's "stopped". "" and "weird" are
// both "unknown", and with no links the resource stays "unknown".
INSTANTIATE_TEST_SUITE_P(
    Hub, MergedStatus,
    testing::Values(
        StatusCase{"error_beats_running", Task("error", false), Task("running", true), "error"},
        StatusCase{"last_error_is_error", Failed("boom"), Task("running", true), "error"},
        StatusCase{"error_while_kept_alive", Task("error", true), Task("stopped", false), "error"},
        StatusCase{"running_beats_stopped", Task("done", false), Task("stopping", true), "running"},
        StatusCase{"stopped_beats_unknown", Task("stopped", false), Task("", false), "stopped"},
        StatusCase{"unknown_without_links", Task("weird", false), Task("", false), "unknown"}),
    [](const auto& i) { return std::string(i.param.name); });

// The resource's own project resolves the bare name "web" and is kept, although the task reports
// "other".
TEST_F(HubTest, OwnProjectKeyIsKeptAndUsedForBareTaskNames) {
  cat.UpsertTask(CatalogTask("ws1", "shop", "web"));
  TaskView t = Task("stopped", false);
  t.Project = "other";
  tasks.tasks["ws1:shop:web"] = t;
  Resource r = Res("svc", "Service");
  r.ProjectKey = "shop";
  r.Refs = {TaskRefTo("web")};
  Store({r});
  ResolvedResource got = Only();
  EXPECT_EQ(got.ProjectKey, "shop");
  EXPECT_EQ(got.Refs[0].ResolvedKey, "ws1:shop:web");
  EXPECT_EQ(got.Status, "stopped");
}

TEST_F(HubTest, ListFiltersSearchesAndSorts) {
  cat.UpsertTask(CatalogTask("ws1", "shop", "web"));
  TaskView t = Task("running", true);
  t.Project = "shop";
  tasks.tasks["ws1:shop:web"] = t;

  // ws1 holds four resources and ws0 one; "web" has no project of its own but gets "shop" from its
  // running task.
  Resource db = Res("db", "Database");
  db.Links = {Parts("postgres", "db.local", "", 5432, "")};
  Resource web = Res("web", "Web");
  web.Refs = {TaskRefTo("shop:web")};
  Resource docs = Res("docs", "Docs");
  docs.ProjectKey = "blog";
  docs.Tags = {"Manual"};
  Resource zed = Res("zed", "Alpha");
  zed.ProjectKey = "blog";
  Store({db, web, docs, zed});
  LoadResult other;
  other.Resources = {Res("db", "Database")};
  hub.UpsertWorkspace("ws0", "repo", "/src/b", other);

  auto ids = [](const std::vector<ResolvedResource>& v) {
    std::vector<std::string> out;
    for (const auto& r : v) out.push_back(r.ID);
    return out;
  };
  // The order is workspace, then project ("" before "blog" before "shop"), then name, so zed's
  // "Alpha" comes before "Docs".
  EXPECT_EQ(ids(hub.List(&cat, &tasks, "", "", "")),
            (std::vector<std::string>{"ws0::db", "ws1::db", "ws1::zed", "ws1::docs", "ws1::web"}));
  // " POSTGRES " is trimmed and lowercased and matches the built link URL; "manual" matches the
  // tag "Manual".
  EXPECT_EQ(ids(hub.List(&cat, &tasks, "ws1", "", " POSTGRES ")),
            std::vector<std::string>{"ws1::db"});
  EXPECT_EQ(ids(hub.List(&cat, &tasks, "ws1", "", "manual")),
            std::vector<std::string>{"ws1::docs"});
  // The resolved task key and the filled-in project are searched and filtered on.
  EXPECT_EQ(ids(hub.List(&cat, &tasks, "", "", "ws1:shop:")), std::vector<std::string>{"ws1::web"});
  EXPECT_EQ(ids(hub.List(&cat, &tasks, "", "shop", "")), std::vector<std::string>{"ws1::web"});
  // Root, source path and status are not searched.
  EXPECT_TRUE(hub.List(&cat, &tasks, "", "", "/src/").empty());
  EXPECT_TRUE(hub.List(&cat, &tasks, "", "", "running").empty());
  EXPECT_TRUE(hub.List(&cat, &tasks, "ws", "", "").empty());  // exact workspace keys only
}

TEST_F(HubTest, GetFindsByGlobalIdOnly) {
  // The local id "a::b" and the workspace "ws1::a" make "ws1::a::b" readable two ways. "ws1" comes
  // first in map order and holds "a::b", as RootDir "/src/a" confirms.
  Store({Res("a::b", "Odd"), Res("a", "A")});
  hub.UpsertWorkspace("ws1::a", "", "", std::nullopt);  // a key that looks like an id prefix
  auto got = hub.Get(&cat, &tasks, "ws1::a::b");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->LocalID, "a::b");
  EXPECT_EQ(got->RootDir, "/src/a");
  EXPECT_EQ(hub.Get(&cat, &tasks, "ws1::a")->Name, "A");
  // No workspace key prefixes "a" or "", and "ws1:a" has only one colon after "ws1".
  EXPECT_FALSE(hub.Get(&cat, &tasks, "a").has_value());
  EXPECT_FALSE(hub.Get(&cat, &tasks, "ws1:a").has_value());
  EXPECT_FALSE(hub.Get(&cat, &tasks, "").has_value());
}

TEST_F(HubTest, UpsertDeleteAndReset) {
  Store({Res("a", "A")});
  // The key " " is blank after trimming and is ignored, so only ws1's resource is listed.
  hub.UpsertWorkspace(" ", "repo", "/x",
                      LoadResult{.Hosts = {}, .Resources = {Res("b", "B")}, .ConfigPaths = {}});
  EXPECT_EQ(hub.List(nullptr, nullptr, "", "", "").size(), 1u);

  hub.UpsertWorkspace("ws1", "repo", "/src/a", std::nullopt);  // replaced: no resources
  EXPECT_TRUE(hub.List(nullptr, nullptr, "", "", "").empty());

  Store({Res("a", "A")});
  hub.UpsertWorkspace("ws2", "repo", "/src/b",
                      LoadResult{.Hosts = {}, .Resources = {Res("b", "B")}, .ConfigPaths = {}});
  // Deleting ws1 leaves ws2's one resource, which Reset then removes.
  hub.DeleteWorkspace("ws1");
  EXPECT_EQ(hub.List(nullptr, nullptr, "", "", "").size(), 1u);
  hub.Reset();
  EXPECT_TRUE(hub.List(nullptr, nullptr, "", "", "").empty());
}

TEST(ResolvedResourceJson, OmitsEmptyFields) {
  ResolvedResource r;
  r.ID = "w::a";
  r.LocalID = "a";
  r.Name = "A";
  r.WorkspaceKey = "w";
  EXPECT_EQ(base::EncodeJson(ToJson(r)),
            R"({"id":"w::a","localId":"a","name":"A","workspaceKey":"w"})");

  r.Kind = "service";
  r.ProjectKey = "p";
  r.RepoKey = "repo";
  r.RootDir = "/r";
  r.Description = "d";
  r.Aliases = {"x"};
  r.Tags = {"t"};
  r.Owners = {"o"};
  r.Status = "declared";
  r.SourcePath = "/r/.vantor/links.yaml";
  r.Refs = {ResolvedRef{.Type = "vantor-task", .Provider = "", .Key = "web", .ResolvedKey = ""}};
  r.Links = {ResolvedLink{.Name = "",
                          .URL = "ssh://b",
                          .Access = "",
                          .Description = "",
                          .Openable = false,
                          .Source = "declared"}};
  // The empty provider and resolvedKey, and the link's empty name, access and description, are
  // left out, while openable false is still written.
  EXPECT_EQ(base::EncodeJson(ToJson(r)),
            R"({"id":"w::a","localId":"a","name":"A","kind":"service","projectKey":"p",)"
            R"("workspaceKey":"w","repoKey":"repo","rootDir":"/r","description":"d",)"
            R"("aliases":["x"],"tags":["t"],"owners":["o"],"status":"declared",)"
            R"("sourcePath":"/r/.vantor/links.yaml","refs":[{"type":"vantor-task","key":"web"}],)"
            R"("links":[{"url":"ssh://b","openable":false,"source":"declared"}]})");
}

// Queries resolve through the catalog while writers replace workspaces and catalog entries; run
// under the thread sanitizer this catches unguarded state.
TEST(HubConcurrency, QueriesRunBesideWriters) {
  Hub hub;
  catalog::Catalog cat;
  FakeTasks tasks;  // read-only here
  tasks.tasks["ws1:shop:web"] = Task("running", true);
  Resource r = Res("svc", "Service");
  r.ProjectKey = "shop";
  r.Refs = {TaskRefTo("web")};
  LoadResult lr;
  lr.Resources = {r};
  // With a reset every third round and a catalog deletion every fifth, readers meet missing
  // workspaces and missing catalog entries.
  constexpr int kRounds = 300;
  {
    std::jthread writer([&] {
      for (int i = 0; i < kRounds; ++i) {
        hub.UpsertWorkspace("ws1", "repo", "/src/a", lr);
        cat.UpsertTask(CatalogTask("ws1", "shop", "web"));
        if (i % 3 == 0) hub.Reset();
        if (i % 5 == 0) cat.DeleteWorkspace("ws1");
      }
    });
    std::jthread reader([&] {
      for (int i = 0; i < kRounds; ++i) {
        // List may return nothing mid-run, so only the ids of what it does return are checked.
        for (const auto& got : hub.List(&cat, &tasks, "", "", "svc")) {
          EXPECT_EQ(got.ID, "ws1::svc");
        }
        (void)hub.Get(&cat, &tasks, "ws1::svc");
      }
    });
  }
  // Both threads have joined when their scope ends, so these writes run alone. The bare ref "web"
  // under project "shop" then resolves to the running task.
  hub.UpsertWorkspace("ws1", "repo", "/src/a", lr);
  cat.UpsertTask(CatalogTask("ws1", "shop", "web"));
  EXPECT_EQ(hub.Get(&cat, &tasks, "ws1::svc")->Status, "running");
}

}  // namespace
}  // namespace vantor::resources
