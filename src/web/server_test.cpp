/*
 * Drives the HTTP server end to end. Each test starts it on a loopback port, backed by a real
 * runner manager, catalog and resource hub built over task files in a temp directory, then checks
 * status codes, bodies and headers of real requests. The ApiTest fixture doubles as the scanning
 * refresher, so reload and refresh routes call back into it and it records what they asked for.
 * Table-driven suites cover routing, path cleaning, method checks and log-name escapes. The
 * event-stream suites parse server-sent events into name, id and data, then fold them to check
 * ordering and resume without gaps. Tests that run tasks wait on the manager's state with
 * Eventually before reading logs or streams.
 */
#include "web/server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/fs.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "catalog/catalog.h"
#include "fetch/transfer.h"
#include "resources/hub.h"
#include "runner/manager.h"
#include "runner/probes.h"
#include "taskconfig/task.h"
#include "velmorahost/client.h"
#include "velmorahost/testhost.h"
#include "web/web_testutil.h"

namespace vantor::web {
namespace {

using testing::Fetch;
using testing::RawStream;
using testing::Reply;

constexpr const char* kWs = "aaaaaaaaaaaa";     // holds project shop
constexpr const char* kAlias = "bbbbbbbbbbbb";  // the same directory reached another way
constexpr const char* kOther = "cccccccccccc";  // another checkout with a shop project
// Full task keys take the form workspace:project:task. The Routes table spells kWs out literally
// inside its TASK macro, so changing kWs means changing that literal too.
const std::string kWeb = std::string(kWs) + ":shop:web";
const std::string kJob = std::string(kWs) + ":shop:job";

using testutil::Eventually;

// Parsing is done without exceptions: a body that is not JSON yields a discarded value, not a
// throw, so a wrong answer fails the comparison that follows instead of aborting the test.
nlohmann::json Json(const Reply& r) { return nlohmann::json::parse(r.body, nullptr, false); }

// Joins an object's keys, each followed by a comma. nlohmann::json keeps objects in a sorted map,
// so the result is alphabetical: {"b":1,"a":2} gives "a,b,". That lets a test pin the exact field
// set of an answer in one string.
std::string Keys(const nlohmann::json& j) {
  std::string out;
  for (auto it = j.begin(); it != j.end(); ++it) out += it.key() + ",";
  return out;
}

// A server wired to a real manager, catalog and hub over task files in a temp dir. The fixture
// stands in for scanning: it records each reload and refresh and fails them while failWith is set.
class ApiTest : public ::testing::Test, public scanning::Refresher {
 protected:
  // Task commands run under a login shell; an empty HOME keeps the developer's profile out.
  static void SetUpTestSuite() {
    // The transfer library's global setup must succeed before any server or client is used;
    // failing here stops the whole suite.
    ASSERT_TRUE(fetch::GlobalInit());
    auto home = base::fs::MakeTempDir("vantor-web-home-");
    ASSERT_TRUE(home.has_value());
    // homeDir is static so TearDownTestSuite can remove it once, after every test of the suite has
    // run, while each test shares the same HOME.
    homeDir = *home;
    ::setenv("HOME", homeDir.c_str(), 1);
  }
  static void TearDownTestSuite() { (void)base::fs::RemoveAll(homeDir); }
  static inline std::string homeDir;

  // Builds the world each test sees: three task files across two worktrees, registered in the
  // manager and catalog, then the server listening. The order matters. Tasks and catalog entries
  // exist before Server::New and Start, so the first request already finds them. The event tests
  // also rely on the manager's change serial being above zero before the server starts.
  void SetUp() override {
    root = base::path::Clean(tmp.path());
    ws1 = tmp.Mkdir("ws1");
    ws2 = tmp.Mkdir("ws2");
    // The web task declares one long-running process (an echo, then sleep 60) for the stream, envs
    // and usage tests. Its description carries markup so the JSON answers can be checked for
    // escaped angle brackets and ampersand.
    AddTask(ws1, kWeb, "web",
            "name: web\ndescription: \"serves <b>&</b>\"\nversion: 1\ntags: [a]\n"
            "processes:\n  - name: srv\n    cmd: echo hello; sleep 60\n");
    // The job task runs one command and finishes, so tests can wait for status "done" and then
    // read a complete log.
    AddTask(ws1, kJob, "job", "name: job\nversion: 2\nrun:\n  cmds:\n    - echo done-line\n");
    // A second web task in ws2 under kOther, so project shop has a web task in two distinct
    // directories. That, together with the alias, makes the legacy key shop:web ambiguous.
    AddTask(ws2, std::string(kOther) + ":shop:web", "web",
            "name: web\nversion: 1\nrun:\n  cmds:\n    - echo other\n");

    // These repo fields are what the repos listing in RunnerAndCatalogListings must echo byte for
    // byte.
    cat.UpsertRepo({.Key = "repo1", .Name = "shop", .RootDir = ws1, .WorkspacesCount = 3});
    // kAlias gets ws1 with a trailing slash: the same directory spelled another way, which the
    // alias task listing and the scope route's directory matching must treat as one place.
    for (auto [key, dir] : {std::pair{kWs, ws1}, {kAlias, ws1 + "/"}, {kOther, ws2}}) {
      catalog::WorkspaceSummary w;
      w.Key = key;
      w.RepoKey = "repo1";
      w.RootDir = dir;
      w.HasRunner = true;
      cat.UpsertWorkspace(w);
    }
    // TasksCount matches what AddTask registers: two tasks in ws1, also seen through its alias,
    // and one in ws2. The projects listing echoes this value.
    cat.UpsertProject(kWs, {.Key = "shop", .Name = "shop", .RootDir = ws1, .TasksCount = 2});
    cat.UpsertProject(kAlias, {.Key = "shop", .Name = "shop", .RootDir = ws1, .TasksCount = 2});
    cat.UpsertProject(kOther, {.Key = "shop", .Name = "shop", .RootDir = ws2, .TasksCount = 1});

    // Built only after the catalog is filled. Tests that need another configuration (no refresher,
    // a host, a token) build their own Server or HttpServer on a second port.
    server = Server::New(Deps());
    Start();
  }

  // The listener goes down before the tasks are stopped, so no request can start a task while
  // StopAll runs. The Shutdown result is ignored because UIServedUnderBothMounts has already shut
  // this listener.
  void TearDown() override {
    (void)http.Shutdown(std::chrono::seconds(5));
    mgr.StopAll(base::Context::Background());
  }

  void Start() {
    // Port 0 lets the system pick a free port, read back through Port(), so parallel test
    // processes never compete for a fixed one.
    ASSERT_TRUE(http.Listen("127.0.0.1:0").has_value());
    port = http.Port();
    http.Serve(server->Handler(), server->stopSignal());
  }

  // Writes a task file under dir/.vantor/tasks and loads it the way the daemon does (defaults
  // prepared for the path, then the task). It then registers the task with the manager and the
  // catalog under key. A task in kWs is registered a second time under kAlias, with the same file
  // and worktree, so each ws1 task exists twice. A failed ASSERT returns from this helper only:
  // the test is marked failed, but the caller goes on.
  void AddTask(const std::string& dir, const std::string& key, const std::string& name,
               const std::string& yaml) {
    std::string path = base::path::Join(dir, ".vantor/tasks/" + name + ".yaml");
    ASSERT_TRUE(base::fs::MkdirAll(base::path::Dir(path)).has_value());
    ASSERT_TRUE(base::fs::WriteFile(path, yaml).has_value());
    taskconfig::Defaults d;
    d.RootDir = dir;
    auto prepared = taskconfig::PrepareDefaultsForTask(path, d);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().Message();
    auto task = taskconfig::LoadTaskWithPreparedDefaults(path, *prepared);
    ASSERT_TRUE(task.has_value()) << task.error().Message();
    ASSERT_TRUE(mgr.UpsertTaskWithDefaults(key, "shop", &*task, d).has_value());
    // The workspace key is the text before the first colon, "aaaaaaaaaaaa" for kWeb. A key with no
    // colon would use the whole key, since substr up to npos takes everything.
    std::string ws = key.substr(0, key.find(':'));
    catalog::TaskRef ref{.TaskKey = key,
                         .WorkspaceKey = ws,
                         .RepoKey = "repo1",
                         .WorktreeRoot = dir,
                         .ProjectKey = "shop",
                         .TaskName = name,
                         .LegacyKey = "shop:" + name};
    cat.UpsertTask(ref);
    if (ws == kWs) {
      ref.TaskKey = std::string(kAlias) + ":shop:" + name;
      ASSERT_TRUE(mgr.UpsertTaskWithDefaults(ref.TaskKey, "shop", &*task, d).has_value());
      ref.WorkspaceKey = kAlias;
      cat.UpsertTask(ref);
    }
  }

  ServerDeps Deps() {
    return {.manager = mgr,
            .catalog = cat,
            .hub = &hub,
            .refresher = this,
            .runner_info = {.BaseVersion = "0.1.0",
                            .BuildTime = "",
                            .Commit = "abc",
                            .Hostname = "h",
                            .Name = "runner <1>",
                            .Pid = 42,
                            .StartedAt = {},
                            .Variant = "",
                            .Version = "0.1.0"}};
  }

  base::Status reloadAll() override { return Record("reload"); }
  base::Status refreshRepo(const std::string& k) override { return Record("repo " + k); }
  base::Status refreshWorkspace(const std::string& k) override { return Record("ws " + k); }
  // Each refresher callback lands here: it records what it was asked, then fails with failWith
  // while that is non-empty. A test can therefore check both which call the server made and how it
  // reports a scan error.
  base::Status Record(const std::string& what) {
    calls.push_back(what);
    if (!failWith.empty()) return base::Fail(failWith);
    return base::Ok();
  }

  Reply Get(const std::string& path) { return Fetch(port, "GET", path); }
  // Every Post carries a JSON content type, even with the default empty body.
  Reply Post(const std::string& path, const std::string& body = "") {
    return Fetch(port, "POST", path, {"Content-Type: application/json"}, body);
  }
  // An unknown key yields a default TaskState, so a wait on Status compares against an empty
  // string and keeps polling instead of failing on a missing value.
  runner::TaskState State(const std::string& key) {
    return mgr.SnapshotTask(key).value_or(runner::TaskState{});
  }

  testutil::TempDir tmp;
  std::string root, ws1, ws2;
  runner::Manager mgr;
  catalog::Catalog cat;
  resources::Hub hub;
  std::unique_ptr<Server> server;
  HttpServer http;
  int port = 0;
  std::vector<std::string> calls;
  std::string failWith;
};

// One row of the routing table: a request, its expected status, and either the body or, for 301
// and 302, the Location header.
struct RouteCase {
  const char* name;
  const char* method;
  const char* path;
  int status;
  const char* want;  // body, or Location for redirects
};
class Routes : public ApiTest, public ::testing::WithParamInterface<RouteCase> {};
TEST_P(Routes, Answer) {
  const auto& c = GetParam();
  // POST rows send "{}" so routes that parse a body get valid JSON and fail, if at all, for
  // routing reasons alone.
  auto r = Fetch(port, c.method, c.path, {"Content-Type: application/json"},
                 std::string(c.method) == "POST" ? "{}" : "");
  EXPECT_EQ(r.status, c.status);
  if (c.status == 301 || c.status == 302) {
    EXPECT_EQ(r.Header("location"), c.want);
  } else {
    EXPECT_EQ(r.body, c.want);
  }
  // Every error answer, including the HEAD row whose body is empty, must be plain text with a
  // UTF-8 charset.
  if (c.status >= 400) {
    EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
  }
}
// TASK spells out kWs:shop:web because a macro string literal can be pasted onto suffixes such as
// "/envs" at compile time.
#define TASK "/vantor/api/tasks/aaaaaaaaaaaa:shop:web"
// Rows worth reading closely: "unclean" collapses doubled slashes, dot segments and ".." but keeps
// the query as sent. "encoded_dots_are_cleaned" decodes %2e before cleaning, so
// /vantor/logs/k/../../etc lands on /vantor/etc. %25zz decodes to %zz, which fails the key's
// second decoding and gives the "bad ..." answers. task_ambiguous is 404 because shop:web exists
// in kWs, kAlias and kOther. Unknown repos and workspaces still list an empty array. A missing log
// directory is 403 for log-tail but 404 for the raw route.
INSTANTIATE_TEST_SUITE_P(
    Api, Routes,
    ::testing::Values(
        RouteCase{"root_redirect", "GET", "/", 302, "/vantor/web/"},
        RouteCase{"root_redirect_any_method", "POST", "/", 302, "/vantor/web/"},
        RouteCase{"vantor_redirect", "GET", "/vantor", 302, "/vantor/web/"},
        RouteCase{"vantor_slash_redirect", "GET", "/vantor/", 302, "/vantor/web/"},
        RouteCase{"unknown_path", "GET", "/x", 404, "404 page not found\n"},
        RouteCase{"bare_api", "GET", "/vantor/api", 404, "404 page not found\n"},
        RouteCase{"vantor_other", "GET", "/vantor/other", 404, "404 page not found\n"},
        RouteCase{"ui_slash", "GET", "/vantor/web?x=1", 301, "/vantor/web/?x=1"},
        RouteCase{"logs_slash", "GET", "/vantor/logs", 301, "/vantor/logs/"},
        RouteCase{"unclean", "GET", "/vantor/api//tasks/./x/../y?q=%2F", 301,
                  "/vantor/api/tasks/y?q=%2F"},
        RouteCase{"encoded_dots_are_cleaned", "GET", "/vantor/logs/k/%2e%2e/%2e%2e/etc", 301,
                  "/vantor/etc"},
        RouteCase{"runner_wrong_method", "POST", "/vantor/api/runner", 405, "method not allowed\n"},
        RouteCase{"head_is_not_get", "HEAD", "/vantor/api/repos", 405, ""},
        RouteCase{"repo_missing_key", "GET", "/vantor/api/repos/", 400, "missing repoKey\n"},
        RouteCase{"repo_bad_key", "GET", "/vantor/api/repos/%25zz", 400, "bad repoKey\n"},
        RouteCase{"repo_unknown", "GET", "/vantor/api/repos/nope", 404, "not found\n"},
        RouteCase{"repo_unknown_workspaces", "GET", "/vantor/api/repos/nope/workspaces", 200,
                  "[]\n"},
        RouteCase{"repo_refresh_get", "GET", "/vantor/api/repos/repo1/refresh", 405,
                  "method not allowed\n"},
        RouteCase{"repo_other_action", "PUT", "/vantor/api/repos/repo1/x", 404, "not found\n"},
        RouteCase{"repo_refresh", "POST", "/vantor/api/repos/repo1/refresh", 200,
                  "{\"ok\":true}\n"},
        RouteCase{"ws_missing_key", "GET", "/vantor/api/workspaces/", 400,
                  "missing workspaceKey\n"},
        RouteCase{"ws_unknown", "GET", "/vantor/api/workspaces/zzz", 404, "not found\n"},
        RouteCase{"ws_unknown_projects", "GET", "/vantor/api/workspaces/zzz/projects", 200, "[]\n"},
        RouteCase{"ws_project_no_action", "GET",
                  "/vantor/api/workspaces/aaaaaaaaaaaa/projects/shop", 404, "not found\n"},
        RouteCase{"ws_refresh_extra", "POST", "/vantor/api/workspaces/aaaaaaaaaaaa/refresh/x", 404,
                  "not found\n"},
        RouteCase{"ws_other_action", "GET", "/vantor/api/workspaces/aaaaaaaaaaaa/x", 404,
                  "not found\n"},
        RouteCase{"ws_bad_project", "GET",
                  "/vantor/api/workspaces/aaaaaaaaaaaa/projects/%25zz/tasks", 400,
                  "bad projectKey\n"},
        RouteCase{"ws_bad_task", "GET",
                  "/vantor/api/workspaces/aaaaaaaaaaaa/projects/shop/tasks/%25zz", 400,
                  "bad taskName\n"},
        RouteCase{"ws_unknown_task", "GET",
                  "/vantor/api/workspaces/aaaaaaaaaaaa/projects/shop/tasks/nope", 404,
                  "not found\n"},
        RouteCase{"task_missing_key", "GET", "/vantor/api/tasks/", 400, "missing taskKey\n"},
        RouteCase{"task_bad_key", "GET", "/vantor/api/tasks/%25zz", 400, "bad taskKey\n"},
        RouteCase{"task_ambiguous", "GET", "/vantor/api/tasks/shop:web", 404,
                  "ambiguous: multiple workspaces match; use workspace-specific API\n"},
        RouteCase{"task_legacy_unknown", "GET", "/vantor/api/tasks/nope", 404, "not found\n"},
        RouteCase{"task_full_key_unknown", "GET", "/vantor/api/tasks/x:y:z", 404, "not found\n"},
        RouteCase{"task_post_no_action", "POST", TASK, 404, "not found\n"},
        RouteCase{"task_put", "PUT", TASK, 405, "method not allowed\n"},
        RouteCase{"task_put_unresolvable", "PUT", "/vantor/api/tasks/nope", 404, "not found\n"},
        RouteCase{"task_unknown_action", "GET", TASK "/bogus", 404, "not found\n"},
        RouteCase{"envs_stopped", "GET", TASK "/envs", 409, "task not running\n"},
        RouteCase{"tail_no_file", "GET", TASK "/log-tail", 400, "missing file\n"},
        RouteCase{"tail_negative", "GET", TASK "/log-tail?file=a&offset=-1", 400, "bad offset\n"},
        RouteCase{"tail_not_number", "GET", TASK "/log-tail?file=a&offset=1x", 400, "bad offset\n"},
        RouteCase{"tail_no_log_dir", "GET", TASK "/log-tail?file=a", 403, "forbidden\n"},
        RouteCase{"logs_never_ran", "GET", TASK "/logs", 200, "[]\n"},
        RouteCase{"raw_usage", "GET", "/vantor/logs/aaaaaaaaaaaa:shop:web", 400,
                  "usage: /vantor/logs/{taskKey}/{filename}\n"},
        RouteCase{"raw_no_log_dir", "GET", "/vantor/logs/aaaaaaaaaaaa:shop:web/a.log", 404,
                  "not found\n"},
        RouteCase{"raw_unknown_task", "GET", "/vantor/logs/x:y:z/a.log", 404, "not found\n"},
        RouteCase{"raw_post", "POST", "/vantor/logs/x/a.log", 405, "method not allowed\n"},
        RouteCase{"reload", "POST", "/vantor/api/reload", 200, "{\"ok\":true,\"problems\":[]}\n"},
        RouteCase{"reload_get", "GET", "/vantor/api/reload", 405, "method not allowed\n"},
        RouteCase{"resources_empty_hub", "GET", "/vantor/api/resources?q=x", 200, "[]\n"},
        RouteCase{"resource_missing_id", "GET", "/vantor/api/resources/", 400,
                  "missing resourceId\n"},
        RouteCase{"resource_bad_id", "GET", "/vantor/api/resources/a%25zz", 400,
                  "bad resourceId\n"},
        RouteCase{"resource_unknown", "GET", "/vantor/api/resources/a/b", 404, "not found\n"},
        RouteCase{"resource_post", "POST", "/vantor/api/resources/a", 405, "method not allowed\n"},
        RouteCase{"resolve_get", "GET", "/vantor/api/resolve", 405, "method not allowed\n"},
        RouteCase{"tasks_post", "POST", "/vantor/api/tasks", 405, "method not allowed\n"},
        RouteCase{"reregister_standalone", "POST", "/vantor/api/velmora/reregister", 503,
                  "velmora reregister not configured\n"},
        RouteCase{"reregister_get", "GET", "/vantor/api/velmora/reregister", 405,
                  "method not allowed\n"},
        RouteCase{"scope_standalone", "GET", "/vantor/api/velmora/scope", 503,
                  "velmora host not configured\n"},
        RouteCase{"scope_post", "POST", "/vantor/api/velmora/scope", 405, "method not allowed\n"}),
    [](const auto& i) { return std::string(i.param.name); });
#undef TASK

TEST_F(ApiTest, RunnerAndCatalogListings) {
  auto runner = Get("/vantor/api/runner");
  EXPECT_EQ(runner.status, 200);
  EXPECT_EQ(runner.Header("content-type"), "application/json");
  // The escaped runner name must come back with name immediately followed by pid, and the body
  // ends with a newline after the object.
  EXPECT_NE(runner.body.find(R"("name":"runner \u003c1\u003e","pid":42,)"), std::string::npos);
  EXPECT_TRUE(runner.body.ends_with("}\n"));

  // Compared as exact text: field order key, name, rootDir, workspacesCount, then a newline after
  // the array.
  EXPECT_EQ(Get("/vantor/api/repos").body, "[{\"key\":\"repo1\",\"name\":\"shop\",\"rootDir\":\"" +
                                               ws1 + "\",\"workspacesCount\":3}]\n");
  EXPECT_EQ(Json(Get("/vantor/api/repos/repo1"))["key"], "repo1");
  // Three workspaces: kWs, kAlias and kOther. The repoKey filter with an unknown key gives an
  // empty list, not an error.
  EXPECT_EQ(Json(Get("/vantor/api/workspaces")).size(), 3u);
  EXPECT_EQ(Json(Get("/vantor/api/workspaces?repoKey=nope")).size(), 0u);
  EXPECT_EQ(Json(Get(std::string("/vantor/api/workspaces/") + kWs))["key"], kWs);
  // Asked through the alias key, the single shop project is listed with the ws1 directory.
  EXPECT_EQ(
      Get(std::string("/vantor/api/workspaces/") + kAlias + "/projects").body,
      "[{\"key\":\"shop\",\"name\":\"shop\",\"rootDir\":\"" + ws1 + "\",\"tasksCount\":2}]\n");

  // The workspace refresh route passes the key through unchanged to refreshWorkspace. It is the
  // only call recorded: no reload and no repo refresh.
  Post(std::string("/vantor/api/workspaces/") + kWs + "/refresh");
  EXPECT_EQ(calls, std::vector<std::string>{std::string("ws ") + kWs});
}

TEST_F(ApiTest, CallbackErrorsAndMissingCallbacks) {
  // The error text is set with markup on purpose: the plain-text answer must carry it as is,
  // followed by a newline.
  failWith = "scan failed: <x>";
  EXPECT_EQ(Post("/vantor/api/reload").body, "scan failed: <x>\n");
  // %252F reaches the route as %2F and is decoded once more to a/b. The refresh is still called
  // with that key, and its failure maps to status 400.
  EXPECT_EQ(Post("/vantor/api/repos/a%252Fb/refresh").status, 400);
  EXPECT_EQ(calls.back(), "repo a/b");  // the key segment is decoded once more

  HttpServer bare;
  // A server with only a manager and a catalog: each refresher-backed route answers "not
  // configured". Without a hub, the resource list is empty and a resource lookup is not found.
  auto plain = Server::New({.manager = mgr, .catalog = cat});
  ASSERT_TRUE(bare.Listen("127.0.0.1:0").has_value());
  bare.Serve(plain->Handler(), plain->stopSignal());
  auto post = [&](const std::string& p) {
    return Fetch(bare.Port(), "POST", p, {"Content-Type: application/json"}, "");
  };
  EXPECT_EQ(post("/vantor/api/reload").body, "reload not configured\n");
  EXPECT_EQ(post("/vantor/api/repos/repo1/refresh").body, "refresh not configured\n");
  EXPECT_EQ(post("/vantor/api/workspaces/x/refresh").body, "refresh not configured\n");
  EXPECT_EQ(Fetch(bare.Port(), "GET", "/vantor/api/resources").body, "[]\n");
  EXPECT_EQ(Fetch(bare.Port(), "GET", "/vantor/api/resources/").body, "not found\n");
  EXPECT_TRUE(bare.Shutdown(std::chrono::seconds(5)).has_value());
}

TEST_F(ApiTest, NeverRunTaskStateByKeyAndByWorkspace) {
  auto byKey = Get("/vantor/api/tasks/" + kWeb);
  ASSERT_EQ(byKey.status, 200);
  auto j = Json(byKey);
  // The field set of a never-run task, with no usage or failure entry. declaredProcesses comes
  // from the task file alone.
  EXPECT_EQ(Keys(j),
            "declaredProcesses,description,key,logURLBase,name,project,running,sourcePath,status,"
            "tags,version,workdir,");
  EXPECT_EQ(j["logURLBase"], "/vantor/logs/" + kWeb + "/");
  EXPECT_EQ(j["declaredProcesses"][0]["name"], "srv");  // what the task file declares
  EXPECT_EQ(j["status"], "stopped");
  // The description's markup and ampersand come back as JSON unicode escapes.
  EXPECT_NE(byKey.body.find(R"("description":"serves \u003cb\u003e\u0026\u003c/b\u003e")"),
            std::string::npos);

  auto byPath = Get(std::string("/vantor/api/workspaces/") + kWs + "/projects/shop/tasks/web");
  // The workspace/project/task path resolves to the same record as the full key, byte for byte.
  EXPECT_EQ(byPath.body, byKey.body);
  // The colon-free legacy key of a task only one workspace has resolves.
  EXPECT_EQ(Get("/vantor/api/tasks/shop:job").status, 404);  // shared by the alias workspace
  // %3A is an encoded colon: the key decodes to kWs:shop:job before lookup and resolves to the job
  // task.
  EXPECT_EQ(Json(Get("/vantor/api/tasks/" + std::string(kWs) + "%3Ashop%3Ajob"))["name"], "job");
}

TEST_F(ApiTest, TaskListsOverAliasKeysAndAllWorkspaces) {
  // Collects each listed task's key, comma-terminated, so a whole ordering can be compared in one
  // string.
  auto names = [](const nlohmann::json& list) {
    std::string out;
    for (const auto& t : list) out += t["key"].get<std::string>() + ",";
    return out;
  };
  // The alias directory lists each task once, the requested key's entry first.
  EXPECT_EQ(
      names(Json(Get(std::string("/vantor/api/workspaces/") + kAlias + "/projects/shop/tasks"))),
      std::string(kAlias) + ":shop:job," + kAlias + ":shop:web,");
  // Filtered by workspace, kWs lists its two tasks, job before web.
  EXPECT_EQ(names(Json(Get(std::string("/vantor/api/tasks?workspaceKey=") + kWs))),
            kJob + "," + kWeb + ",");
  // Without a workspace: every task the catalog holds and the manager knows, by task key.
  EXPECT_EQ(names(Json(Get("/vantor/api/tasks?projectKey=shop"))),
            kJob + "," + kWeb + "," + kAlias + ":shop:job," + kAlias + ":shop:web," + kOther +
                ":shop:web,");
  // An unknown project gives an empty array, not a not-found answer.
  EXPECT_EQ(Get("/vantor/api/tasks?projectKey=none").body, "[]\n");
}

TEST_F(ApiTest, RunJobThenReadItsLogs) {
  auto started = Post("/vantor/api/tasks/" + kJob + "/run");
  ASSERT_EQ(started.status, 200) << started.body;
  auto sj = Json(started);
  // The run answer carries the task state but not logURLBase, unlike the detail and list records.
  EXPECT_FALSE(sj.contains("logURLBase"));
  // The job is a single echo, so by the time the answer is built it may already be running or even
  // done.
  EXPECT_TRUE(sj["status"] == "starting" || sj["status"] == "running" || sj["status"] == "done");
  ASSERT_TRUE(Eventually([&] { return State(kJob).Status == "done"; }))
      << State(kJob).Status << " " << State(kJob).LastError;

  auto logs = Json(Get("/vantor/api/tasks/" + kJob + "/logs"));
  std::vector<std::string> files;
  for (const auto& f : logs) files.push_back(f["name"]);
  EXPECT_NE(std::find(files.begin(), files.end(), "vantor.log"), files.end());
  // Log files are listed by name in ascending order.
  EXPECT_TRUE(std::is_sorted(files.begin(), files.end()));

  // A tail with no offset reads from 0. nextOffset equals the text length and eof is true, so
  // nextOffset doubles as the file size below.
  auto tail = Json(Get("/vantor/api/tasks/" + kJob + "/log-tail?file=vantor.log"));
  const std::string text = tail["text"];
  EXPECT_EQ(tail["offset"], 0);
  EXPECT_EQ(tail["nextOffset"], static_cast<int64_t>(text.size()));
  EXPECT_EQ(tail["eof"], true);
  EXPECT_FALSE(tail.contains("truncated"));
  int64_t size = tail["nextOffset"];

  // An offset past the end, here size+10, is treated as a file that shrank: the answer restarts at
  // offset 0, returns the whole text and sets truncated.
  auto beyond = Json(Get("/vantor/api/tasks/" + kJob +
                         "/log-tail?file=vantor.log&offset=" + std::to_string(size + 10)));
  EXPECT_EQ(beyond["offset"], 0);
  EXPECT_EQ(beyond["truncated"], true);
  EXPECT_EQ(beyond["text"], text);
  // Asking at exactly the end returns empty text with nextOffset unchanged, which a client polling
  // a finished log sees each time.
  auto atEnd = Json(Get("/vantor/api/tasks/" + kJob +
                        "/log-tail?file=/vantor.log&offset=" + std::to_string(size)));
  EXPECT_EQ(atEnd["text"], "");
  EXPECT_EQ(atEnd["nextOffset"], size);
  EXPECT_EQ(atEnd["file"], "/vantor.log");  // absolute names read inside the log directory

  // The raw route serves the same bytes as the tail, marked not to be cached.
  auto raw = Get("/vantor/logs/" + kJob + "/vantor.log");
  EXPECT_EQ(raw.status, 200);
  EXPECT_EQ(raw.body, text);
  EXPECT_EQ(raw.Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(raw.Header("cache-control"), "no-store");
}

// A log name to request and the answer it must get.
struct TraversalCase {
  const char* name;
  const char* suffix;  // appended to the task's raw log URL or log-tail query
  int status;
  const char* body;
};
class Traversal : public ApiTest, public ::testing::WithParamInterface<TraversalCase> {};
TEST_P(Traversal, StaysInLogDirectory) {
  ASSERT_EQ(Post("/vantor/api/tasks/" + kJob + "/run").status, 200);
  ASSERT_TRUE(Eventually([&] { return State(kJob).Status == "done"; }))
      << State(kJob).Status << " " << State(kJob).LastError;
  // A file beside the run directory that no name may reach.
  tmp.Write("ws1/.vantor/logs/job/secret.txt", "secret");
  // The suffix goes into the log-tail query unencoded, so encoded cases such as %2e%2e%2f are
  // decoded by the server.
  auto r = Get("/vantor/api/tasks/" + kJob + "/log-tail?file=" + GetParam().suffix);
  EXPECT_EQ(r.status, GetParam().status);
  EXPECT_EQ(r.body, GetParam().body);
  // Whatever the status, the secret's content must never appear as a JSON string value in the
  // answer.
  EXPECT_EQ(r.body.find("secret\""), std::string::npos);
}
// "absolute_missing" is 404, not 403: an absolute name is read inside the run's log directory, as
// RunJobThenReadItsLogs shows, so /etc/passwd becomes a missing file there.
INSTANTIATE_TEST_SUITE_P(
    Api, Traversal,
    ::testing::Values(TraversalCase{"dotdot", "../secret.txt", 403, "forbidden\n"},
                      TraversalCase{"encoded_dotdot", "%2e%2e%2fsecret.txt", 403, "forbidden\n"},
                      TraversalCase{"nested_dotdot", "a/../../secret.txt", 403, "forbidden\n"},
                      TraversalCase{"absolute_missing", "/etc/passwd", 404, "not found\n"},
                      TraversalCase{"missing", "nope.log", 404, "not found\n"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(ApiTest, RawLogRouteRefusesEscapes) {
  ASSERT_EQ(Post("/vantor/api/tasks/" + kJob + "/run").status, 200);
  ASSERT_TRUE(Eventually([&] { return State(kJob).Status == "done"; }));
  // A key whose last part climbs out is refused, not followed.
  auto r = testing::RawExchange(port, "GET /vantor/logs/" + kJob +
                                          "/a/..%2f..%2fsecret HTTP/1.1\r\nHost: 127.0.0.1:" +
                                          std::to_string(port) + "\r\nConnection: close\r\n\r\n");
  // Only a successful read is ruled out; a redirect or an error both count as a refusal.
  EXPECT_EQ(r.find("200 OK"), std::string::npos) << r;
  // "sub" names no file in the run directory, so the raw route answers not found.
  EXPECT_EQ(Get("/vantor/logs/" + kJob + "/sub").status, 404);
}

// Every log route against every kind of name a run directory may hold that must not be served:
// special files, links out of the directory and in it, and a path through a linked directory.
struct LogKindCase {
  std::string route;  // "raw", "tail" or "stream"
  std::string kind;
};
// Crosses the three log routes with every special kind from testutil plus three link cases. With k
// special kinds that makes 3×(k+3) cases, named route_kind.
std::vector<LogKindCase> LogKindCases() {
  std::vector<std::string> kinds(std::begin(testutil::kSpecialKinds),
                                 std::end(testutil::kSpecialKinds));
  for (const char* k : {"outlink", "inlink", "dirlink"}) kinds.push_back(k);
  std::vector<LogKindCase> out;
  for (const char* route : {"raw", "tail", "stream"}) {
    for (const auto& kind : kinds) out.push_back({route, kind});
  }
  return out;
}
class LogKinds : public ApiTest, public ::testing::WithParamInterface<LogKindCase> {
 protected:
  // Makes the unservable name in the job's run directory; returns it.
  std::string Make(const std::string& run) {
    const std::string& kind = GetParam().kind;
    std::string name = kind + ".log";
    if (kind == "outlink") {
      EXPECT_TRUE(base::fs::Symlink("/etc/passwd", run + "/" + name).has_value());
    } else if (kind == "inlink") {
      EXPECT_TRUE(base::fs::Symlink("vantor.log", run + "/" + name).has_value());
    } else if (kind == "dirlink") {
      EXPECT_TRUE(base::fs::Symlink("/etc", run + "/" + kind).has_value());
      // The name to request goes through the linked directory, not to the link itself.
      name = kind + "/passwd";
    } else {
      EXPECT_TRUE(testutil::MakeSpecial(run + "/" + name, kind));
    }
    return name;
  }
};
TEST_P(LogKinds, NotFoundAtOnceAndNotListed) {
  ASSERT_EQ(Post("/vantor/api/tasks/" + kJob + "/run").status, 200);
  ASSERT_TRUE(Eventually([&] { return State(kJob).Status == "done"; }));
  std::string run = State(kJob).LogDir;
  ASSERT_FALSE(run.empty());
  std::string name = Make(run);
  // Each answer must come at once; the client's own time limit (10 s) bounds a hang.
  if (GetParam().route == "raw") {
    auto r = Get("/vantor/logs/" + kJob + "/" + name);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "not found\n");
  } else if (GetParam().route == "tail") {
    auto r = Get("/vantor/api/tasks/" + kJob + "/log-tail?file=" + name);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "not found\n");
  } else {
    RawStream stream(port, "GET /vantor/api/tasks/" + kJob + "/stream?file=" + name +
                               " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    // A ping shows the stream has sent its opening events and moved on without serving the file;
    // 5000 ms bounds the wait.
    ASSERT_TRUE(stream.ReadUntil(
        [](const std::string& t) { return t.find(": ping") != std::string::npos; }, 5000));
    EXPECT_EQ(stream.text().find("log_append"), std::string::npos) << stream.text();
    EXPECT_EQ(stream.text().find("root:"), std::string::npos);
  }
  // The listing must hide the unservable name, while the regular log beside it stays.
  auto listing = Json(Get("/vantor/api/tasks/" + kJob + "/logs"));
  for (const auto& f : listing) {
    EXPECT_EQ(f["name"].get<std::string>().find(GetParam().kind), std::string::npos) << f;
  }
  // The regular log beside it is still served.
  EXPECT_EQ(Get("/vantor/logs/" + kJob + "/vantor.log").status, 200);
}
INSTANTIATE_TEST_SUITE_P(Api, LogKinds, ::testing::ValuesIn(LogKindCases()),
                         [](const auto& i) { return i.param.route + "_" + i.param.kind; });

TEST_F(ApiTest, SourceOnlyInsideWorktreeAndUnderLimit) {
  auto src = Get("/vantor/api/tasks/" + kJob + "/source");
  EXPECT_EQ(src.status, 200);
  EXPECT_EQ(src.Header("content-type"), "text/plain; charset=utf-8");
  // rfind with position 0 only matches at the start, so this checks that the body begins with the
  // file's first line.
  EXPECT_EQ(src.body.rfind("name: job\n", 0), 0u);

  // The same task referenced from a worktree that does not hold its file.
  auto [ref, found] = cat.GetTaskRef(kJob);
  ASSERT_TRUE(found);
  ref.WorktreeRoot = ws2;
  cat.UpsertTask(ref);
  EXPECT_EQ(Get("/vantor/api/tasks/" + kJob + "/source").body, "not found\n");
  // The ref is restored before the size check so that check fails for size alone.
  ref.WorktreeRoot = ws1;
  cat.UpsertTask(ref);

  // Appends a 1048576-byte comment line, keeping the YAML valid but pushing the file over the
  // source size limit.
  ASSERT_TRUE(
      base::fs::AppendFile(ws1 + "/.vantor/tasks/job.yaml", "#" + std::string(1048576, 'x') + "\n")
          .has_value());
  EXPECT_EQ(Get("/vantor/api/tasks/" + kJob + "/source").body, "not found\n");
}

TEST_F(ApiTest, RunningTaskEnvsStreamAndStop) {
  // Started through the workspace/project/task path, then read through the full key: both routes
  // reach one manager task.
  auto run = Post(std::string("/vantor/api/workspaces/") + kWs + "/projects/shop/tasks/web/run");
  ASSERT_EQ(run.status, 200) << run.body;
  ASSERT_TRUE(Eventually([&] {
    auto s = State(kWeb);
    return s.Status == "running" && !s.Processes.empty();
  }));
  auto envs = Get("/vantor/api/tasks/" + kWeb + "/envs");
  EXPECT_EQ(envs.status, 200) << envs.body;
  EXPECT_EQ(Get("/vantor/api/tasks/" + kWeb + "/envs-next").status, 200);

  // The stream follows the first process's stdout file by its base name. "hello" comes from that
  // process's echo.
  std::string out_log = base::path::Base(State(kWeb).Processes[0].StdoutLog);
  RawStream stream(port, "GET /vantor/api/tasks/" + kWeb + "/stream?file=" + out_log +
                             " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  ASSERT_TRUE(stream.ReadUntil([](const std::string& t) {
    return t.find("event: log_append") != std::string::npos &&
           t.find("hello") != std::string::npos && t.find(": ping") != std::string::npos;
  })) << stream.text();
  const std::string& t = stream.text();
  EXPECT_NE(t.find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_NE(t.find("Cache-Control: no-store"), std::string::npos);
  // The stream opens with the task state, then the list of log files, before any log_append.
  auto first_state = t.find("event: task_state\ndata: {");
  auto first_files = t.find("event: log_files\ndata: [");
  ASSERT_NE(first_state, std::string::npos);
  EXPECT_LT(first_state, first_files);
  EXPECT_NE(t.find("\"logURLBase\":\"/vantor/logs/" + kWeb + "/\""), std::string::npos);

  auto stop = Post("/vantor/api/tasks/" + kWeb + "/stop");
  EXPECT_EQ(stop.status, 200);
  // seen marks how much text was read before the stop, so the wait only matches a stopped status
  // sent after it.
  size_t seen = stream.text().size();
  ASSERT_TRUE(stream.ReadUntil([&](const std::string& t) {
    return t.find("\"status\":\"stopped\"", seen) != std::string::npos;
  })) << stream.text().substr(seen);

  // A task that leaves the manager ends its stream after the next poll.
  ASSERT_TRUE(mgr.RemoveTask(base::Context::Background(), kWeb).has_value());
  // Either a closed connection or the chunked terminator "0\r\n\r\n" counts as the stream having
  // ended.
  EXPECT_TRUE(stream.ReadUntil([&](const std::string&) { return stream.Closed(); }) ||
              stream.text().ends_with("0\r\n\r\n"));
}

TEST_F(ApiTest, UsageOfARunningTaskInListAndDetailOnly) {
  auto detail = [&](const std::string& key) { return Json(Get("/vantor/api/tasks/" + key)); };
  auto listed = [&](const std::string& key) {
    for (const auto& t : Json(Get(std::string("/vantor/api/tasks?workspaceKey=") + kWs))) {
      if (t["key"] == key) return t;
    }
    return nlohmann::json();
  };
  ASSERT_EQ(Post("/vantor/api/tasks/" + kWeb + "/run").status, 200);
  ASSERT_TRUE(Eventually([&] {
    auto s = State(kWeb);
    return s.Status == "running" && !s.Processes.empty();
  }));
  // Right after the start no sample has been taken, so the detail has no usage object.
  EXPECT_FALSE(detail(kWeb).contains("usage"));  // not sampled yet
  // bash replaces itself by the last command once its profile (which runs commands of its own)
  // is read.
  ASSERT_TRUE(Eventually([&] {
    // SampleUsage is called by hand on each try; the detail only reports what the latest sample
    // saw.
    mgr.SampleUsage();
    auto u = detail(kWeb)["usage"];
    // A process read in the middle of its exec shows no resident pages yet.
    return u.is_object() && u["processCount"] == 1 && u["processes"][0]["command"] == "sleep 60" &&
           u["processes"][0]["rssBytes"].get<int64_t>() > 0;
  }));

  auto d = detail(kWeb)["usage"];
  // The detail's usage has totals plus a per-process list, and each process shows its pid,
  // command, CPU and resident bytes.
  EXPECT_EQ(Keys(d), "cpuPercent,processCount,processes,rssBytes,");
  ASSERT_EQ(d["processes"].size(), 1u);
  auto p = d["processes"][0];
  EXPECT_EQ(Keys(p), "command,cpuPercent,pid,rssBytes,");
  EXPECT_EQ(p["pid"], State(kWeb).Processes[0].PID);
  EXPECT_GT(p["rssBytes"].get<int64_t>(), 0);
  // With one process, the total rssBytes equals that process's figure.
  EXPECT_EQ(d["rssBytes"], p["rssBytes"]);
  // The list record keeps only the totals; the per-process breakdown is in the detail alone.
  EXPECT_EQ(Keys(listed(kWeb)["usage"]), "cpuPercent,processCount,rssBytes,");
  EXPECT_FALSE(detail(kJob).contains("usage"));  // never ran

  ASSERT_EQ(Post("/vantor/api/tasks/" + kWeb + "/stop").status, 200);
  ASSERT_TRUE(Eventually([&] { return !State(kWeb).Running; }));
  EXPECT_FALSE(detail(kWeb).contains("usage"));
  EXPECT_FALSE(listed(kWeb).contains("usage"));
  // After the stop the task is still listed, without usage.
  ASSERT_FALSE(listed(kWeb).is_null());
}

TEST_F(ApiTest, StreamOfMissingTaskAndWithoutLogDir) {
  // The stream route answers a missing task like any other route, with a plain-text not found,
  // instead of opening a stream.
  EXPECT_EQ(Get("/vantor/api/tasks/x:y:z/stream").body, "not found\n");
  RawStream stream(port, "GET /vantor/api/tasks/" + kJob +
                             "/stream?file=a.log HTTP/1.1\r\nHost: 127.0.0.1:" +
                             std::to_string(port) + "\r\n\r\n");
  // Two pings mean at least one poll after the opening events, long enough for a repeated state or
  // file list to show up.
  ASSERT_TRUE(stream.ReadUntil([](const std::string& t) {
    auto first = t.find(": ping");
    return first != std::string::npos && t.find(": ping", first + 1) != std::string::npos;
  }));
  // The job never ran, so its file list is empty and nothing is appended for a.log.
  EXPECT_NE(stream.text().find("event: log_files\ndata: []\n\n"), std::string::npos);
  EXPECT_EQ(stream.text().find("log_append"), std::string::npos);
  // Only one task_state and one log_files: nothing changed between the polls.
  auto count = [&](const std::string& needle) {
    size_t n = 0;
    for (size_t at = stream.text().find(needle); at != std::string::npos;
         at = stream.text().find(needle, at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(count("event: task_state"), 1u);
  EXPECT_EQ(count("event: log_files"), 1u);
}

TEST_F(ApiTest, ResolveMapsPathToWorkspace) {
  EXPECT_EQ(Post("/vantor/api/resolve", "{").body, "bad json\n");
  // A path that is not a string is refused as bad JSON, the same as unparsable text.
  EXPECT_EQ(Post("/vantor/api/resolve", R"({"path":5})").body, "bad json\n");
  // ws2 is not inside a git repository yet, so it cannot be resolved.
  auto notRepo = Post("/vantor/api/resolve", "{\"path\":\"" + ws2 + "\"}");
  EXPECT_EQ(notRepo.status, 400);
  // Makes ws1 a repository with a subdirectory, so resolving a path below its top is possible.
  ASSERT_EQ(testutil::Sh("cd " + ws1 + " && git init -q . && mkdir -p sub"), 0);
  auto r = Post("/vantor/api/resolve", "{\"path\":\"" + ws1 + "/sub\"}");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = Json(r);
  EXPECT_EQ(Keys(j), "known,projectKey,repoKey,workspaceKey,worktreeRoot,");
  // The answer names the repository's top directory, not the subdirectory that was asked for.
  EXPECT_EQ(j["worktreeRoot"], ws1);
  EXPECT_EQ(j["known"], false);  // the catalog's keys here are made up
  // With no known workspace there, no project is chosen either.
  EXPECT_EQ(j["projectKey"], "");
}

TEST_F(ApiTest, DeepJsonBodiesAreRefusedBeforeTheyAreBuilt) {
  auto nested = [](int depth) {
    return std::string(static_cast<size_t>(depth), '[') +
           std::string(static_cast<size_t>(depth), ']');
  };
  // At the limit the body is read as JSON (and is not a path object); beyond it, it is not.
  EXPECT_EQ(Post("/vantor/api/resolve", nested(64)).body, "bad json\n");
  // 65 levels is one past the limit, so the body is refused before a JSON value is built.
  EXPECT_EQ(Post("/vantor/api/resolve", nested(65)).status, 400);
  // A megabyte of unmatched brackets must be refused as bad JSON without first nesting that deep.
  EXPECT_EQ(Post("/vantor/api/resolve", std::string(1 << 20, '[')).body, "bad json\n");
  // The depth limit applies to the bulk route's body as well, here 70 levels inside the keys
  // field.
  EXPECT_EQ(Post("/vantor/api/bulk", "{\"keys\":" + nested(70) + "}").body, "bad json\n");
  // Brackets inside strings are text, not nesting.
  auto r = Post("/vantor/api/resolve", "{\"path\":\"" + std::string(100, '[') + "\"}");
  EXPECT_EQ(r.status, 400);
  // The brackets inside the string are text, so the refusal comes from the path value itself, with
  // another message.
  EXPECT_NE(r.body, "bad json\n");
}

TEST_F(ApiTest, OnlyThePostsThatReadABodyMaySendALargeOne) {
  // 8192 spaces: resolve reads a body and accepts the padding before its JSON, while reload reads
  // none and answers 413 to a body of that size. A small body to reload is still fine.
  const std::string big(8192, ' ');
  EXPECT_NE(Post("/vantor/api/resolve", big + "{}").status, 413);
  EXPECT_EQ(Post("/vantor/api/reload", big).status, 413);
  EXPECT_NE(Post("/vantor/api/reload", "{}").status, 413);
}

TEST_F(ApiTest, TaskEnvReports) {
  auto explain = Get("/vantor/api/tasks/" + kJob + "/explain");
  EXPECT_EQ(explain.status, 200) << explain.body;
  EXPECT_EQ(Get("/vantor/api/tasks/" + kJob + "/readiness").status, 200);
  // Readiness for every task of project shop, keyed by full task key. Keys sorts them, so the
  // expected string is in byte order.
  auto all = Json(Get("/vantor/api/tasks-readiness?projectKey=shop"));
  EXPECT_EQ(Keys(all), kJob + "," + kWeb + "," + kAlias + ":shop:job," + kAlias + ":shop:web," +
                           kOther + ":shop:web,");
  // An unknown workspace yields an empty object, not an error.
  EXPECT_EQ(Get("/vantor/api/tasks-readiness?workspaceKey=none").body, "{}\n");
  // Task reports share the task lookup and its plain-text not found.
  EXPECT_EQ(Get("/vantor/api/tasks/x:y:z/explain").body, "not found\n");
}

TEST_F(ApiTest, VelmoraScopeAndReregister) {
  velmorahost::TestHost host;
  ASSERT_TRUE(host.Ok());
  // The host catalog lists four entries: ws1 spelled with "/./" and carrying a host task id and
  // label, an archived ws1 entry, a directory that does not exist, and p2's ws2. Only the first
  // and third belong to p1 and are not archived.
  host.SetCatalog(R"({"version":1,"generation":2,"projects":[],"workspaces":[)"
                  R"({"velmoraProjectId":"p1","velmoraTaskId":"t1","rootDir":")" +
                  ws1 +
                  R"(/./","archived":false,"label":"main"},)"
                  R"({"velmoraProjectId":"p1","rootDir":")" +
                  ws1 +
                  R"(","archived":true},)"
                  R"({"velmoraProjectId":"p1","rootDir":"/nowhere","archived":false},)"
                  R"({"velmoraProjectId":"p2","rootDir":")" +
                  ws2 + R"(","archived":false}]})");
  // The context names a project scope. The server asks the host for it on each scope request.
  host.SetContext(R"({"scope":"project","rootDirs":[")" + ws1 + R"(","/nowhere"]})");
  velmorahost::Client client(host.BaseURL(), "tok");
  // Records each switch; the host refuses the token "bad".
  struct FakeReregister : HostReregister {
    std::vector<std::pair<std::string, std::string>> calls;
    base::Result<velmorahost::RuntimeRegistration> Reregister(const std::string& base,
                                                              const std::string& token) override {
      calls.emplace_back(base, token);
      if (token == "bad") return base::Fail("register: host said no");
      return velmorahost::NewRuntimeRegistration("127.0.0.1:1", 7, {});
    }
  } rereg;
  auto deps = Deps();
  deps.host = &client;
  deps.reregister = &rereg;
  auto velmora = Server::New(deps);
  HttpServer second;
  ASSERT_TRUE(second.Listen("127.0.0.1:0").has_value());
  second.Serve(velmora->Handler(), velmora->stopSignal());
  int p = second.Port();

  auto scope = Fetch(p, "GET", "/vantor/api/velmora/scope?projectId=p1");
  // The scope answer joins the host's catalog and context with local workspaces that have tasks.
  ASSERT_EQ(scope.status, 200) << scope.body;
  auto j = Json(scope);
  EXPECT_EQ(Keys(j), "catalog,context,workspaces,");
  ASSERT_EQ(j["workspaces"].size(), 2u);  // archived and other-project entries are left out
  const auto& first = j["workspaces"][0];
  // rootDir is kept as the host sent it, "/./" included, even though the local match was made on
  // the cleaned directory.
  EXPECT_NE(scope.body.find(R"({"workspaceKey":"aaaaaaaaaaaa","velmoraProjectId":"p1",)"
                            R"("velmoraTaskId":"t1","rootDir":")" +
                            ws1 + R"(/./","label":"main","tasks":[{)"),
            std::string::npos)
      << scope.body;
  EXPECT_EQ(first["workspaceKey"], kWs);  // first local workspace by directory
  EXPECT_EQ(first["tasks"].size(), 2u);
  // The tasks in the matched workspace carry the same logURLBase as in the task list, job first.
  EXPECT_EQ(first["tasks"][0]["logURLBase"], "/vantor/logs/" + kJob + "/");
  // The entry for a directory with no local workspace has no workspaceKey and an empty task list.
  EXPECT_FALSE(j["workspaces"][1].contains("workspaceKey"));
  EXPECT_EQ(j["workspaces"][1]["tasks"], nlohmann::json::array());
  // The projectId query reaches the host's /context route as project_id.
  EXPECT_EQ(host.Requests("/context").back().target, "/context?project_id=p1");

  auto post = [&](const std::string& body) {
    return Fetch(p, "POST", "/vantor/api/velmora/reregister", {"Content-Type: application/json"},
                 body);
  };
  EXPECT_EQ(post("[").body, "bad json\n");
  // Each missing or blank field gets its own plain-text message, checked before any call to
  // Reregister.
  EXPECT_EQ(post(R"({"token":"t"})").body, "api_base missing\n");
  EXPECT_EQ(post(R"({"api_base":" http://a "})").body, "token missing\n");
  EXPECT_EQ(post(R"({"api_base":"http://a","apiBase":"http://b","token":"bad"})").body,
            "register: host said no\n");
  // api_base is blank after trimming, so apiBase is used, and the token " t " is trimmed to "t".
  auto ok = post(R"({"api_base":" ","apiBase":"http://b","token":" t "})");
  EXPECT_EQ(ok.status, 200);
  // The answer reports where the new registration listens, taken from Reregister's result.
  EXPECT_EQ(Json(ok)["listenAddr"], "127.0.0.1:1");
  using P = std::pair<std::string, std::string>;
  // Only the two requests that passed validation reached Reregister: the refused one, then the
  // accepted one.
  EXPECT_EQ(rereg.calls, (std::vector<P>{P{"http://a", "bad"}, P{"http://b", "t"}}));

  host.Stop();
  // With the host gone, the scope route answers 502 instead of serving partial data.
  EXPECT_EQ(Fetch(p, "GET", "/vantor/api/velmora/scope").status, 502);
  EXPECT_TRUE(second.Shutdown(std::chrono::seconds(5)).has_value());
}

TEST_F(ApiTest, WithATokenOnlyTheUIFilesLoadWithoutIt) {
  // Embedded file paths begin with static/; the UI is served from that folder without the prefix.
  constexpr EmbeddedFile kFiles[] = {{"static/assets/index-1.js", "JS"},
                                     {"static/index.html", "ENTRY"}};
  server->SetUIFiles(kFiles);
  server->SetUIPrefix("/custom/ui");
  HttpServer guarded;
  // From here on, every request except reading the UI needs the token.
  guarded.RequireToken("0123abcd");
  ASSERT_TRUE(guarded.Listen("127.0.0.1:0").has_value());
  guarded.Serve(server->Handler(), server->stopSignal());
  int p = guarded.Port();
  // The page and its bundle load before the UI has the token to send.
  EXPECT_EQ(Fetch(p, "GET", "/vantor/web/").body, "ENTRY");
  EXPECT_EQ(Fetch(p, "GET", "/vantor/web/assets/index-1.js").body, "JS");
  EXPECT_EQ(Fetch(p, "GET", "/custom/ui/tasks").body, "ENTRY");
  EXPECT_EQ(Fetch(p, "GET", "/").status, 302);
  // A token given in the query is moved into the URL fragment by a redirect, so the page can read
  // it.
  EXPECT_EQ(Fetch(p, "GET", "/vantor/web/?token=0123abcd").Header("location"),
            "/vantor/web/#token=0123abcd");
  // Nothing else does, nor anything but reading the UI.
  EXPECT_EQ(Fetch(p, "GET", "/vantor/api/tasks").status, 401);
  EXPECT_EQ(Fetch(p, "GET", "/vantor/logs/x/y").status, 401);
  // A path that climbs out of the UI mount is cleaned and redirected first, so it never counts as
  // a UI read.
  EXPECT_EQ(Fetch(p, "GET", "/vantor/web/../api/tasks").status, 301);
  // Only GET of UI files is open; a POST to the same path still needs the token.
  EXPECT_EQ(Fetch(p, "POST", "/vantor/web/").status, 401);
  // The bearer header with the right token opens the API.
  EXPECT_EQ(Fetch(p, "GET", "/vantor/api/tasks", {"Authorization: Bearer 0123abcd"}).status, 200);
  EXPECT_TRUE(guarded.Shutdown(std::chrono::seconds(5)).has_value());
}

TEST_F(ApiTest, UIServedUnderBothMounts) {
  constexpr EmbeddedFile kFiles[] = {{"static/assets/index-1.js", "JS"},
                                     {"static/index.html", "ENTRY"}};
  // The fixture's listener is shut first because the UI settings change below, and a fresh
  // listener serves them.
  ASSERT_TRUE(http.Shutdown(std::chrono::seconds(5)).has_value());
  server->SetUIFiles(kFiles);
  server->SetUIPrefix("  /custom/ui// ");
  // SetUIPrefix trims spaces and slashes: "  /custom/ui// " becomes "/custom/ui". " /// " trims to
  // nothing and leaves the prefix unchanged.
  server->SetUIPrefix(" /// ");
  EXPECT_EQ(server->uiPrefix(), "/custom/ui");
  HttpServer second;
  ASSERT_TRUE(second.Listen("127.0.0.1:0").has_value());
  second.Serve(server->Handler(), server->stopSignal());
  int p = second.Port();
  // The root redirect follows the custom prefix, while /vantor/web/ keeps serving too.
  EXPECT_EQ(Fetch(p, "GET", "/").Header("location"), "/custom/ui/");
  auto page = Fetch(p, "GET", "/custom/ui/tasks/abc");
  EXPECT_EQ(page.body, "ENTRY");
  // An app route under the prefix serves the entry page, never cached, so a new bundle is picked
  // up on reload.
  EXPECT_EQ(page.Header("cache-control"), "no-store");
  auto js = Fetch(p, "GET", "/vantor/web/assets/index-1.js");
  EXPECT_EQ(js.body, "JS");
  // Hashed asset names are cached for a year as immutable.
  EXPECT_EQ(js.Header("cache-control"), "public, max-age=31536000, immutable");
  // A name with ".." in it is refused as a bad path even when it is not a dot segment.
  EXPECT_EQ(Fetch(p, "GET", "/vantor/web/a..b").body, "bad path\n");
  EXPECT_TRUE(second.Shutdown(std::chrono::seconds(5)).has_value());
}

// ---- the daemon-wide event stream

// The events of a stream text as (event, id, data) in order; pings are left out.
struct Event {
  std::string name;
  uint64_t id = 0;
  nlohmann::json data;
};
// Skips the HTTP head up to the first blank CRLF line, then gathers lines until an empty line ends
// an event. A block without an "event:" line, such as a ping comment, is dropped. Data that fails
// to parse becomes a discarded value. A final event with no blank line after it is not returned.
std::vector<Event> Events(const std::string& text) {
  std::vector<Event> out;
  size_t body = text.find("\r\n\r\n");
  std::string rest = body == std::string::npos ? text : text.substr(body + 4);
  Event cur;
  bool any = false;
  for (const auto& line : base::Split(rest, "\n")) {
    if (line.starts_with("event: ")) {
      cur.name = line.substr(7);
      any = true;
    } else if (line.starts_with("id: ")) {
      // std::stoull throws on an id that is not a number, which would end the test with an
      // exception.
      cur.id = std::stoull(line.substr(4));
    } else if (line.starts_with("data: ")) {
      cur.data = nlohmann::json::parse(line.substr(6), nullptr, false);
    } else if (line.empty() && any) {
      out.push_back(cur);
      cur = Event{};
      any = false;
    }
  }
  return out;
}

class EventsTest : public ApiTest {
 protected:
  // Builds a raw GET of the events route. extra holds more header lines, each ending in CRLF,
  // before the final blank line. No Connection: close is sent, so the stream stays open.
  std::string Request(const std::string& query, const std::string& extra = "") {
    return "GET /vantor/api/events" + query +
           " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra + "\r\n";
  }
  // Reads until an event matches pred; returns it.
  std::optional<Event> WaitEvent(RawStream& stream, const std::function<bool(const Event&)>& pred) {
    std::optional<Event> found;
    stream.ReadUntil([&](const std::string& t) {
      for (const auto& e : Events(t)) {
        if (pred(e)) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // A task event matches only on both key and status, since a task sends several records per run.
  static bool TaskIs(const Event& e, const std::string& key, const std::string& status) {
    return e.name == "task" && e.data.value("key", "") == key &&
           e.data.value("status", "") == status;
  }
};

TEST_F(EventsTest, HelloThenTaskChangesOfARestartThroughTheApi) {
  RawStream stream(port, Request(""));
  auto hello = WaitEvent(stream, [](const Event& e) { return e.name == "hello"; });
  ASSERT_TRUE(hello) << stream.text();
  EXPECT_NE(stream.text().find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_EQ(hello->data["pid"], 42);
  // The hello event's data carries the serial it was sent at, equal to its id, which is where a
  // later resume starts.
  EXPECT_EQ(hello->data["serial"], hello->id);
  EXPECT_TRUE(hello->data.contains("startedAt"));
  // Nothing but hello for a client that did not ask to resume.
  EXPECT_EQ(Events(stream.text()).size(), 1u);

  // Restart answers "starting" at once; the job's later states arrive as task events.
  ASSERT_EQ(Json(Post("/vantor/api/tasks/" + kJob + "/restart"))["status"], "starting");
  auto done = WaitEvent(stream, [&](const Event& e) { return TaskIs(e, kJob, "done"); });
  ASSERT_TRUE(done) << stream.text();
  EXPECT_GT(done->id, hello->id);
  // The record is the one the task list serves.
  EXPECT_EQ(done->data["logURLBase"], "/vantor/logs/" + kJob + "/");
  // Ids never go down across the stream; hello and task events share one counter.
  uint64_t last = 0;
  for (const auto& e : Events(stream.text())) {
    EXPECT_GE(e.id, last) << e.name;
    last = e.id;
  }
}

// Each usage sample reaches the open streams as one event with every running task's figures;
// it carries no serial, so a client's resume point stays where the task changes left it.
TEST_F(EventsTest, UsageSamplesReachTheStreamWithoutASerial) {
  RawStream stream(port, Request(""));
  ASSERT_TRUE(WaitEvent(stream, [](const Event& e) { return e.name == "hello"; }));
  ASSERT_EQ(Post("/vantor/api/tasks/" + kWeb + "/run").status, 200);
  ASSERT_TRUE(Eventually([&] { return State(kWeb).Status == "running"; }));
  std::optional<Event> usage;
  // Each try takes a sample by hand, then reads until a usage event shows the web task with a
  // running process.
  ASSERT_TRUE(Eventually([&] {
    mgr.SampleUsage();
    usage = WaitEvent(stream, [&](const Event& e) {
      return e.name == "usage" && e.data.contains(kWeb) &&
             e.data[kWeb].value("processCount", 0) >= 1;
    });
    return usage.has_value();
  })) << stream.text();
  EXPECT_EQ(Keys(usage->data[kWeb]), "cpuPercent,processCount,rssBytes,");
  // Only running tasks appear in a usage event; the job never ran.
  EXPECT_FALSE(usage->data.contains(kJob));
  EXPECT_EQ(usage->id, 0u);  // no id line
  ASSERT_EQ(Post("/vantor/api/tasks/" + kWeb + "/stop").status, 200);
}

TEST_F(EventsTest, ResumeFromASerialGetsOnlyWhatChangedAfterIt) {
  RawStream first(port, Request(""));
  auto hello = WaitEvent(first, [](const Event& e) { return e.name == "hello"; });
  ASSERT_TRUE(hello);
  ASSERT_EQ(Post("/vantor/api/tasks/" + kJob + "/run").status, 200);
  ASSERT_TRUE(Eventually([&] { return State(kJob).Status == "done"; }));
  // Removing web makes a task_removed event, the last change before the resumes below.
  ASSERT_TRUE(mgr.RemoveTask(base::Context::Background(), kWeb).has_value());

  // since can come as a query parameter or as the standard Last-Event-ID header, with the same
  // result.
  for (std::string how : {"query", "header"}) {
    SCOPED_TRACE(how);
    std::string since = std::to_string(hello->id);
    RawStream again(port, how == "query" ? Request("?since=" + since)
                                         : Request("", "Last-Event-ID: " + since + "\r\n"));
    // task_removed is the last change, so once it arrives the resume has caught up.
    ASSERT_TRUE(WaitEvent(again, [](const Event& e) { return e.name == "task_removed"; }))
        << again.text();
    auto events = Events(again.text());
    std::set<std::string> tasks;
    for (const auto& e : events) {
      if (e.name == "task") tasks.insert(e.data["key"]);
      // hello's serial is recent, so no reset is needed.
      EXPECT_NE(e.name, "reset");
    }
    // One event per changed task, in its latest state; untouched tasks are not repeated.
    EXPECT_EQ(tasks, std::set<std::string>{kJob});
    EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                            [&](const Event& e) { return TaskIs(e, kJob, "done"); }));
  }
}

// What a client knows after applying events in order: each task's latest record by key, with
// removed tasks gone.
std::map<std::string, std::string> Fold(std::map<std::string, std::string> known,
                                        const std::vector<Event>& events) {
  for (const auto& e : events) {
    if (e.name == "task") known[e.data["key"]] = e.data.dump();
    if (e.name == "task_removed") known.erase(e.data["key"]);
  }
  return known;
}

// Events that change state and carry an id: what a client resumes from.
std::vector<Event> Changes(const std::vector<Event>& events) {
  std::vector<Event> out;
  for (const auto& e : events) {
    if (e.name == "task" || e.name == "task_removed" || e.name == "catalog") out.push_back(e);
  }
  return out;
}

// Several tasks change at once and one restarts twice: every event has an id of its own,
// larger than the one before, and the restarting task's records come in the order of its
// transitions (a restart never reads "stopped", and nothing of the old run follows the new
// run's start).
TEST_F(EventsTest, RestartsOfSeveralTasksArriveInOrderWithIdsOfTheirOwn) {
  RawStream stream(port, Request(""));
  auto hello = WaitEvent(stream, [](const Event& e) { return e.name == "hello"; });
  ASSERT_TRUE(hello) << stream.text();
  // Starts three tasks in one request: web stays running, while job and kOther's web finish.
  auto bulk = Post("/vantor/api/bulk", R"({"action":"start","keys":[")" + kWeb + R"(",")" + kJob +
                                           R"(",")" + std::string(kOther) + R"(:shop:web"]})");
  ASSERT_EQ(bulk.status, 200) << bulk.body;
  ASSERT_TRUE(WaitEvent(stream, [&](const Event& e) { return TaskIs(e, kWeb, "running"); }));
  ASSERT_EQ(Json(Post("/vantor/api/tasks/" + kWeb + "/restart"))["status"], "starting");
  ASSERT_EQ(Json(Post("/vantor/api/tasks/" + kWeb + "/restart"))["status"], "starting");
  ASSERT_TRUE(Eventually([&] {
    auto s = State(kWeb);
    return s.Status == "running" && !s.Processes.empty();
  }));
  // The detail body after the second restart is what the stream's last web record must equal.
  std::string final_state = Get("/vantor/api/tasks/" + kWeb).body;
  ASSERT_TRUE(WaitEvent(stream, [&](const Event& e) {
    return e.name == "task" && e.data.value("key", "") == kWeb &&
           e.data == nlohmann::json::parse(final_state);
  })) << stream.text();

  uint64_t last = hello->id;
  std::vector<std::string> web;
  for (const auto& e : Changes(Events(stream.text()))) {
    // Ids of change events rise strictly, even when several tasks change at once.
    EXPECT_GT(e.id, last) << e.name << " " << e.data.dump();
    last = e.id;
    if (e.name == "task" && e.data["key"] == kWeb) web.push_back(e.data["status"]);
  }
  ASSERT_FALSE(web.empty());
  EXPECT_EQ(web.back(), "running");
  EXPECT_EQ(std::count(web.begin(), web.end(), "stopped"), 0) << base::Join(web, " ");
  ASSERT_EQ(Post("/vantor/api/tasks/" + kWeb + "/stop").status, 200);
}

// A client that saw the stream up to any event, resumes from its id, takes one event of that
// resume and resumes once more knows every task exactly as one that never left.
TEST_F(EventsTest, TwoResumesAtEveryIdLeaveNoGap) {
  // Builds a history of starts, a restart, a stop, a removal and a finish, then replays a resume
  // from each event's id.
  RawStream stream(port, Request(""));
  auto hello = WaitEvent(stream, [](const Event& e) { return e.name == "hello"; });
  ASSERT_TRUE(hello) << stream.text();
  ASSERT_EQ(Post("/vantor/api/bulk", R"({"action":"start","keys":[")" + kWeb + R"(",")" + kJob +
                                         R"(",")" + std::string(kOther) + R"(:shop:web"]})")
                .status,
            200);
  ASSERT_EQ(Post("/vantor/api/tasks/" + kWeb + "/restart").status, 200);
  ASSERT_TRUE(Eventually([&] {
    return State(kJob).Status == "done" && State(kWeb).Status == "running" &&
           !State(kWeb).Processes.empty();
  }));
  ASSERT_EQ(Post("/vantor/api/tasks/" + kWeb + "/stop").status, 200);
  ASSERT_TRUE(mgr.RemoveTask(base::Context::Background(), kJob).has_value());
  ASSERT_TRUE(WaitEvent(stream, [](const Event& e) { return e.name == "task_removed"; }));
  ASSERT_TRUE(WaitEvent(stream, [&](const Event& e) { return TaskIs(e, kWeb, "stopped"); }));
  ASSERT_TRUE(
      Eventually([&] { return State(std::string(kOther) + ":shop:web").Status == "done"; }));
  const std::string other = std::string(kOther) + ":shop:web";
  ASSERT_TRUE(WaitEvent(stream, [&](const Event& e) { return TaskIs(e, other, "done"); }));

  // final_state is what a client that never left knows.
  auto events = Changes(Events(stream.text()));
  const auto final_state = Fold({}, events);
  ASSERT_FALSE(events.empty());
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE("after event " + std::to_string(i) + " id " + std::to_string(events[i].id));
    // before is what a client knew after event i. Resuming from its id must bring it to
    // final_state within 3000 ms.
    auto before = Fold({}, std::vector<Event>(events.begin(), events.begin() + i + 1));
    RawStream first(port, Request("?since=" + std::to_string(events[i].id)));
    std::vector<Event> resumed;
    bool whole = first.ReadUntil(
        [&](const std::string& t) {
          resumed = Changes(Events(t));
          return Fold(before, resumed) == final_state;
        },
        3000);
    EXPECT_TRUE(whole) << first.text();
    for (const auto& e : Events(first.text())) EXPECT_NE(e.name, "reset");
    // An empty resume that still matched means event i already left the client up to date.
    if (resumed.empty()) continue;
    // Gone again after the first event of that resume.
    auto one = Fold(before, {resumed.front()});
    RawStream second(port, Request("?since=" + std::to_string(resumed.front().id)));
    EXPECT_TRUE(second.ReadUntil(
        [&](const std::string& t) { return Fold(one, Changes(Events(t))) == final_state; }, 3000))
        << second.text();
  }
}

struct ResetCase {
  const char* name;
  const char* since;  // "old": before the server started; "future": beyond its serial
};
class EventsReset : public EventsTest, public ::testing::WithParamInterface<ResetCase> {};
TEST_P(EventsReset, AnswersReset) {
  // The fixture registered tasks before the server, so the change serial is already above zero.
  uint64_t serial = mgr.Changes().Serial();
  ASSERT_GT(serial, 0u);  // the fixture's tasks were registered before the server
  // "old" asks from 0, before anything the server still holds. "future" asks from 100 past the
  // current serial, as a client of another daemon would.
  std::string since = std::string(GetParam().since) == "old" ? "0" : std::to_string(serial + 100);
  RawStream stream(port, Request("?since=" + since));
  auto reset = WaitEvent(stream, [](const Event& e) { return e.name == "reset"; });
  ASSERT_TRUE(reset) << stream.text();
  // hello still comes first, then the reset telling the client to reload everything.
  EXPECT_EQ(Events(stream.text()).front().name, "hello");
}
INSTANTIATE_TEST_SUITE_P(Api, EventsReset,
                         ::testing::Values(ResetCase{"TooOld", "old"},
                                           ResetCase{"OtherDaemon", "future"}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(EventsTest, BadSinceAndMethod) {
  // since must be a number; anything else is a plain-text error before any stream opens.
  EXPECT_EQ(Get("/vantor/api/events?since=x").body, "bad since\n");
  EXPECT_EQ(Post("/vantor/api/events").status, 405);
}

TEST_F(EventsTest, CatalogEventOnlyWhenTheCatalogChanged) {
  RawStream stream(port, Request(""));
  ASSERT_TRUE(WaitEvent(stream, [](const Event& e) { return e.name == "hello"; }));
  server->CatalogChanged();  // nothing changed: no event
  auto [w, found] = cat.GetWorkspace(kOther);
  ASSERT_TRUE(found);
  // Adding a problem to the kOther workspace is the one change that must produce a catalog event.
  w.Problems = {{.Path = ws2 + "/.vantor/tasks/bad.yaml", .Message = "yaml: line 2"}};
  cat.UpsertWorkspace(w);
  server->CatalogChanged();
  auto ev = WaitEvent(stream, [](const Event& e) { return e.name == "catalog"; });
  ASSERT_TRUE(ev) << stream.text();
  // The catalog event carries the problems with path and message.
  EXPECT_EQ(ev->data,
            nlohmann::json::parse(R"({"problems":[{"path":")" + ws2 +
                                  R"(/.vantor/tasks/bad.yaml","message":"yaml: line 2"}]})"));
  // Exactly one catalog event: the earlier call with nothing changed sent none.
  int catalogs = 0;
  for (const auto& e : Events(stream.text())) catalogs += e.name == "catalog";
  EXPECT_EQ(catalogs, 1);
}

TEST_F(EventsTest, ClosedClientsAreDropped) {
  {
    RawStream stream(port, Request(""));
    ASSERT_TRUE(WaitEvent(stream, [](const Event& e) { return e.name == "hello"; }));
    // While the client is connected, the server counts one open stream.
    EXPECT_TRUE(Eventually([&] { return server->openEventStreams() == 1; }));
  }
  // The next delivery finds the connection closed.
  ASSERT_EQ(Post("/vantor/api/tasks/" + kJob + "/run").status, 200);
  // Once the client has gone, the next delivery (the run's task events) drops it and the count
  // returns to 0.
  EXPECT_TRUE(Eventually([&] { return server->openEventStreams() == 0; }));
}

// ---- many tasks at once, problems, restart answers, failures

TEST_F(ApiTest, BulkStartAndStopOfAWorkspace) {
  auto started =
      Post("/vantor/api/bulk", R"({"action":"start","workspace":")" + std::string(kWs) + R"("})");
  ASSERT_EQ(started.status, 200) << started.body;
  std::map<std::string, std::string> status;
  const auto started_json = Json(started);
  for (const auto& r : started_json["results"])
    status[r["key"].get<std::string>()] = r["status"].get<std::string>();
  // A workspace start reaches both of its tasks, and each first reports "starting".
  EXPECT_EQ(status, (std::map<std::string, std::string>{{kJob, "starting"}, {kWeb, "starting"}}))
      << started.body;
  ASSERT_TRUE(
      Eventually([&] { return State(kWeb).Status == "running" && State(kJob).Status == "done"; }));

  // Starting again leaves the running task alone.
  auto again = Json(Post("/vantor/api/bulk", R"({"action":"start","keys":[")" + kWeb + R"("]})"));
  // A start of a task already running reports its status instead of restarting it.
  EXPECT_EQ(again["results"][0]["status"], "running");

  auto stopped = Json(Post("/vantor/api/bulk", R"({"action":"stop","workspace":")" +
                                                   std::string(kWs) + R"(","project":"shop"})"));
  status.clear();
  for (const auto& r : stopped["results"])
    status[r["key"].get<std::string>()] = r["status"].get<std::string>();
  // The job already finished reports done; web reports stopping before it reaches stopped.
  EXPECT_EQ(status, (std::map<std::string, std::string>{{kJob, "done"}, {kWeb, "stopping"}}));
  EXPECT_TRUE(Eventually([&] { return State(kWeb).Status == "stopped"; }));
}

struct BulkErrorCase {
  const char* name;
  const char* body;
  int status;
  const char* want;
};
class BulkErrors : public ApiTest, public ::testing::WithParamInterface<BulkErrorCase> {};
TEST_P(BulkErrors, Answer) {
  auto r = Post("/vantor/api/bulk", GetParam().body);
  EXPECT_EQ(r.status, GetParam().status);
  EXPECT_EQ(r.body, GetParam().want);
}
// Keys that are not strings count as bad JSON. An unknown key does not fail the request: it
// answers 200 with an error result for that key alone.
INSTANTIATE_TEST_SUITE_P(
    Api, BulkErrors,
    ::testing::Values(
        BulkErrorCase{"NotJson", "{", 400, "bad json\n"},
        BulkErrorCase{"BadAction", R"({"action":"restart","keys":["a"]})", 400, "bad action\n"},
        BulkErrorCase{"NoTarget", R"({"action":"stop"})", 400,
                      "workspace, project or keys missing\n"},
        BulkErrorCase{"KeysNotStrings", R"({"action":"stop","keys":[1]})", 400, "bad json\n"},
        BulkErrorCase{"UnknownKey", R"({"action":"stop","keys":["x:y:z"]})", 200,
                      "{\"results\":[{\"key\":\"x:y:z\",\"status\":\"error\","
                      "\"error\":\"task not found\"}]}\n"}),
    [](const auto& i) { return std::string(i.param.name); });

// A start of a task whose required env values are missing is refused, naming them, on every
// route that starts one, unless the request says force; bulk starts leave the others to go on.
struct EnvGuardCase {
  const char* name;
  const char* path;  // after the prefix; {key} is the guarded task
  std::string body;  // empty: a task route
  int status;
  std::string want;  // the answer, or for bulk the guarded task's result
};
class EnvGuard : public ApiTest, public ::testing::WithParamInterface<EnvGuardCase> {};
TEST_P(EnvGuard, RefusesUnlessForced) {
  // The guarded task lives in kOther, so a workspace start of kOther covers it and kOther's web
  // task together.
  const std::string key = std::string(kOther) + ":shop:needs";
  AddTask(ws2, key, "needs",
          "name: needs\nversion: 1\nenv:\n  required: [LAB_ENDPOINT, LAB_KEY]\n"
          "run:\n  cmds:\n    - echo ran\n");
  std::string path = GetParam().path;
  // Puts the task key where the row has {key}, e.g. "tasks/{key}/run" becomes
  // "tasks/cccccccccccc:shop:needs/run".
  if (auto at = path.find("{key}"); at != std::string::npos) path.replace(at, 5, key);
  const std::string& body = GetParam().body;
  auto r = body.empty() ? Post("/vantor/api/" + path) : Post("/vantor/api/" + path, body);
  ASSERT_EQ(r.status, GetParam().status) << r.body;
  const bool refused = GetParam().want.find("missing") != std::string::npos;
  if (body.empty()) {
    // A refused task route answers plain text, compared here as a JSON string with its newline; a
    // started one answers a state whose status is compared.
    EXPECT_EQ(refused ? nlohmann::json(r.body) : Json(r)["status"], GetParam().want);
  } else {
    const nlohmann::json answer = Json(r);
    std::map<std::string, nlohmann::json> results;
    for (const auto& res : answer["results"]) results[res["key"].get<std::string>()] = res;
    // The other task of the workspace starts either way.
    EXPECT_EQ(results[std::string(kOther) + ":shop:web"]["status"], "starting") << r.body;
    const auto& mine = results[key];
    // In a bulk answer the refusal is the task's error field, without a newline.
    EXPECT_EQ(refused ? mine["error"] : mine["status"], GetParam().want) << r.body;
  }
  if (refused) {
    // An empty RunID shows the refused task never started a run.
    EXPECT_EQ(State(key).RunID, "");
  } else {
    EXPECT_TRUE(Eventually([&] { return State(key).Status == "done"; }));
  }
}
// The missing names appear in the order the task file declares them, joined by comma and space.
const std::string kMissing = "missing required env: LAB_ENDPOINT, LAB_KEY";
// Left without its closing brace so a row can add a force field before closing it.
const std::string kBulkStart = std::string(R"({"action":"start","workspace":")") + kOther + R"(")";
INSTANTIATE_TEST_SUITE_P(
    Api, EnvGuard,
    ::testing::Values(
        EnvGuardCase{"Restart", "tasks/{key}/restart", "", 409, kMissing + "\n"},
        EnvGuardCase{"Run", "tasks/{key}/run", "", 409, kMissing + "\n"},
        EnvGuardCase{"ForcedRestart", "tasks/{key}/restart?force=true", "", 200, "starting"},
        EnvGuardCase{"ForcedRun", "tasks/{key}/run?force=1", "", 200, "starting"},
        EnvGuardCase{"NotForcedByOtherValues", "tasks/{key}/run?force=no", "", 409,
                     kMissing + "\n"},
        EnvGuardCase{"BulkStart", "bulk", kBulkStart + "}", 200, kMissing},
        EnvGuardCase{"BulkForcedInBody", "bulk", kBulkStart + R"(,"force":true})", 200, "starting"},
        EnvGuardCase{"BulkForcedInQuery", "bulk?force=true", kBulkStart + "}", 200, "starting"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(ApiTest, ProblemsInWorkspaceDetailAndReloadAnswer) {
  auto [w, found] = cat.GetWorkspace(kWs);
  ASSERT_TRUE(found);
  EXPECT_EQ(Json(Get(std::string("/vantor/api/workspaces/") + kWs))["problems"],
            nlohmann::json::array());
  w.Problems = {{.Path = "/p/.vantor/tasks/bad.yaml", .Message = "yaml: line 3: bad"}};
  cat.UpsertWorkspace(w);
  const nlohmann::json want = nlohmann::json::parse(
      R"([{"path":"/p/.vantor/tasks/bad.yaml","message":"yaml: line 3: bad"}])");
  // Problems set in the catalog appear in the workspace detail as path and message.
  EXPECT_EQ(Json(Get(std::string("/vantor/api/workspaces/") + kWs))["problems"], want);
  // The reload answer gathers the catalog's problems, even though the fixture's reload succeeds.
  auto reload = Json(Post("/vantor/api/reload"));
  EXPECT_EQ(reload["ok"], true);
  EXPECT_EQ(reload["problems"], want);
  // The workspace list keeps its old shape.
  for (const auto& ws : Json(Get("/vantor/api/workspaces"))) EXPECT_FALSE(ws.contains("problems"));
}

TEST_F(ApiTest, RestartAnswersStartingEveryTime) {
  // Twelve restarts in a row, with no wait between them, each answer "starting" even while an
  // earlier run is still going.
  for (int i = 0; i < 12; ++i) {
    auto r = Json(Post("/vantor/api/tasks/" + kJob + "/restart"));
    EXPECT_EQ(r["status"], "starting") << "try " << i;
  }
  EXPECT_TRUE(Eventually([&] { return State(kJob).Status == "done"; }));
  // A stop reports "stopping" even for a job that has already finished.
  EXPECT_EQ(Json(Post("/vantor/api/tasks/" + kJob + "/stop"))["status"], "stopping");
}

TEST_F(ApiTest, FailureCarriesTheStderrOfTheFailingProcess) {
  const std::string key = std::string(kOther) + ":shop:broken";
  AddTask(ws2, key, "broken",
          "name: broken\nversion: 1\nprocesses:\n  - name: main\n"
          "    cmd: echo starting; no-such-command\n");
  ASSERT_EQ(Post("/vantor/api/tasks/" + key + "/run").status, 200);
  ASSERT_TRUE(Eventually([&] { return State(key).Status == "error"; })) << State(key).Status;
  auto detail = Json(Get("/vantor/api/tasks/" + key));
  ASSERT_TRUE(detail.contains("failure")) << detail.dump();
  const auto& f = detail["failure"];
  EXPECT_EQ(f["message"], State(key).LastError);
  EXPECT_EQ(f["process"], "main");
  // 127 is the shell's exit code for a command it cannot find.
  EXPECT_EQ(f["exitCode"], 127);
  ASSERT_FALSE(f["stderrTail"].empty()) << f.dump();
  // The last stderr line names the missing command, so the failure explains itself without opening
  // a log.
  EXPECT_NE(f["stderrTail"].back().get<std::string>().find("no-such-command"), std::string::npos)
      << f.dump();
  // The list keeps its shape; tasks that did not fail carry no failure.
  for (const auto& t : Json(Get("/vantor/api/tasks"))) EXPECT_FALSE(t.contains("failure"));
  EXPECT_FALSE(Json(Get("/vantor/api/tasks/" + kJob)).contains("failure"));
}

// ---- runs, earlier logs, downloads, search, chunks before an offset

TEST_F(ApiTest, RunsListAndAnEarlierRunsLogs) {
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(Post("/vantor/api/tasks/" + kJob + "/run").status, 200);
    ASSERT_TRUE(Eventually([&] {
      auto s = State(kJob);
      // The wait also needs a new RunID, so the second run's "done" is not mistaken for the
      // first's.
      return s.Status == "done" && (ids.empty() || s.RunID != ids.back());
    }));
    ids.push_back(State(kJob).RunID);
  }
  auto runs = Json(Get("/vantor/api/tasks/" + kJob + "/runs"));
  ASSERT_EQ(runs.size(), 2u) << runs.dump();
  // Runs are listed newest first, and only the newest is current.
  EXPECT_EQ(runs[0]["runId"], ids[1]);
  EXPECT_EQ(runs[0]["current"], true);
  EXPECT_EQ(runs[1]["runId"], ids[0]);
  EXPECT_EQ(runs[1]["current"], false);
  EXPECT_EQ(runs[1]["status"], "done");
  EXPECT_TRUE(runs[1].contains("startedAt") && runs[1].contains("stoppedAt"));
  EXPECT_GE(runs[1]["durationMs"].get<int64_t>(), 0);
  std::set<std::string> names;
  for (const auto& f : runs[1]["logs"]) names.insert(f["name"]);
  EXPECT_TRUE(names.contains("vantor.log")) << runs[1].dump();

  // An earlier run's directory sits beside the current one, named by its run id.
  const std::string old_dir = base::path::Join(base::path::Dir(State(kJob).LogDir), ids[0]);
  auto old_log = base::fs::ReadFile(base::path::Join(old_dir, "vantor.log"));
  ASSERT_TRUE(old_log.has_value());
  // Each run's vantor.log names its own run id, so the reads below can show they came from the
  // earlier run.
  EXPECT_NE(old_log->find(ids[0]), std::string::npos);
  const std::string q = "?run=" + ids[0];
  auto tail = Json(Get("/vantor/api/tasks/" + kJob + "/log-tail" + q + "&file=vantor.log"));
  EXPECT_EQ(tail["text"], *old_log);
  EXPECT_EQ(Json(Get("/vantor/api/tasks/" + kJob + "/logs" + q)).size(), runs[1]["logs"].size());

  // With run and download=1, the raw route serves the earlier run's file whole, with its exact
  // length and an attachment name.
  auto raw = Get("/vantor/logs/" + kJob + "/vantor.log" + q + "&download=1");
  EXPECT_EQ(raw.status, 200);
  EXPECT_EQ(raw.body, *old_log);
  EXPECT_EQ(raw.Header("content-length"), std::to_string(old_log->size()));
  EXPECT_EQ(raw.Header("content-disposition"), "attachment; filename=\"vantor.log\"");
  // Without download no Content-Disposition is sent, so a browser shows the log inline.
  EXPECT_EQ(Get("/vantor/logs/" + kJob + "/vantor.log").Header("content-disposition"), "");

  // A run value that could climb out is refused as bad. A well-formed id that names no run is not
  // found.
  EXPECT_EQ(Get("/vantor/api/tasks/" + kJob + "/logs?run=../x").body, "bad run\n");
  EXPECT_EQ(Get("/vantor/api/tasks/" + kJob + "/logs?run=20000101-000000.000000000").status, 404);
  // A never-run task has no runs.
  EXPECT_EQ(Get("/vantor/api/tasks/" + kWeb + "/runs").body, "[]\n");
}

TEST_F(ApiTest, DownloadOfALargeLogIsTheWholeFile) {
  ASSERT_EQ(Post("/vantor/api/tasks/" + kJob + "/run").status, 200);
  ASSERT_TRUE(Eventually([&] { return State(kJob).Status == "done"; }));
  std::string big;
  // A bit over 3 MiB of numbered lines, larger than any single tail chunk, so the download must be
  // the whole file.
  for (int i = 0; big.size() < 3 * 1024 * 1024; ++i) big += "line " + std::to_string(i) + "\n";
  ASSERT_TRUE(base::fs::WriteFile(base::path::Join(State(kJob).LogDir, "big.log"), big));
  auto raw = Get("/vantor/logs/" + kJob + "/big.log?download=1");
  EXPECT_EQ(raw.Header("content-length"), std::to_string(big.size()));
  EXPECT_EQ(raw.body.size(), big.size());
  EXPECT_TRUE(raw.body == big);
}

TEST_F(ApiTest, SearchFindsALineInA200000LineLog) {
  ASSERT_EQ(Post("/vantor/api/tasks/" + kJob + "/run").status, 200);
  ASSERT_TRUE(Eventually([&] { return State(kJob).Status == "done"; }));
  std::string log;
  log.reserve(200000 * 24);
  int64_t needle_offset = 0;
  for (int i = 1; i <= 200000; ++i) {
    // One line, number 123457, holds the needle; needle_offset records the byte where it starts.
    if (i == 123457) {
      needle_offset = static_cast<int64_t>(log.size());
      log += "ERROR: Disk <Full> at " + std::to_string(i) + "\n";
    } else {
      log += "info line " + std::to_string(i) + "\n";
    }
  }
  ASSERT_TRUE(base::fs::WriteFile(base::path::Join(State(kJob).LogDir, "big.log"), log));
  const std::string base = "/vantor/api/tasks/" + kJob + "/log-search?file=big.log";

  // The search ignores case: "disk <full" finds "ERROR: Disk <Full>". line is 1-based, offset is
  // where the line starts, and the text has no newline.
  auto found = Json(Get(base + "&q=disk%20%3Cfull"));
  ASSERT_EQ(found["matches"].size(), 1u) << found.dump().substr(0, 500);
  EXPECT_EQ(found["matches"][0]["line"], 123457);
  EXPECT_EQ(found["matches"][0]["offset"], needle_offset);
  EXPECT_EQ(found["matches"][0]["text"], "ERROR: Disk <Full> at 123457");
  EXPECT_EQ(found["truncated"], false);
  EXPECT_EQ(found["size"], static_cast<int64_t>(log.size()));

  // Many matches: a page, then the next from where it ended.
  auto page = Json(Get(base + "&q=LINE%2019999&limit=5"));
  ASSERT_EQ(page["matches"].size(), 5u);
  EXPECT_EQ(page["truncated"], true);
  EXPECT_EQ(page["matches"][0]["line"], 19999);
  int64_t next = page["matches"][4]["offset"].get<int64_t>() + 1;
  auto more = Json(Get(base + "&q=LINE%2019999&limit=5&from=" + std::to_string(next)));
  ASSERT_FALSE(more["matches"].empty());
  EXPECT_GT(more["matches"][0]["offset"].get<int64_t>(), next - 1);
  EXPECT_EQ(more["matches"][0]["line"], page["matches"][4]["line"].get<int64_t>() + 1);

  EXPECT_EQ(Json(Get(base + "&q=nowhere"))["matches"].size(), 0u);
  EXPECT_EQ(Get(base).body, "missing q\n");
  // A limit of 0 is refused, not read as "no limit".
  EXPECT_EQ(Get(base + "&q=x&limit=0").body, "bad limit\n");
  EXPECT_EQ(Get("/vantor/api/tasks/" + kJob + "/log-search?file=../x&q=a").status, 403);
}

TEST_F(ApiTest, TailFirstChunkStartsOnALine) {
  ASSERT_EQ(Post("/vantor/api/tasks/" + kJob + "/run").status, 200);
  ASSERT_TRUE(Eventually([&] { return State(kJob).Status == "done"; }));
  std::string log;
  for (int i = 0; i < 5000; ++i) log += "entry " + std::to_string(i) + " of the log\n";
  ASSERT_TRUE(base::fs::WriteFile(base::path::Join(State(kJob).LogDir, "big.log"), log));
  const std::string size = std::to_string(log.size());
  // before=size with bytes=1000 asks for at most 1000 bytes ending at the end of the file, moved
  // forward to start just after a newline.
  auto end = Json(
      Get("/vantor/api/tasks/" + kJob + "/log-tail?file=big.log&before=" + size + "&bytes=1000"));
  const std::string text = end["text"];
  const int64_t start = end["offset"];
  EXPECT_EQ(end["start"], start);
  EXPECT_EQ(end["nextOffset"], static_cast<int64_t>(log.size()));
  EXPECT_EQ(end["eof"], true);
  EXPECT_LE(text.size(), 1000u);
  // Lines are about 20 bytes long, so moving to a line start drops less than 100 of the 1000
  // bytes.
  EXPECT_GT(text.size(), 900u);
  EXPECT_EQ(log[start - 1], '\n');
  EXPECT_EQ(text, log.substr(start));
  // `bytes` alone is the same chunk: the end of the log.
  auto opening = Json(Get("/vantor/api/tasks/" + kJob + "/log-tail?file=big.log&bytes=1000"));
  EXPECT_EQ(opening["offset"], start);
  EXPECT_EQ(opening["text"], text);
  // The chunk before it ends where this one starts.
  auto older = Json(Get("/vantor/api/tasks/" + kJob +
                        "/log-tail?file=big.log&before=" + std::to_string(start) + "&bytes=1000"));
  // The older chunk ends exactly where the newer one starts, so a client can prepend chunks with
  // no gap and no overlap.
  EXPECT_EQ(older["nextOffset"], start);
  EXPECT_EQ(older["text"].get<std::string>() + text, log.substr(older["offset"].get<int64_t>()));
  // before must be a number; anything else is refused before the file is read.
  EXPECT_EQ(Get("/vantor/api/tasks/" + kJob + "/log-tail?file=big.log&before=x").body,
            "bad before\n");
}

}  // namespace
}  // namespace vantor::web
