#include "web/server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/fs.h"
#include "base/paths.h"
#include "base/testutil.h"
#include "catalog/catalog.h"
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
const std::string kWeb = std::string(kWs) + ":shop:web";
const std::string kJob = std::string(kWs) + ":shop:job";

template <class F>
bool Eventually(F pred, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

nlohmann::json Json(const Reply& r) { return nlohmann::json::parse(r.body, nullptr, false); }

std::string Keys(const nlohmann::json& j) {
  std::string out;
  for (auto it = j.begin(); it != j.end(); ++it) out += it.key() + ",";
  return out;
}

// A server wired to a real manager, catalog and hub over task files in a temp dir.
class ApiTest : public ::testing::Test {
 protected:
  // Task commands run under a login shell; an empty HOME keeps the developer's profile out.
  static void SetUpTestSuite() {
    ASSERT_TRUE(runner::GlobalInit());
    auto home = base::fs::MakeTempDir("vantor-web-home-");
    ASSERT_TRUE(home.has_value());
    homeDir = *home;
    ::setenv("HOME", homeDir.c_str(), 1);
  }
  static void TearDownTestSuite() { (void)base::fs::RemoveAll(homeDir); }
  static inline std::string homeDir;

  void SetUp() override {
    root = base::path::Clean(tmp.path());
    ws1 = tmp.Mkdir("ws1");
    ws2 = tmp.Mkdir("ws2");
    AddTask(ws1, kWeb, "web",
            "name: web\ndescription: \"serves <b>&</b>\"\nversion: 1\ntags: [a]\n"
            "processes:\n  - name: srv\n    cmd: echo hello; sleep 60\n");
    AddTask(ws1, kJob, "job", "name: job\nversion: 2\nrun:\n  cmds:\n    - echo done-line\n");
    AddTask(ws2, std::string(kOther) + ":shop:web", "web",
            "name: web\nversion: 1\nrun:\n  cmds:\n    - echo other\n");

    cat.UpsertRepo({.Key = "repo1", .Name = "shop", .RootDir = ws1, .WorkspacesCount = 3});
    for (auto [key, dir] : {std::pair{kWs, ws1}, {kAlias, ws1 + "/"}, {kOther, ws2}}) {
      catalog::WorkspaceSummary w;
      w.Key = key;
      w.RepoKey = "repo1";
      w.RootDir = dir;
      w.HasRunner = true;
      cat.UpsertWorkspace(w);
    }
    cat.UpsertProject(kWs, {.Key = "shop", .Name = "shop", .RootDir = ws1, .TasksCount = 2});
    cat.UpsertProject(kAlias, {.Key = "shop", .Name = "shop", .RootDir = ws1, .TasksCount = 2});
    cat.UpsertProject(kOther, {.Key = "shop", .Name = "shop", .RootDir = ws2, .TasksCount = 1});

    server = Server::New(
        mgr, cat, &hub, nullptr, [this]() -> base::Status { return callbackResult("reload"); },
        [this](const std::string& k) -> base::Status { return callbackResult("repo " + k); },
        [this](const std::string& k) -> base::Status { return callbackResult("ws " + k); },
        vantorapi::RunnerInfo{.BaseVersion = "0.1.0",
                              .BuildTime = "",
                              .Commit = "abc",
                              .Hostname = "h",
                              .Name = "runner <1>",
                              .Pid = 42,
                              .StartedAt = {},
                              .Variant = "",
                              .Version = "0.1.0"});
    Start();
  }

  void TearDown() override {
    (void)http.Shutdown(std::chrono::seconds(5));
    mgr.StopAll(base::Context::Background());
  }

  void Start() {
    ASSERT_TRUE(http.Listen("127.0.0.1:0").has_value());
    port = http.Port();
    http.Serve(server->Handler(), server->stopSignal());
  }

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

  base::Status callbackResult(const std::string& what) {
    calls.push_back(what);
    if (!failWith.empty()) return base::Fail(failWith);
    return base::Ok();
  }

  Reply Get(const std::string& path) { return Fetch(port, "GET", path); }
  Reply Post(const std::string& path, const std::string& body = "") {
    return Fetch(port, "POST", path, {"Content-Type: application/json"}, body);
  }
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
  auto r = Fetch(port, c.method, c.path, {"Content-Type: application/json"},
                 std::string(c.method) == "POST" ? "{}" : "");
  EXPECT_EQ(r.status, c.status);
  if (c.status == 301 || c.status == 302) {
    EXPECT_EQ(r.Header("location"), c.want);
  } else {
    EXPECT_EQ(r.body, c.want);
  }
  if (c.status >= 400) {
    EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
  }
}
#define TASK "/vantor/api/tasks/aaaaaaaaaaaa:shop:web"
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
        RouteCase{"reload", "POST", "/vantor/api/reload", 200, "{\"ok\":true}\n"},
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
  EXPECT_NE(runner.body.find(R"("name":"runner \u003c1\u003e","pid":42,)"), std::string::npos);
  EXPECT_TRUE(runner.body.ends_with("}\n"));

  EXPECT_EQ(Get("/vantor/api/repos").body, "[{\"key\":\"repo1\",\"name\":\"shop\",\"rootDir\":\"" +
                                               ws1 + "\",\"workspacesCount\":3}]\n");
  EXPECT_EQ(Json(Get("/vantor/api/repos/repo1"))["key"], "repo1");
  EXPECT_EQ(Json(Get("/vantor/api/workspaces")).size(), 3u);
  EXPECT_EQ(Json(Get("/vantor/api/workspaces?repoKey=nope")).size(), 0u);
  EXPECT_EQ(Json(Get(std::string("/vantor/api/workspaces/") + kWs))["key"], kWs);
  EXPECT_EQ(
      Get(std::string("/vantor/api/workspaces/") + kAlias + "/projects").body,
      "[{\"key\":\"shop\",\"name\":\"shop\",\"rootDir\":\"" + ws1 + "\",\"tasksCount\":2}]\n");

  Post(std::string("/vantor/api/workspaces/") + kWs + "/refresh");
  EXPECT_EQ(calls, std::vector<std::string>{std::string("ws ") + kWs});
}

TEST_F(ApiTest, CallbackErrorsAndMissingCallbacks) {
  failWith = "scan failed: <x>";
  EXPECT_EQ(Post("/vantor/api/reload").body, "scan failed: <x>\n");
  EXPECT_EQ(Post("/vantor/api/repos/a%252Fb/refresh").status, 400);
  EXPECT_EQ(calls.back(), "repo a/b");  // the key segment is decoded once more

  HttpServer bare;
  auto plain = Server::New(mgr, cat, nullptr, nullptr, nullptr, nullptr, nullptr, {});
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
  EXPECT_EQ(Keys(j),
            "description,key,logURLBase,name,project,running,sourcePath,status,tags,version,"
            "workdir,");
  EXPECT_EQ(j["logURLBase"], "/vantor/logs/" + kWeb + "/");
  EXPECT_EQ(j["status"], "stopped");
  EXPECT_NE(byKey.body.find(R"("description":"serves \u003cb\u003e\u0026\u003c/b\u003e")"),
            std::string::npos);

  auto byPath = Get(std::string("/vantor/api/workspaces/") + kWs + "/projects/shop/tasks/web");
  EXPECT_EQ(byPath.body, byKey.body);
  // The colon-free legacy key of a task only one workspace has resolves.
  EXPECT_EQ(Get("/vantor/api/tasks/shop:job").status, 404);  // shared by the alias workspace
  EXPECT_EQ(Json(Get("/vantor/api/tasks/" + std::string(kWs) + "%3Ashop%3Ajob"))["name"], "job");
}

TEST_F(ApiTest, TaskListsOverAliasKeysAndAllWorkspaces) {
  auto names = [](const nlohmann::json& list) {
    std::string out;
    for (const auto& t : list) out += t["key"].get<std::string>() + ",";
    return out;
  };
  // The alias directory lists each task once, the requested key's entry first.
  EXPECT_EQ(
      names(Json(Get(std::string("/vantor/api/workspaces/") + kAlias + "/projects/shop/tasks"))),
      std::string(kAlias) + ":shop:job," + kAlias + ":shop:web,");
  EXPECT_EQ(names(Json(Get(std::string("/vantor/api/tasks?workspaceKey=") + kWs))),
            kJob + "," + kWeb + ",");
  // Without a workspace: every task the catalog holds and the manager knows, by task key.
  EXPECT_EQ(names(Json(Get("/vantor/api/tasks?projectKey=shop"))),
            kJob + "," + kWeb + "," + kAlias + ":shop:job," + kAlias + ":shop:web," + kOther +
                ":shop:web,");
  EXPECT_EQ(Get("/vantor/api/tasks?projectKey=none").body, "[]\n");
}

TEST_F(ApiTest, RunJobThenReadItsLogs) {
  auto started = Post("/vantor/api/tasks/" + kJob + "/run");
  ASSERT_EQ(started.status, 200) << started.body;
  auto sj = Json(started);
  EXPECT_FALSE(sj.contains("logURLBase"));
  EXPECT_TRUE(sj["status"] == "starting" || sj["status"] == "running" || sj["status"] == "done");
  ASSERT_TRUE(Eventually([&] { return State(kJob).Status == "done"; }))
      << State(kJob).Status << " " << State(kJob).LastError;

  auto logs = Json(Get("/vantor/api/tasks/" + kJob + "/logs"));
  std::vector<std::string> files;
  for (const auto& f : logs) files.push_back(f["name"]);
  EXPECT_NE(std::find(files.begin(), files.end(), "vantor.log"), files.end());
  EXPECT_TRUE(std::is_sorted(files.begin(), files.end()));

  auto tail = Json(Get("/vantor/api/tasks/" + kJob + "/log-tail?file=vantor.log"));
  const std::string text = tail["text"];
  EXPECT_EQ(tail["offset"], 0);
  EXPECT_EQ(tail["nextOffset"], static_cast<int64_t>(text.size()));
  EXPECT_EQ(tail["eof"], true);
  EXPECT_FALSE(tail.contains("truncated"));
  int64_t size = tail["nextOffset"];

  auto beyond = Json(Get("/vantor/api/tasks/" + kJob +
                         "/log-tail?file=vantor.log&offset=" + std::to_string(size + 10)));
  EXPECT_EQ(beyond["offset"], 0);
  EXPECT_EQ(beyond["truncated"], true);
  EXPECT_EQ(beyond["text"], text);
  auto atEnd = Json(Get("/vantor/api/tasks/" + kJob +
                        "/log-tail?file=/vantor.log&offset=" + std::to_string(size)));
  EXPECT_EQ(atEnd["text"], "");
  EXPECT_EQ(atEnd["nextOffset"], size);
  EXPECT_EQ(atEnd["file"], "/vantor.log");  // absolute names read inside the log directory

  auto raw = Get("/vantor/logs/" + kJob + "/vantor.log");
  EXPECT_EQ(raw.status, 200);
  EXPECT_EQ(raw.body, text);
  EXPECT_EQ(raw.Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(raw.Header("cache-control"), "no-store");
}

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
  auto r = Get("/vantor/api/tasks/" + kJob + "/log-tail?file=" + GetParam().suffix);
  EXPECT_EQ(r.status, GetParam().status);
  EXPECT_EQ(r.body, GetParam().body);
  EXPECT_EQ(r.body.find("secret\""), std::string::npos);
}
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
  EXPECT_EQ(r.find("200 OK"), std::string::npos) << r;
  EXPECT_EQ(Get("/vantor/logs/" + kJob + "/sub").status, 404);
}

// Every log route against every kind of name a run directory may hold that must not be served:
// special files, links out of the directory and in it, and a path through a linked directory.
struct LogKindCase {
  std::string route;  // "raw", "tail" or "stream"
  std::string kind;
};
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
    ASSERT_TRUE(stream.ReadUntil(
        [](const std::string& t) { return t.find(": ping") != std::string::npos; }, 5000));
    EXPECT_EQ(stream.text().find("log_append"), std::string::npos) << stream.text();
    EXPECT_EQ(stream.text().find("root:"), std::string::npos);
  }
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
  EXPECT_EQ(src.body.rfind("name: job\n", 0), 0u);

  // The same task referenced from a worktree that does not hold its file.
  auto [ref, found] = cat.GetTaskRef(kJob);
  ASSERT_TRUE(found);
  ref.WorktreeRoot = ws2;
  cat.UpsertTask(ref);
  EXPECT_EQ(Get("/vantor/api/tasks/" + kJob + "/source").body, "not found\n");
  ref.WorktreeRoot = ws1;
  cat.UpsertTask(ref);

  ASSERT_TRUE(
      base::fs::AppendFile(ws1 + "/.vantor/tasks/job.yaml", "#" + std::string(1048576, 'x') + "\n")
          .has_value());
  EXPECT_EQ(Get("/vantor/api/tasks/" + kJob + "/source").body, "not found\n");
}

TEST_F(ApiTest, RunningTaskEnvsStreamAndStop) {
  auto run = Post(std::string("/vantor/api/workspaces/") + kWs + "/projects/shop/tasks/web/run");
  ASSERT_EQ(run.status, 200) << run.body;
  ASSERT_TRUE(Eventually([&] {
    auto s = State(kWeb);
    return s.Status == "running" && !s.Processes.empty();
  }));
  auto envs = Get("/vantor/api/tasks/" + kWeb + "/envs");
  EXPECT_EQ(envs.status, 200) << envs.body;
  EXPECT_EQ(Get("/vantor/api/tasks/" + kWeb + "/envs-next").status, 200);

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
  auto first_state = t.find("event: task_state\ndata: {");
  auto first_files = t.find("event: log_files\ndata: [");
  ASSERT_NE(first_state, std::string::npos);
  EXPECT_LT(first_state, first_files);
  EXPECT_NE(t.find("\"logURLBase\":\"/vantor/logs/" + kWeb + "/\""), std::string::npos);

  auto stop = Post("/vantor/api/tasks/" + kWeb + "/stop");
  EXPECT_EQ(stop.status, 200);
  size_t seen = stream.text().size();
  ASSERT_TRUE(stream.ReadUntil([&](const std::string& t) {
    return t.find("\"status\":\"stopped\"", seen) != std::string::npos;
  })) << stream.text().substr(seen);

  // A task that leaves the manager ends its stream after the next poll.
  ASSERT_TRUE(mgr.RemoveTask(base::Context::Background(), kWeb).has_value());
  EXPECT_TRUE(stream.ReadUntil([&](const std::string&) { return stream.Closed(); }) ||
              stream.text().ends_with("0\r\n\r\n"));
}

TEST_F(ApiTest, StreamOfMissingTaskAndWithoutLogDir) {
  EXPECT_EQ(Get("/vantor/api/tasks/x:y:z/stream").body, "not found\n");
  RawStream stream(port, "GET /vantor/api/tasks/" + kJob +
                             "/stream?file=a.log HTTP/1.1\r\nHost: 127.0.0.1:" +
                             std::to_string(port) + "\r\n\r\n");
  ASSERT_TRUE(stream.ReadUntil([](const std::string& t) {
    auto first = t.find(": ping");
    return first != std::string::npos && t.find(": ping", first + 1) != std::string::npos;
  }));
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
  EXPECT_EQ(Post("/vantor/api/resolve", R"({"path":5})").body, "bad json\n");
  auto notRepo = Post("/vantor/api/resolve", "{\"path\":\"" + ws2 + "\"}");
  EXPECT_EQ(notRepo.status, 400);
  ASSERT_EQ(testutil::Sh("cd " + ws1 + " && git init -q . && mkdir -p sub"), 0);
  auto r = Post("/vantor/api/resolve", "{\"path\":\"" + ws1 + "/sub\"}");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = Json(r);
  EXPECT_EQ(Keys(j), "known,projectKey,repoKey,workspaceKey,worktreeRoot,");
  EXPECT_EQ(j["worktreeRoot"], ws1);
  EXPECT_EQ(j["known"], false);  // the catalog's keys here are made up
  EXPECT_EQ(j["projectKey"], "");
}

TEST_F(ApiTest, TaskEnvReports) {
  auto explain = Get("/vantor/api/tasks/" + kJob + "/explain");
  EXPECT_EQ(explain.status, 200) << explain.body;
  EXPECT_EQ(Get("/vantor/api/tasks/" + kJob + "/readiness").status, 200);
  auto all = Json(Get("/vantor/api/tasks-readiness?projectKey=shop"));
  EXPECT_EQ(Keys(all), kJob + "," + kWeb + "," + kAlias + ":shop:job," + kAlias + ":shop:web," +
                           kOther + ":shop:web,");
  EXPECT_EQ(Get("/vantor/api/tasks-readiness?workspaceKey=none").body, "{}\n");
  EXPECT_EQ(Get("/vantor/api/tasks/x:y:z/explain").body, "not found\n");
}

TEST_F(ApiTest, VelmoraScopeAndReregister) {
  velmorahost::TestHost host;
  ASSERT_TRUE(host.Ok());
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
  host.SetContext(R"({"scope":"project","rootDirs":[")" + ws1 + R"(","/nowhere"]})");
  velmorahost::Client client(host.BaseURL(), "tok");
  std::vector<std::pair<std::string, std::string>> reregistered;
  ASSERT_TRUE(http.Shutdown(std::chrono::seconds(5)).has_value());
  server->SetVelmoraHostClient(&client);
  server->SetVelmoraReregister(
      [&](const std::string& base,
          const std::string& token) -> base::Result<velmorahost::RuntimeRegistration> {
        reregistered.emplace_back(base, token);
        if (token == "bad") return base::Fail("register: host said no");
        return velmorahost::NewRuntimeRegistration("127.0.0.1:1", 7, {});
      });
  HttpServer second;
  ASSERT_TRUE(second.Listen("127.0.0.1:0").has_value());
  second.Serve(server->Handler(), server->stopSignal());
  int p = second.Port();

  auto scope = Fetch(p, "GET", "/vantor/api/velmora/scope?projectId=p1");
  ASSERT_EQ(scope.status, 200) << scope.body;
  auto j = Json(scope);
  EXPECT_EQ(Keys(j), "catalog,context,workspaces,");
  ASSERT_EQ(j["workspaces"].size(), 2u);  // archived and other-project entries are left out
  const auto& first = j["workspaces"][0];
  EXPECT_NE(scope.body.find(R"({"workspaceKey":"aaaaaaaaaaaa","velmoraProjectId":"p1",)"
                            R"("velmoraTaskId":"t1","rootDir":")" +
                            ws1 + R"(/./","label":"main","tasks":[{)"),
            std::string::npos)
      << scope.body;
  EXPECT_EQ(first["workspaceKey"], kWs);  // first local workspace by directory
  EXPECT_EQ(first["tasks"].size(), 2u);
  EXPECT_EQ(first["tasks"][0]["logURLBase"], "/vantor/logs/" + kJob + "/");
  EXPECT_FALSE(j["workspaces"][1].contains("workspaceKey"));
  EXPECT_EQ(j["workspaces"][1]["tasks"], nlohmann::json::array());
  EXPECT_EQ(host.Requests("/context").back().target, "/context?project_id=p1");

  auto post = [&](const std::string& body) {
    return Fetch(p, "POST", "/vantor/api/velmora/reregister", {"Content-Type: application/json"},
                 body);
  };
  EXPECT_EQ(post("[").body, "bad json\n");
  EXPECT_EQ(post(R"({"token":"t"})").body, "api_base missing\n");
  EXPECT_EQ(post(R"({"api_base":" http://a "})").body, "token missing\n");
  EXPECT_EQ(post(R"({"api_base":"http://a","apiBase":"http://b","token":"bad"})").body,
            "register: host said no\n");
  auto ok = post(R"({"api_base":" ","apiBase":"http://b","token":" t "})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(Json(ok)["listenAddr"], "127.0.0.1:1");
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(reregistered, (std::vector<P>{P{"http://a", "bad"}, P{"http://b", "t"}}));

  host.Stop();
  EXPECT_EQ(Fetch(p, "GET", "/vantor/api/velmora/scope").status, 502);
  EXPECT_TRUE(second.Shutdown(std::chrono::seconds(5)).has_value());
}

TEST_F(ApiTest, UIServedUnderBothMounts) {
  constexpr EmbeddedFile kFiles[] = {{"static/assets/index-1.js", "JS"},
                                     {"static/index.html", "ENTRY"}};
  ASSERT_TRUE(http.Shutdown(std::chrono::seconds(5)).has_value());
  server->SetUIFiles(kFiles);
  server->SetUIPrefix("  /custom/ui// ");
  server->SetUIPrefix(" /// ");
  EXPECT_EQ(server->uiPrefix(), "/custom/ui");
  HttpServer second;
  ASSERT_TRUE(second.Listen("127.0.0.1:0").has_value());
  second.Serve(server->Handler(), server->stopSignal());
  int p = second.Port();
  EXPECT_EQ(Fetch(p, "GET", "/").Header("location"), "/custom/ui/");
  auto page = Fetch(p, "GET", "/custom/ui/tasks/abc");
  EXPECT_EQ(page.body, "ENTRY");
  EXPECT_EQ(page.Header("cache-control"), "no-store");
  auto js = Fetch(p, "GET", "/vantor/web/assets/index-1.js");
  EXPECT_EQ(js.body, "JS");
  EXPECT_EQ(js.Header("cache-control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(Fetch(p, "GET", "/vantor/web/a..b").body, "bad path\n");
  EXPECT_TRUE(second.Shutdown(std::chrono::seconds(5)).has_value());
}

}  // namespace
}  // namespace vantor::web
