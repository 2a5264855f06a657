/*
 * Serves the daemon-wide server-sent event stream and the bulk start/stop request, and builds the
 * JSON pieces the event hub publishes: a task's encoded state, the problem list with a change
 * fingerprint, per-task usage and a hello record. handleEvents checks an optional resume serial
 * and hands the opened stream connection to the hub. handleBulk turns a key list, or a
 * workspace/project selection, into per-task results through bulkAct, which reads a manager
 * snapshot before asking the manager to restart or stop. Per-task failures are reported inside the
 * 200 response rather than failing the whole request.
 */
#include <charconv>
#include <nlohmann/json.hpp>
#include <set>

#include "base/strings.h"
#include "runner/manager.h"
#include "taskrecord/record.h"
#include "web/event_hub.h"
#include "web/http_message.h"
#include "web/respond.h"
#include "web/router.h"
#include "web/server.h"

// The daemon-wide event stream and the requests that act on many tasks at once.
namespace vantor::web {
namespace {

// Parses a resume serial: surrounding space is trimmed, and anything but a whole unsigned decimal
// fails, so " 42 " gives 42 while "", "42x", "-1" or a value beyond uint64_t's range give nullopt.
std::optional<uint64_t> ParseSerial(std::string_view s) {
  s = base::TrimSpace(s);
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// Forwards to the event hub, which holds the stream connections.
void Server::CatalogChanged() { events_->CatalogChanged(); }

// nullopt when the manager has no snapshot for key; otherwise LogURLBase is filled into the
// snapshot before encoding, so the JSON carries the task's log link.
std::optional<std::string> Server::encodeTask(const std::string& key) const {
  auto s = mgr_.SnapshotTask(key);
  if (!s) return std::nullopt;
  s->LogURLBase = logURLBase(s->Key);
  return base::EncodeJson(taskrecord::ApiJson(*s));
}

// Flattens the problems of every workspace ListWorkspaces returns for an empty filter into one
// vector, in listing order.
std::vector<catalog::Problem> Server::allProblems() const {
  std::vector<catalog::Problem> out;
  for (const auto& ws : cat_.ListWorkspaces("")) {
    out.insert(out.end(), ws.Problems.begin(), ws.Problems.end());
  }
  return out;
}

// Returns the problems JSON to publish together with a fingerprint string; the fingerprint differs
// whenever any listed repo, workspace or task ref changes, even though only problems are sent.
EventHub::CatalogView Server::catalogView() const {
  base::OJson data = base::OJson::object();
  data["problems"] = catalog::ToJson(allProblems());
  // Any change a client would see in the lists: repos, workspaces and where tasks live.
  std::string fingerprint = base::EncodeJson(data);
  for (const auto& repo : cat_.ListRepos()) fingerprint += base::EncodeJson(ToJson(repo));
  for (const auto& ws : cat_.ListWorkspaces("")) fingerprint += base::EncodeJson(ToJson(ws));
  for (const auto& ref : cat_.ListTaskRefs("", "")) {
    fingerprint += ref.TaskKey + "\n" + ref.WorkspaceKey + "\n" + ref.ProjectKey + "\n";
  }
  return {base::EncodeJson(data), std::move(fingerprint)};
}

std::string Server::usageJson() const {
  // Built by hand: a comma goes before an entry only once out holds more than the opening brace,
  // so an empty usage map yields "{}" and two tasks yield {"a":…,"b":…}.
  std::string out = "{";
  for (const auto& [key, usage] : mgr_.UsageByTask()) {
    if (out.size() > 1) out += ',';
    base::AppendJsonString(out, key);
    out += ':';
    taskrecord::AppendApiUsage(out, usage);
  }
  out += '}';
  return out;
}

std::string Server::helloJson() const {
  // startedAt is copied from the runner info's own JSON form so its formatting matches that
  // encoding; pid is taken directly.
  base::OJson info = ToJson(runner_info_);
  base::OJson hello = base::OJson::object();
  hello["pid"] = runner_info_.Pid;
  hello["startedAt"] = info["startedAt"];
  return base::EncodeJson(hello);
}

void Server::handleEvents(const Req& req, Res& res) const {
  // Only GET; the resume point comes from the since query parameter, or, when that is empty, from
  // the Last-Event-ID header a reconnecting EventSource sends.
  if (req.method != "GET") return writeError(res, 405, "method not allowed");
  std::string since_text = queryValue(req, "since");
  if (since_text.empty()) since_text = req.get_header_value("Last-Event-ID");
  std::optional<uint64_t> since;
  // A blank value means no resume point and since stays nullopt; a non-blank one that ParseSerial
  // rejects answers 400 before any stream header is set.
  if (!base::TrimSpace(since_text).empty()) {
    since = ParseSerial(since_text);
    if (!since) return writeError(res, 400, "bad since");
  }
  res.status = 200;
  res.set_header("Content-Type", "text/event-stream");
  res.set_header("Cache-Control", "no-store");
  res.set_header("Connection", "keep-alive");
  // X-Accel-Buffering: no asks an nginx proxy not to buffer, so events reach the client as they
  // are written.
  res.set_header("X-Accel-Buffering", "no");
  // The callback captures the hub and the parsed serial by value and passes each new connection to
  // the hub's Open with that serial.
  StartStream(res, [hub = events_, since](std::shared_ptr<StreamConn> conn) {
    hub->Open(std::move(conn), since);
  });
}

void Server::handleBulk(const Req& req, Res& res) const {
  // POST with a JSON object body; any field of the wrong type answers "bad json".
  if (req.method != "POST") return writeError(res, 405, "method not allowed");
  auto body = ParseJsonBody(req.body);
  if (!body || !body->is_object()) return writeError(res, 400, "bad json");
  // A missing or null field reads as an empty string, a non-string as nullopt, and a string is
  // trimmed.
  auto text = [&](const char* name) -> std::optional<std::string> {
    auto it = body->find(name);
    if (it == body->end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return std::string(base::TrimSpace(it->get<std::string>()));
  };
  auto action = text("action");
  auto ws = text("workspace");
  auto project = text("project");
  if (!action || !ws || !project) return writeError(res, 400, "bad json");
  if (*action != "start" && *action != "stop") return writeError(res, 400, "bad action");
  // force holds when either ForceAsked(req) or a boolean body field asks for it; a false in one
  // cannot clear the other.
  bool force = ForceAsked(req);
  if (auto it = body->find("force"); it != body->end() && !it->is_null()) {
    if (!it->is_boolean()) return writeError(res, 400, "bad json");
    force = force || it->get<bool>();
  }
  std::vector<std::string> keys;
  // An explicit keys array wins over workspace and project; without it, an empty workspace selects
  // tasks by project alone through ListTaskRefs, otherwise workspaceTaskRefs gets both values.
  if (auto it = body->find("keys"); it != body->end() && !it->is_null()) {
    if (!it->is_array()) return writeError(res, 400, "bad json");
    for (const auto& k : *it) {
      if (!k.is_string()) return writeError(res, 400, "bad json");
      keys.push_back(k.get<std::string>());
    }
  } else if (!ws->empty() || !project->empty()) {
    auto refs = ws->empty() ? cat_.ListTaskRefs("", *project) : workspaceTaskRefs(*ws, *project);
    for (const auto& ref : refs) keys.push_back(ref.TaskKey);
  } else {
    return writeError(res, 400, "workspace, project or keys missing");
  }

  base::OJson results = base::OJson::array();
  std::set<std::string> seen;
  // Each raw key is resolved first; a key resolving to one already handled is skipped, so
  // ["a","a"] acts once, while every key that fails to resolve gets its own error entry under its
  // raw text.
  for (const auto& raw : keys) {
    base::OJson r = base::OJson::object();
    auto key = resolveTaskKey(raw);
    r["key"] = key ? *key : raw;
    if (key && !seen.insert(*key).second) continue;
    // An unresolved key carries its resolution error into the same "error" status path as a failed
    // action.
    auto state =
        key ? bulkAct(*action, *key, force) : base::Result<std::string>(base::Fail(key.error()));
    if (state) {
      r["status"] = *state;
    } else {
      r["status"] = "error";
      r["error"] = state.error().Message();
    }
    results.push_back(std::move(r));
  }
  base::OJson out = base::OJson::object();
  out["results"] = std::move(results);
  // Always 200 once the request itself is valid: per-task outcomes, errors included, live in
  // results.
  writeJSON(res, 200, out);
}

// Returns the task's status after the action, or its current status when nothing had to be done.
base::Result<std::string> Server::bulkAct(const std::string& action, const std::string& key,
                                          bool force) const {
  auto snap = mgr_.SnapshotTask(key);
  if (!snap) return base::Fail("task not found");
  // Start-all leaves what already runs alone; stop-all leaves what already ended alone.
  if (action == "start" && snap->Running) return snap->Status;
  if (action == "stop" && !snap->Running) return snap->Status;
  // Only starts are checked against startRefusal, with force passed through; a stop has no such
  // check.
  if (action == "start") {
    if (auto refused = startRefusal(key, force)) return base::Fail(*refused);
  }
  // The status returned comes from the manager's answer, not from snap, so it reflects the request
  // just made.
  auto marked = action == "start" ? mgr_.RequestRestart(key) : mgr_.RequestStop(key);
  if (!marked) return base::Fail(marked.error());
  return marked->Status;
}

}  // namespace vantor::web
