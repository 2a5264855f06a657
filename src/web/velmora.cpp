/*
 * Serves the two host-mode endpoints. handleVelmoraScope fetches the host's catalog and the host's
 * context for the query's projectId and taskId. It keeps the host workspaces that are live, match
 * those filters and lie under the context's root directories, and joins each with a local
 * workspace found by cleaned root path so the view can carry that workspace's task states.
 * handleVelmoraReregister reads an API base and a token from a JSON body and passes them to the
 * reregister client. Both answer 503 when their client is not configured, and 502 with the host's
 * message when a host call fails.
 */
#include <nlohmann/json.hpp>
#include <set>

#include "base/json.h"
#include "base/strings.h"
#include "runner/manager.h"
#include "taskrecord/record.h"
#include "velmorahost/client.h"
#include "web/http_message.h"
#include "web/respond.h"
#include "web/router.h"
#include "web/server.h"

// The host-mode endpoints: the host's view joined with ours, and re-registration.
namespace vantor::web {

// Turns each path into its clean key and drops paths whose key is empty; paths with the same key
// collapse into one set entry.
std::set<std::string> cleanPathSet(const std::vector<std::string>& paths) {
  std::set<std::string> out;
  for (const auto& p : paths) {
    if (auto k = cleanPathKey(p); !k.empty()) out.insert(std::move(k));
  }
  return out;
}

// Picks the local workspace for a host root. A local workspace whose cleaned root equals rootKey
// and that also carries the host's task ID wins at once. Otherwise the first one with that root
// wins, and "" is returned when no root matches. A blank hostTaskID never matches a task. Example:
// with A (root /r, task "") and B (root /r, task "t1"), hostTaskID "t1" gives B's key and
// hostTaskID "" gives A's.
std::string matchingWorkspaceKey(const std::vector<catalog::WorkspaceSummary>& local,
                                 std::string_view rootKey, std::string_view hostTaskID) {
  std::string fallback;
  bool have_fallback = false;
  for (const auto& w : local) {
    if (cleanPathKey(w.RootDir) != rootKey) continue;
    if (!have_fallback) {
      fallback = w.Key;
      have_fallback = true;
    }
    if (!base::TrimSpace(hostTaskID).empty() && w.VelmoraTaskID == hostTaskID) return w.Key;
  }
  return fallback;
}

// Accepts "api_base" or "apiBase"; the snake form wins unless it is blank after trimming. A null
// body or null fields count as absent, so they end in "api_base missing" or "token missing" rather
// than "bad json".
void Server::handleVelmoraReregister(const Req& req, Res& res) const {
  if (req.method != "POST") return writeError(res, 405, "method not allowed");
  if (reregister_ == nullptr) return writeError(res, 503, "velmora reregister not configured");
  auto body = ParseJsonBody(req.body);
  if (!body || !(body->is_object() || body->is_null())) return writeError(res, 400, "bad json");
  // Copies a string field into out. An absent or null field leaves out empty and succeeds, while a
  // field of any other type fails the whole request.
  auto text = [&](const char* key, std::string& out) {
    // A null body has no fields, so every lookup counts as absent.
    if (!body->is_object()) return true;
    auto it = body->find(key);
    if (it == body->end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  std::string api_base_snake, api_base_camel, token;
  if (!text("api_base", api_base_snake) || !text("apiBase", api_base_camel) ||
      !text("token", token)) {
    return writeError(res, 400, "bad json");
  }
  // Only trimmed values are sent on, so surrounding whitespace never reaches the host.
  std::string api_base(base::TrimSpace(api_base_snake));
  if (api_base.empty()) api_base = std::string(base::TrimSpace(api_base_camel));
  if (api_base.empty()) return writeError(res, 400, "api_base missing");
  std::string tok(base::TrimSpace(token));
  if (tok.empty()) return writeError(res, 400, "token missing");
  // A failure here comes from the host side, hence 502 with its message; on success the new
  // registration is returned as JSON.
  auto reg = reregister_->Reregister(api_base, tok);
  if (!reg) return writeError(res, 502, reg.error().Message());
  writeJSON(res, 200, velmorahost::ToJson(*reg));
}

// Both host calls must succeed before any view is built. The projectId and taskId from the query
// both go to the context call and also filter the catalog below.
void Server::handleVelmoraScope(const Req& req, Res& res) const {
  if (req.method != "GET") return writeError(res, 405, "method not allowed");
  if (velmora_host_ == nullptr) return writeError(res, 503, "velmora host not configured");
  auto ctx = base::Context::Background();
  auto hostCatalog = velmora_host_->Catalog(ctx);
  if (!hostCatalog) return writeError(res, 502, hostCatalog.error().Message());
  std::string projectID = queryValue(req, "projectId");
  std::string taskID = queryValue(req, "taskId");
  auto hostContext = velmora_host_->Context(ctx, projectID, taskID);
  if (!hostContext) return writeError(res, 502, hostContext.error().Message());

  // velmoraWorkspaceViews
  auto allowed = cleanPathSet(hostContext->RootDirs.value_or(std::vector<std::string>{}));
  auto local = cat_.ListWorkspaces("");
  base::OJson views = base::OJson::array();
  for (const auto& w : hostCatalog->Workspaces) {
    // Archived workspaces and workspaces without a root are left out, and an empty projectId or
    // taskId filter matches everything.
    if (w.Archived || base::TrimSpace(w.RootDir).empty()) continue;
    if (!projectID.empty() && projectID != w.VelmoraProjectID) continue;
    if (!taskID.empty() && taskID != w.VelmoraTaskID) continue;
    std::string rootKey = cleanPathKey(w.RootDir);
    if (!allowed.empty() && !allowed.contains(rootKey)) continue;
    // The key is empty when no local workspace has this root; the view then has no workspaceKey
    // and an empty task list.
    std::string wsKey = matchingWorkspaceKey(local, rootKey, w.VelmoraTaskID);
    base::OJson v = base::OJson::object();
    base::PutIfSet(v, "workspaceKey", wsKey);
    v["velmoraProjectId"] = w.VelmoraProjectID;
    base::PutIfSet(v, "velmoraTaskId", w.VelmoraTaskID);
    v["rootDir"] = w.RootDir;
    base::PutIfSet(v, "label", w.Label);
    base::PutIfSet(v, "branch", w.Branch);
    std::vector<runner::TaskState> tasks;
    if (!wsKey.empty()) tasks = workspaceTaskStates(wsKey, "");
    v["tasks"] = taskrecord::ApiJsonList(tasks);
    views.push_back(std::move(v));
  }
  base::OJson out = base::OJson::object();
  // The reply holds the host's full catalog and context next to the filtered, joined views.
  out["catalog"] = velmorahost::ToJson(*hostCatalog);
  out["context"] = velmorahost::ToJson(*hostContext);
  out["workspaces"] = std::move(views);
  writeJSON(res, 200, out);
}

}  // namespace vantor::web
