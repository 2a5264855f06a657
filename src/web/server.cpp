/*
 * Serves the daemon's HTTP API, raw log files and the embedded UI. Handler maps each prefix to a
 * Server member function on one Router, and wraps it in a Site with predicates for which POSTs may
 * carry a body and which paths are public. Each handler splits the path under its prefix,
 * percent-decodes keys, checks the method, then reads the catalog (cat_) or the runner manager
 * (mgr_) and answers with JSON or an error. A workspace key expands to every catalog workspace
 * sharing its cleaned root directory; projects and task refs from all of them are merged without
 * duplicates. Servers are built through New, which attaches the stream and event hubs once the
 * object exists.
 */
#include "web/server.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "base/fs.h"
#include "base/paths.h"
#include "base/strings.h"
#include "gitrepo/gitrepo.h"
#include "resources/hub.h"
#include "runner/manager.h"
#include "taskconfig/explain.h"
#include "taskrecord/record.h"
#include "web/http_message.h"
#include "web/logs.h"
#include "web/respond.h"
#include "web/router.h"
#include "web/stream_hub.h"
#include "workspaceid/workspaceid.h"

namespace vantor::web {

// When Abs fails, the trimmed input is cleaned as given, so a relative path can come back still
// relative.
std::string cleanPathKey(std::string_view p) {
  std::string trimmed(base::TrimSpace(p));
  if (trimmed.empty()) return "";
  auto abs = base::path::Abs(trimmed);
  return base::path::Clean(abs ? *abs : trimmed);
}

// Takes the relative path from root to p: root "/w" with p "/w/a" gives "a" (inside), p "/w" gives
// "." (inside), p "/x" gives "../x" (outside). Blank inputs or a failed Abs or Rel count as
// outside.
bool withinDir(std::string_view p, std::string_view root) {
  if (base::TrimSpace(p).empty() || base::TrimSpace(root).empty()) return false;
  auto ap = base::path::Abs(p);
  auto ar = base::path::Abs(root);
  if (!ap || !ar) return false;
  auto rel = base::path::Rel(*ar, *ap);
  if (!rel) return false;
  return *rel != ".." && !rel->starts_with("../");
}

// Stats first, so directories and files already larger than the limit are refused before any read.
// The read itself is also capped at the limit, and a too-large error from it maps to the same
// "file too large" message.
base::Result<std::string> readSmallTextFile(const std::string& path, int64_t max_bytes) {
  if (base::TrimSpace(path).empty()) return base::Fail("path missing");
  auto st = base::fs::Stat(path);
  if (!st) return base::Fail(st.error());
  if (S_ISDIR(st->st_mode)) {
    return base::Fail(base::Error::Errno("read " + path, EINVAL));
  }
  // Any max_bytes outside 1..2147483647 (for example 0 or a negative value) falls back to 1048576
  // bytes.
  int64_t limit = (max_bytes >= 1 && max_bytes <= 2147483647) ? max_bytes : 1048576;
  if (st->st_size > limit) return base::Fail("file too large");
  auto data = base::fs::ReadFile(path, static_cast<size_t>(limit));
  if (!data) {
    if (data.error().Is(std::errc::file_too_large)) return base::Fail("file too large");
    return base::Fail(data.error());
  }
  return data;
}

namespace {

// Each element goes through its own ToJson overload; an empty range gives "[]".
base::OJson JsonList(const auto& items) {
  base::OJson j = base::OJson::array();
  for (const auto& it : items) j.push_back(ToJson(it));
  return j;
}

bool IsGet(const Request& req) { return req.method == "GET"; }
bool IsPost(const Request& req) { return req.method == "POST"; }

void MethodNotAllowed(Response& res) { writeError(res, 405, "method not allowed"); }

void WriteOk(Response& res) { writeJSON(res, 200, ToJson(vantorapi::ReloadResponse{true})); }

}  // namespace

// Only the exact values "true" and "1" force a start; "TRUE", "yes" or an absent parameter do not.
bool ForceAsked(const Request& req) {
  std::string force = queryValue(req, "force");
  return force == "true" || force == "1";
}

// A readiness report that fails to build yields nullopt, so a start goes ahead when the task's env
// cannot be judged.
std::optional<std::string> Server::startRefusal(const std::string& key, bool force) const {
  if (force) return std::nullopt;
  auto report = runner::ReadinessTaskEnv(mgr_, key);
  if (!report) return std::nullopt;
  return taskconfig::MissingRequiredEnv(*report);
}

Server::Server(const ServerDeps& deps)
    : mgr_(deps.manager),
      cat_(deps.catalog),
      resources_(deps.hub),
      resource_tasks_(deps.tasks),
      refresher_(deps.refresher),
      velmora_host_(deps.host),
      reregister_(deps.reregister),
      runner_info_(deps.runner_info),
      ui_files_(EmbeddedFiles()) {}

// The constructor is private and runs first. Both hubs are made afterwards because they read the
// server's fields, and the EventHub callbacks hold a raw pointer back to it. helloJson is
// evaluated once, here.
std::unique_ptr<Server> Server::New(ServerDeps deps) {
  std::unique_ptr<Server> s(new Server(deps));
  // The stream hub takes logs_prefix_ at this point, so that prefix is fixed from construction on.
  s->streams_ = std::make_shared<StreamHub>(s->mgr_, s->logs_prefix_);
  Server* self = s.get();
  s->events_ = std::make_shared<EventHub>(
      s->mgr_, self->helloJson(), [self](const std::string& key) { return self->encodeTask(key); },
      [self] { return self->catalogView(); }, [self] { return self->usageJson(); });
  return s;
}

size_t Server::openStreams() const { return streams_->Size(); }

size_t Server::openEventStreams() const { return events_->Size(); }

// "/ui//" becomes "/ui"; "/" or blanks trim to empty and keep the old prefix. Handler reads
// ui_prefix_, so this must come before it.
void Server::SetUIPrefix(std::string_view prefix) {
  std::string_view p = base::TrimSpace(prefix);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (!p.empty()) ui_prefix_ = std::string(p);
}

Site Server::Handler() {
  auto r = std::make_shared<Router>();
  // Turns a const handler member into a route closure bound to this server.
  auto bind = [this](void (Server::*m)(const Req&, Res&) const) {
    return [this, m](const Req& req, Res& res) { (this->*m)(req, res); };
  };
  const std::string& A = api_prefix_;
  // The "/" pattern is a subtree catching every otherwise unmatched path. handleRootRedirect
  // therefore answers 404 unless the path is exactly the pattern.
  r->Handle("/", [this](const Req& req, Res& res) { handleRootRedirect(req, res, "/"); });
  r->Handle("/vantor",
            [this](const Req& req, Res& res) { handleRootRedirect(req, res, "/vantor"); });
  r->Handle("/vantor/",
            [this](const Req& req, Res& res) { handleRootRedirect(req, res, "/vantor/"); });
  r->Handle(A + "/runner", bind(&Server::handleRunner));
  r->Handle(A + "/repos", bind(&Server::handleRepos));
  r->Handle(A + "/repos/", bind(&Server::handleRepo));
  r->Handle(A + "/workspaces", bind(&Server::handleWorkspaces));
  r->Handle(A + "/workspaces/", bind(&Server::handleWorkspace));
  r->Handle(A + "/resources", bind(&Server::handleResources));
  r->Handle(A + "/resources/", bind(&Server::handleResource));
  r->Handle(A + "/tasks", bind(&Server::handleTasks));
  r->Handle(A + "/tasks-readiness", bind(&Server::handleTasksReadiness));
  r->Handle(A + "/tasks/", bind(&Server::handleTask));
  r->Handle(A + "/resolve", bind(&Server::handleResolve));
  r->Handle(A + "/reload", bind(&Server::handleReload));
  r->Handle(A + "/events", bind(&Server::handleEvents));
  r->Handle(A + "/bulk", bind(&Server::handleBulk));
  r->Handle(A + "/velmora/reregister", bind(&Server::handleVelmoraReregister));
  r->Handle(A + "/velmora/scope", bind(&Server::handleVelmoraScope));
  r->Handle(logs_prefix_ + "/", bind(&Server::handleLogFile));
  r->Handle("/vantor/web/", uiHandlerAt("/vantor/web", ui_files_));
  // A second UI mount is added only when the prefix differs, so "/vantor/web/" is never registered
  // twice.
  if (ui_prefix_ != "/vantor/web") r->Handle(ui_prefix_ + "/", uiHandlerAt(ui_prefix_, ui_files_));
  // Only a POST to exactly one of these paths may send a body; every other request is treated as
  // bodyless.
  std::vector<std::string> with_body = {A + "/resolve", A + "/bulk", A + "/velmora/reregister"};
  // The entry page and its bundle load before the UI can send the token, and hold no secret;
  // the root paths only redirect there.
  std::vector<std::string> ui_mounts = {"/vantor/web/", ui_prefix_ + "/"};
  // The check `p + "/" == m` also admits a mount path without its slash, such as "/vantor/web",
  // which the router then redirects to the slash form. The mount list is captured by copy.
  auto is_public = [ui_mounts](const Req& req) {
    const std::string& p = req.path;
    if (p == "/" || p == "/vantor" || p == "/vantor/") return true;
    for (const auto& m : ui_mounts) {
      if (p.starts_with(m) || p + "/" == m) return true;
    }
    return false;
  };
  return Site{[r](const Req& req, Res& res) { r->Serve(req, res); },
              [with_body](const Req& req) {
                return req.method == "POST" &&
                       std::find(with_body.begin(), with_body.end(), req.path) != with_body.end();
              },
              is_public};
}

// Only the exact root path redirects (302) to the UI prefix with a slash; deeper unmatched paths
// get a 404.
void Server::handleRootRedirect(const Req& req, Res& res, std::string_view exact) const {
  if (req.path != exact) {
    writeError(res, 404, "404 page not found");
    return;
  }
  res.set_redirect(ui_prefix_ + "/", 302);
}

// For key "ws:p:t" this gives "/vantor/logs/ws:p:t/"; the key is inserted as is, with no escaping.
std::string Server::logURLBase(const std::string& taskKey) const {
  return logs_prefix_ + "/" + taskKey + "/";
}

void Server::handleRunner(const Req& req, Res& res) const {
  if (!IsGet(req)) return MethodNotAllowed(res);
  writeJSON(res, 200, ToJson(runner_info_));
}

void Server::handleRepos(const Req& req, Res& res) const {
  if (!IsGet(req)) return MethodNotAllowed(res);
  writeJSON(res, 200, JsonList(cat_.ListRepos()));
}

// Path shapes: {repoKey} (GET), {repoKey}/workspaces (GET) and {repoKey}/refresh (POST). Only the
// key is percent-decoded, and segments after the action are ignored.
void Server::handleRepo(const Req& req, Res& res) const {
  auto segs = pathSegments(req.path, api_prefix_ + "/repos/");
  if (segs.empty()) return writeError(res, 400, "missing repoKey");
  auto key = pathUnescape(segs[0]);
  if (!key) return writeError(res, 400, "bad repoKey");
  std::string action = segs.size() > 1 ? segs[1] : "";
  if (action == "workspaces") {
    if (!IsGet(req)) return MethodNotAllowed(res);
    return writeJSON(res, 200, JsonList(cat_.ListWorkspaces(*key)));
  }
  if (action == "refresh") {
    if (!IsPost(req)) return MethodNotAllowed(res);
    if (refresher_ == nullptr) return writeError(res, 400, "refresh not configured");
    if (auto st = refresher_->refreshRepo(*key); !st) {
      return writeError(res, 400, st.error().Message());
    }
    return WriteOk(res);
  }
  if (!action.empty()) return writeError(res, 404, "not found");
  if (!IsGet(req)) return MethodNotAllowed(res);
  // The single repo is found by a linear scan of the full repo list.
  for (const auto& repo : cat_.ListRepos()) {
    if (repo.Key == *key) return writeJSON(res, 200, ToJson(repo));
  }
  writeError(res, 404, "not found");
}

void Server::handleWorkspaces(const Req& req, Res& res) const {
  if (!IsGet(req)) return MethodNotAllowed(res);
  writeJSON(res, 200, JsonList(cat_.ListWorkspaces(queryValue(req, "repoKey"))));
}

// Path shapes: {ws}, {ws}/refresh, {ws}/projects, {ws}/projects/{project}/tasks and
// .../tasks/{task}[/action]. The workspace segment is used undecoded, unlike the project and task
// segments.
void Server::handleWorkspace(const Req& req, Res& res) const {
  auto segs = pathSegments(req.path, api_prefix_ + "/workspaces/");
  if (segs.empty()) return writeError(res, 400, "missing workspaceKey");
  const std::string& ws = segs[0];
  if (segs.size() == 2 && segs[1] == "refresh") {
    if (!IsPost(req)) return MethodNotAllowed(res);
    if (refresher_ == nullptr) return writeError(res, 400, "refresh not configured");
    if (auto st = refresher_->refreshWorkspace(ws); !st) {
      return writeError(res, 400, st.error().Message());
    }
    return WriteOk(res);
  }
  if (segs.size() == 1) {
    if (!IsGet(req)) return MethodNotAllowed(res);
    auto [summary, found] = cat_.GetWorkspace(ws);
    if (!found) return writeError(res, 404, "not found");
    base::OJson j = ToJson(summary);
    // Problems are not part of the summary's own JSON, so they are attached separately.
    j["problems"] = catalog::ToJson(summary.Problems);
    return writeJSON(res, 200, j);
  }
  if (segs[1] != "projects") return writeError(res, 404, "not found");
  if (segs.size() == 2) {
    if (!IsGet(req)) return MethodNotAllowed(res);
    return writeJSON(res, 200, JsonList(workspaceProjects(ws)));
  }
  // The size check runs before segs[3] is read. "{ws}/projects/{project}" with nothing after it
  // ends here as 404.
  if (segs.size() == 3 || segs[3] != "tasks") return writeError(res, 404, "not found");
  auto project = pathUnescape(segs[2]);
  if (!project) return writeError(res, 400, "bad projectKey");
  if (segs.size() == 4) {
    if (!IsGet(req)) return MethodNotAllowed(res);
    return writeJSONText(res, 200, taskrecord::EncodeApiList(workspaceTaskStates(ws, *project)));
  }
  auto task = pathUnescape(segs[4]);
  if (!task) return writeError(res, 400, "bad taskName");
  auto key = workspaceTaskKey(ws, *project, *task);
  if (!key) return writeError(res, 404, "not found");
  std::string action = segs.size() > 5 ? segs[5] : "";
  // Any further segments after the action are ignored. Only GET and POST reach taskAction; the
  // action decides which of the two it accepts.
  if (!IsGet(req) && !IsPost(req)) return MethodNotAllowed(res);
  taskAction(req, res, *key, action);
}

// With workspaceKey the listing goes through alias expansion; without it, the listing covers the
// whole catalog, filtered by projectKey alone. Refs the manager has no snapshot for are skipped.
void Server::handleTasks(const Req& req, Res& res) const {
  if (!IsGet(req)) return MethodNotAllowed(res);
  std::string ws = queryValue(req, "workspaceKey");
  std::string project = queryValue(req, "projectKey");
  std::vector<runner::TaskState> states;
  if (!ws.empty()) {
    states = workspaceTaskStates(ws, project);
  } else {
    for (const auto& ref : cat_.ListTaskRefs("", project)) {
      auto snap = mgr_.SnapshotTask(ref.TaskKey);
      if (!snap) continue;
      snap->LogURLBase = logURLBase(ref.TaskKey);
      states.push_back(std::move(*snap));
    }
  }
  writeJSONText(res, 200, taskrecord::EncodeApiList(states));
}

void Server::handleTasksReadiness(const Req& req, Res& res) const {
  if (!IsGet(req)) return MethodNotAllowed(res);
  // Tasks whose readiness report fails are left out of the object, not reported as errors.
  std::map<std::string, base::OJson> reports;
  for (const auto& ref :
       cat_.ListTaskRefs(queryValue(req, "workspaceKey"), queryValue(req, "projectKey"))) {
    auto report = runner::ReadinessTaskEnv(mgr_, ref.TaskKey);
    if (report) reports[ref.TaskKey] = taskconfig::ToJson(*report);
  }
  base::OJson out = base::OJson::object();
  for (auto& [k, v] : reports) base::AppendNewMember(out, k, std::move(v));  // sorted, unique
  writeJSON(res, 200, out);
}

// Exactly two colons is taken as a full "ws:p:t" key, without checking that the task exists. "a:b"
// or a bare name goes to the catalog's legacy resolution, whose error becomes the 404 text.
base::Result<std::string> Server::resolveTaskKey(std::string_view key) const {
  std::string k(base::TrimSpace(key));
  if (k.empty()) return base::Fail("taskKey missing");
  if (std::count(k.begin(), k.end(), ':') == 2) return k;
  return cat_.ResolveLegacyTaskKey(k);
}

void Server::handleTask(const Req& req, Res& res) const {
  auto segs = pathSegments(req.path, api_prefix_ + "/tasks/");
  if (segs.empty()) return writeError(res, 400, "missing taskKey");
  auto raw = pathUnescape(segs[0]);
  if (!raw) return writeError(res, 400, "bad taskKey");
  auto key = resolveTaskKey(*raw);
  if (!key) return writeError(res, 404, key.error().Message());
  std::string action = segs.size() > 1 ? segs[1] : "";
  if (!IsGet(req) && !IsPost(req)) return MethodNotAllowed(res);
  taskAction(req, res, *key, action);
}

// A POST accepts run, restart, stop or reload, and any other action answers 404. A GET serves
// read-only views of one snapshot taken up front. The initial failure value of marked is never
// returned, since every POST branch assigns it or returns first.
void Server::taskAction(const Req& req, Res& res, const std::string& taskKey,
                        const std::string& action) const {
  if (IsPost(req)) {
    // The answer is the record as this request left it, not a later snapshot that may
    // already show the restart's own stop step.
    base::Result<runner::TaskState> marked = base::Fail("not found");
    if (action == "run" || action == "restart") {
      // A refused start answers 409 with the reason, unless the query forces it.
      if (auto refused = startRefusal(taskKey, ForceAsked(req))) {
        return writeError(res, 409, *refused);
      }
      marked = mgr_.RequestRestart(taskKey);
    } else if (action == "stop") {
      marked = mgr_.RequestStop(taskKey);
    } else if (action == "reload") {
      if (auto st = mgr_.ReloadTaskDefinition(taskKey); !st) {
        return writeError(res, 400, st.error().Message());
      }
      auto snap = mgr_.SnapshotTask(taskKey);
      if (!snap) return writeError(res, 404, "not found");
      marked = std::move(*snap);
    } else {
      return writeError(res, 404, "not found");
    }
    if (!marked) return writeError(res, 400, marked.error().Message());
    return writeJSON(res, 200, taskrecord::ApiJson(*marked));
  }

  auto snap = mgr_.SnapshotTask(taskKey);
  if (!snap) return writeError(res, 404, "not found");
  // LogURLBase is set before the detail and log views read it.
  snap->LogURLBase = logURLBase(taskKey);
  if (action.empty()) return writeJSON(res, 200, taskDetail(*snap));
  if (action == "envs") {
    // The injected envs need a running task, while envs-next does not.
    if (!snap->Running) return writeError(res, 409, "task not running");
    auto envs = mgr_.SnapshotTaskInjectedEnvs(taskKey);
    if (!envs) return writeError(res, 404, "env snapshot not available");
    return writeJSONText(res, 200, runner::EncodeJson(*envs));
  }
  if (action == "envs-next") {
    auto envs = runner::SnapshotTaskInjectedEnvsNext(mgr_, taskKey);
    if (!envs) return writeError(res, 404, "not found");
    return writeJSONText(res, 200, runner::EncodeJson(*envs));
  }
  if (action == "explain") {
    auto report = runner::ExplainTaskEnv(mgr_, taskKey);
    if (!report) return writeError(res, 400, report.error().Message());
    return writeJSON(res, 200, taskconfig::ToJson(*report));
  }
  if (action == "readiness") {
    auto report = runner::ReadinessTaskEnv(mgr_, taskKey);
    if (!report) return writeError(res, 400, report.error().Message());
    return writeJSON(res, 200, taskconfig::ToJson(*report));
  }
  if (action == "source") {
    auto [ref, found] = cat_.GetTaskRef(taskKey);
    // The source file is served only when the snapshot's SourcePath lies inside the worktree root
    // that the catalog records for the task. Every failure, including a failed read, answers 404.
    if (!found || !withinDir(snap->SourcePath, ref.WorktreeRoot)) {
      return writeError(res, 404, "not found");
    }
    auto text = readSmallTextFile(snap->SourcePath, 1048576);
    if (!text) return writeError(res, 404, "not found");
    res.status = 200;
    res.set_content(std::move(*text), "text/plain; charset=utf-8");
    return;
  }
  if (action == "logs") return taskLogs(req, res, *snap);
  if (action == "log-tail") return taskLogTail(req, res, *snap);
  if (action == "log-search") return taskLogSearch(req, res, *snap);
  if (action == "runs") return taskRuns(res, *snap);
  if (action == "stream") return streamTask(res, req, taskKey);
  writeError(res, 404, "not found");
}

// The body may be JSON null or an object. A missing or null "path" passes an empty path to
// Resolve; a non-string path or any other body kind is 400.
void Server::handleResolve(const Req& req, Res& res) const {
  if (!IsPost(req)) return MethodNotAllowed(res);
  auto body = ParseJsonBody(req.body);
  std::string path;
  if (!body) return writeError(res, 400, "bad json");
  if (body->is_object()) {
    auto it = body->find("path");
    if (it != body->end() && !it->is_null()) {
      if (!it->is_string()) return writeError(res, 400, "bad json");
      path = it->get<std::string>();
    }
  } else if (!body->is_null()) {
    return writeError(res, 400, "bad json");
  }
  auto resolved = gitrepo::Resolve(base::Context::Background(), path);
  if (!resolved) return writeError(res, 400, resolved.error().Message());
  std::string ws = workspaceid::Derive(resolved->RepoKey, resolved->WorktreeRoot);
  auto projects = cat_.ListProjects(ws);
  base::OJson out = base::OJson::object();
  // known is true when the derived workspace has any projects, and projectKey is the first one, or
  // "" when there are none.
  out["known"] = !projects.empty();
  out["projectKey"] = projects.empty() ? std::string() : projects.front().Key;
  out["repoKey"] = resolved->RepoKey;
  out["workspaceKey"] = ws;
  out["worktreeRoot"] = resolved->WorktreeRoot;
  writeJSON(res, 200, out);
}

void Server::handleReload(const Req& req, Res& res) const {
  if (!IsPost(req)) return MethodNotAllowed(res);
  if (refresher_ == nullptr) return writeError(res, 400, "reload not configured");
  if (auto st = refresher_->reloadAll(); !st) return writeError(res, 400, st.error().Message());
  base::OJson j = ToJson(vantorapi::ReloadResponse{true});
  // After a successful reload, problems from across the catalog are attached to the reply.
  j["problems"] = catalog::ToJson(allProblems());
  writeJSON(res, 200, j);
}

void Server::handleResources(const Req& req, Res& res) const {
  if (!IsGet(req)) return MethodNotAllowed(res);
  // Without a hub, the list is empty rather than an error, while a single resource answers 404.
  if (resources_ == nullptr) return writeJSON(res, 200, base::OJson::array());
  writeJSON(res, 200,
            JsonList(resources_->List(&cat_, resource_tasks_, queryValue(req, "workspaceKey"),
                                      queryValue(req, "projectKey"), queryValue(req, "q"))));
}

void Server::handleResource(const Req& req, Res& res) const {
  if (!IsGet(req)) return MethodNotAllowed(res);
  if (resources_ == nullptr) return writeError(res, 404, "not found");
  // Everything after the prefix, with outer slashes trimmed, is one id, so ids may hold inner '/'.
  // Percent-decoding also turns %2F into '/'.
  std::string_view rest = req.path;
  std::string prefix = api_prefix_ + "/resources/";
  if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty()) return writeError(res, 400, "missing resourceId");
  auto id = pathUnescape(rest);
  if (!id) return writeError(res, 400, "bad resourceId");
  auto found = resources_->Get(&cat_, resource_tasks_, *id);
  if (!found) return writeError(res, 404, "not found");
  writeJSON(res, 200, ToJson(*found));
}

// The requested key comes first, then every other workspace with the same cleaned root, in
// ListWorkspaces order. An unknown workspace, or one with a blank root, yields only itself; a
// blank key yields none.
std::vector<std::string> Server::workspaceAliasKeys(std::string_view ws_in) const {
  std::string ws(base::TrimSpace(ws_in));
  if (ws.empty()) return {};
  auto [summary, found] = cat_.GetWorkspace(ws);
  if (!found) return {ws};
  std::string root = cleanPathKey(summary.RootDir);
  if (root.empty()) return {ws};
  std::vector<std::string> keys = {ws};
  std::set<std::string> seen = {ws};
  for (const auto& w : cat_.ListWorkspaces("")) {
    if (seen.contains(w.Key) || cleanPathKey(w.RootDir) != root) continue;
    seen.insert(w.Key);
    keys.push_back(w.Key);
  }
  return keys;
}

std::vector<catalog::ProjectSummary> Server::workspaceProjects(std::string_view ws) const {
  std::vector<catalog::ProjectSummary> out;
  std::set<std::string> seen;
  for (const auto& alias : workspaceAliasKeys(ws)) {
    for (auto& p : cat_.ListProjects(alias)) {
      // The first alias to list a project key wins; later duplicates are dropped.
      if (seen.insert(p.Key).second) out.push_back(std::move(p));
    }
  }
  return out;
}

std::vector<catalog::TaskRef> Server::workspaceTaskRefs(std::string_view ws,
                                                        std::string_view project) const {
  std::vector<catalog::TaskRef> out;
  std::set<std::string> seen;
  for (const auto& alias : workspaceAliasKeys(ws)) {
    for (auto& ref : cat_.ListTaskRefs(alias, project)) {
      // Refs without a legacy key are compared by project and task name, with the newline keeping
      // pairs like "ab"+"c" and "a"+"bc" distinct.
      std::string dedup =
          !ref.LegacyKey.empty() ? ref.LegacyKey : ref.ProjectKey + "\n" + ref.TaskName;
      if (seen.insert(dedup).second) out.push_back(std::move(ref));
    }
  }
  return out;
}

std::optional<std::string> Server::workspaceTaskKey(std::string_view ws, std::string_view project,
                                                    std::string_view task) const {
  // Aliases are tried in workspaceAliasKeys order, so the requested workspace's own task wins over
  // an alias's.
  for (const auto& alias : workspaceAliasKeys(ws)) {
    auto [key, found] = cat_.FindTaskKey(alias, project, task);
    if (found) return key;
  }
  return std::nullopt;
}

std::vector<runner::TaskState> Server::workspaceTaskStates(std::string_view ws,
                                                           std::string_view project) const {
  std::vector<runner::TaskState> out;
  // States follow ref order. Refs the manager no longer has are skipped, and each kept state gets
  // its log URL base.
  for (const auto& ref : workspaceTaskRefs(ws, project)) {
    auto snap = mgr_.SnapshotTask(ref.TaskKey);
    if (!snap) continue;
    snap->LogURLBase = logURLBase(ref.TaskKey);
    out.push_back(std::move(*snap));
  }
  return out;
}

}  // namespace vantor::web
