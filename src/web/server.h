#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "catalog/catalog.h"
#include "runner/task_state.h"
#include "scanning/refresher.h"
#include "vantorapi/api.h"
#include "web/embedded.h"
#include "web/event_hub.h"
#include "web/host_reregister.h"
#include "web/http_server.h"
#include "web/ui.h"

namespace vantor::runner {
class Manager;
}
namespace vantor::resources {
class Hub;
class TaskStateSource;
}  // namespace vantor::resources
namespace vantor::velmorahost {
class Client;
}  // namespace vantor::velmorahost

namespace vantor::web {

class StreamHub;

// The comparison form of a directory: trimmed, made absolute, cleaned; "" for blank input.
std::string cleanPathKey(std::string_view p);
// Whether p lies lexically inside root (p == root counts).
bool withinDir(std::string_view p, std::string_view root);
// The whole file when it is at most max_bytes (1 MiB when out of range).
base::Result<std::string> readSmallTextFile(const std::string& path, int64_t max_bytes);
// Whether a start request asks to go on whatever the task's env misses: ?force=true (or 1).
bool ForceAsked(const Request& req);

// The set of non-empty cleanPathKey forms of paths.
std::set<std::string> cleanPathSet(const std::vector<std::string>& paths);
// The local workspace for a host workspace directory: the one whose VelmoraTaskID equals
// hostTaskID, else the first with that directory (local is ordered by root directory).
std::string matchingWorkspaceKey(const std::vector<catalog::WorkspaceSummary>& local,
                                 std::string_view rootKey, std::string_view hostTaskID);

// The objects the server works with; each must outlive it. A null pointer turns its part off:
// no hub, no resources; no refresher, reload and refresh answer "not configured"; no host or
// reregister, the velmora endpoints do.
struct ServerDeps {
  runner::Manager& manager;
  catalog::Catalog& catalog;
  resources::Hub* hub = nullptr;
  const resources::TaskStateSource* tasks = nullptr;  // the task states the hub resolves
  scanning::Refresher* refresher = nullptr;
  velmorahost::Client* host = nullptr;
  HostReregister* reregister = nullptr;
  vantorapi::RunnerInfo runner_info;
};

// The daemon's HTTP face: the JSON API, raw log files, event streams and the embedded UI.
// Every field is set before Handler() and read-only afterwards, so handlers take no lock.
// As the scans' listener it reports catalog changes on the event stream.
class Server : public scanning::CatalogListener {
 public:
  static std::unique_ptr<Server> New(ServerDeps deps);

  // Trims blanks and trailing "/"; an empty result keeps the current prefix.
  void SetUIPrefix(std::string_view prefix);
  // Replaces the compiled-in UI files (tests).
  void SetUIFiles(std::span<const EmbeddedFile> files) { ui_files_ = files; }

  const std::string& uiPrefix() const { return ui_prefix_; }
  // Ended at shutdown so that open event streams finish.
  std::shared_ptr<StopSignal> stopSignal() const { return stop_; }
  // Event streams open right now (tests and benchmarks).
  size_t openStreams() const;
  // Daemon-wide event streams open right now (tests and benchmarks).
  size_t openEventStreams() const;
  // Called after a rescan or reload was applied: the event stream reports the catalog when it
  // changed.
  void CatalogChanged() override;

  // The request router over the route table, and which requests may send a body (the POSTs
  // that read one); the prefixes are read now.
  Site Handler();

 private:
  explicit Server(const ServerDeps& deps);

  using Req = Request;
  using Res = Response;

  void handleRootRedirect(const Req& req, Res& res, std::string_view exact) const;
  void handleRunner(const Req& req, Res& res) const;
  void handleRepos(const Req& req, Res& res) const;
  void handleRepo(const Req& req, Res& res) const;
  void handleWorkspaces(const Req& req, Res& res) const;
  void handleWorkspace(const Req& req, Res& res) const;
  void handleResources(const Req& req, Res& res) const;
  void handleResource(const Req& req, Res& res) const;
  void handleTasks(const Req& req, Res& res) const;
  void handleTasksReadiness(const Req& req, Res& res) const;
  void handleTask(const Req& req, Res& res) const;
  void handleResolve(const Req& req, Res& res) const;
  void handleReload(const Req& req, Res& res) const;
  void handleVelmoraReregister(const Req& req, Res& res) const;
  void handleVelmoraScope(const Req& req, Res& res) const;
  void handleLogFile(const Req& req, Res& res) const;
  void handleEvents(const Req& req, Res& res) const;
  void handleBulk(const Req& req, Res& res) const;

  void taskAction(const Req& req, Res& res, const std::string& taskKey,
                  const std::string& action) const;
  void taskLogTail(const Req& req, Res& res, const runner::TaskState& snap) const;
  void taskLogSearch(const Req& req, Res& res, const runner::TaskState& snap) const;
  void taskRuns(Res& res, const runner::TaskState& snap) const;
  void taskLogs(const Req& req, Res& res, const runner::TaskState& snap) const;
  // The task detail: the record, plus why it failed when its status is "error".
  base::OJson taskDetail(const runner::TaskState& snap) const;
  // Starts or stops one task of a bulk request; the status the request left it in. A start is
  // refused as startRefusal says unless `force`.
  base::Result<std::string> bulkAct(const std::string& action, const std::string& key,
                                    bool force) const;
  // Why a start of the task is refused ("missing required env: A, B"), nullopt when it may go
  // on: with `force`, or when its required values are there or cannot be judged (a task file
  // that does not load any more fails or runs as before).
  std::optional<std::string> startRefusal(const std::string& key, bool force) const;
  void streamTask(Res& res, const Req& req, const std::string& taskKey) const;

  std::string logURLBase(const std::string& taskKey) const;
  // One task as the task list serves it; nullopt when the manager no longer has it.
  std::optional<std::string> encodeTask(const std::string& key) const;
  std::vector<catalog::Problem> allProblems() const;
  EventHub::CatalogView catalogView() const;
  std::string helloJson() const;
  // The data of the event stream's usage event: every running task's figures, by key.
  std::string usageJson() const;
  base::Result<std::string> resolveTaskKey(std::string_view key) const;
  std::vector<std::string> workspaceAliasKeys(std::string_view ws) const;
  std::vector<catalog::ProjectSummary> workspaceProjects(std::string_view ws) const;
  std::vector<catalog::TaskRef> workspaceTaskRefs(std::string_view ws,
                                                  std::string_view project) const;
  std::optional<std::string> workspaceTaskKey(std::string_view ws, std::string_view project,
                                              std::string_view task) const;
  std::vector<runner::TaskState> workspaceTaskStates(std::string_view ws,
                                                     std::string_view project) const;

  runner::Manager& mgr_;
  catalog::Catalog& cat_;
  resources::Hub* const resources_;
  const resources::TaskStateSource* const resource_tasks_;
  scanning::Refresher* const refresher_;
  velmorahost::Client* const velmora_host_;
  HostReregister* const reregister_;
  const vantorapi::RunnerInfo runner_info_;
  std::string api_prefix_ = "/vantor/api";
  std::string logs_prefix_ = "/vantor/logs";
  std::string ui_prefix_ = "/vantor/web";
  std::span<const EmbeddedFile> ui_files_;
  std::shared_ptr<StopSignal> stop_ = std::make_shared<StopSignal>();
  std::shared_ptr<StreamHub> streams_;  // feeds every open task stream
  std::shared_ptr<EventHub> events_;    // feeds every open daemon-wide stream
};

}  // namespace vantor::web
