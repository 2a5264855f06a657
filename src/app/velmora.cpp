#include "app/velmora.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <map>

#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"
#include "workspaceid/workspaceid.h"

namespace vantor::app {
namespace {

std::string AbsClean(const std::string& p) {
  std::string t(base::TrimSpace(p));
  auto abs = base::path::Abs(t);
  return base::path::Clean(abs ? *abs : t);
}

bool Blank(const std::string& s) { return base::TrimSpace(s).empty(); }

}  // namespace

ScanResult scanVelmoraCatalog(const catalog::Catalog* /*previous*/,
                              const velmorahost::Catalog& host) {
  ScanResult r;
  std::map<std::string, const velmorahost::ProjectRef*> projects;
  for (const auto& p : host.Projects) {
    if (Blank(p.VelmoraProjectID)) continue;
    projects[p.VelmoraProjectID] = &p;
    if (Blank(p.RepoRoot)) continue;
    std::string root = AbsClean(p.RepoRoot);
    std::string repo_key = "velmora:" + std::string(base::TrimSpace(p.VelmoraProjectID));
    std::string name(base::TrimSpace(p.Name));
    if (name.empty()) name = base::path::Base(root);
    r.Catalog->UpsertRepo({repo_key, name, root, 0});
    catalog::WorkspaceSummary ws;
    ws.Key = workspaceid::Derive(repo_key + ":project-root", root);
    ws.RepoKey = repo_key;
    ws.RootDir = root;
    ws.Label = "项目根目录";
    applyDiscovered(r, ws, discoverWorkspace(ws.Key, repo_key, root, ""));
    r.Catalog->UpsertWorkspace(ws);
  }
  for (const auto& w : host.Workspaces) {
    if (w.Archived || Blank(w.RootDir)) continue;
    auto it = projects.find(w.VelmoraProjectID);
    const velmorahost::ProjectRef* p = it == projects.end() ? nullptr : it->second;
    std::string ws_root = AbsClean(w.RootDir);
    std::string repo_root = (p && !Blank(p->RepoRoot)) ? AbsClean(p->RepoRoot) : ws_root;
    std::string pid(base::TrimSpace(w.VelmoraProjectID));
    std::string repo_key = pid.empty() ? "velmora:root:" + repo_root : "velmora:" + pid;
    std::string name = p ? std::string(base::TrimSpace(p->Name)) : "";
    if (name.empty()) name = base::path::Base(repo_root);
    r.Catalog->UpsertRepo({repo_key, name, repo_root, 0});
    catalog::WorkspaceSummary ws;
    ws.Key = workspaceid::Derive(repo_key, ws_root);
    ws.RepoKey = repo_key;
    ws.RootDir = ws_root;
    ws.Branch = w.Branch;
    ws.Label = w.Label;
    ws.VelmoraTaskID = w.VelmoraTaskID;
    applyDiscovered(r, ws, discoverWorkspace(ws.Key, repo_key, ws_root, ""));
    r.Catalog->UpsertWorkspace(ws);
  }
  for (auto repo : r.Catalog->ListRepos()) {
    int count = 0;
    for (const auto& ws : r.Catalog->ListWorkspaces(repo.Key)) count += !Blank(ws.VelmoraTaskID);
    repo.WorkspacesCount = count;
    r.Catalog->UpsertRepo(repo);
  }
  return r;
}

std::chrono::seconds velmoraRuntimeRetryDelay(int failures_before) {
  static constexpr int kDelays[] = {1, 2, 5, 10, 30};
  if (failures_before < 0) failures_before = 0;
  if (failures_before > 4) failures_before = 4;
  return std::chrono::seconds(kDelays[failures_before]);
}

WakeSignal::WakeSignal() {
  auto fd = base::MakeEventFd();
  if (fd) fd_ = std::move(*fd);
}

void WakeSignal::Post() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd_.Get(), &one, sizeof one);
}

bool WakeSignal::Take() {
  uint64_t v = 0;
  return ::read(fd_.Get(), &v, sizeof v) == static_cast<ssize_t>(sizeof v) && v > 0;
}

void runVelmoraRuntimeRegistration(const base::Context& ctx, const RegisterFn& reg,
                                   const velmorahost::RuntimeRegistration& record,
                                   std::chrono::milliseconds interval, WakeSignal* wake) {
  if (!reg) {
    base::Diag("velmora runtime registration:", "register function is required");
    return;
  }
  if (interval <= std::chrono::milliseconds::zero()) interval = std::chrono::seconds(15);
  int failures = 0;
  while (true) {
    std::chrono::milliseconds wait = interval;
    if (auto st = reg(record); !st) {
      auto delay = velmoraRuntimeRetryDelay(failures);
      wait = delay;
      base::Diag("velmora runtime registration:", st.error().Message(), "(retrying in",
                 std::to_string(delay.count()) + "s)");
      ++failures;
    } else {
      failures = 0;
    }
    auto until = base::Clock::now() + wait;
    while (true) {
      if (ctx.Done()) return;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - base::Clock::now());
      if (left.count() <= 0) break;
      pollfd fds[2] = {{ctx.WakeFd(), POLLIN, 0}, {wake ? wake->Fd() : -1, POLLIN, 0}};
      int n = ::poll(fds, 2, ctx.PollTimeoutMs(static_cast<int>(left.count())));
      if (ctx.Done()) return;
      if (n > 0 && wake && (fds[1].revents & POLLIN) && wake->Take()) break;
    }
  }
}

ReregisterFn newVelmoraReregisterCallback(velmorahost::Client* client,
                                          const velmorahost::RuntimeRegistration& record,
                                          RegisterFn reg) {
  return [client, record, reg = std::move(reg)](
             const std::string& api_base,
             const std::string& token) -> base::Result<velmorahost::RuntimeRegistration> {
    if (client == nullptr) return base::Fail("velmora host client is required");
    if (!reg) return base::Fail("velmora runtime register function is required");
    client->UpdateConfig(api_base, token);
    if (auto st = reg(record); !st) return base::Fail(st.error());
    return record;
  };
}

}  // namespace vantor::app
