#include "app/daemon.h"

#include <poll.h>
#include <unistd.h>

#include <thread>

#include "app/signals.h"
#include "app/velmora.h"
#include "base/fs.h"
#include "base/heap.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "buildinfo/buildinfo.h"
#include "runner/control_files.h"
#include "runnerconfig/runnerconfig.h"
#include "velmorahost/wire.h"
#include "web/server.h"

namespace vantor::app {
namespace {

using namespace std::chrono_literals;
constexpr auto kTickPeriod = 800ms;

std::string HostName() {
  char buf[256] = {0};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string RunnerNameFor(const DaemonSources& src, const std::string& hostname) {
  if (!src.RunnerConfig.empty()) {
    if (auto cfg = runnerconfig::Load(src.RunnerConfig); cfg) {
      std::string name(base::TrimSpace(cfg->Runner.Name));
      if (!name.empty()) return name;
    }
  }
  std::string host(base::TrimSpace(hostname));
  return host.empty() ? "vantor" : host;
}

// The retention the runner config asks for, over the runner's defaults.
runner::RetentionPolicy RetentionFor(const DaemonSources& src) {
  runner::RetentionPolicy policy;
  if (src.RunnerConfig.empty()) return policy;
  auto cfg = runnerconfig::Load(src.RunnerConfig);
  if (!cfg) return policy;
  if (cfg->Retention.KeepRuns) policy.keepRuns = *cfg->Retention.KeepRuns;
  if (cfg->Retention.KeepBytes) policy.keepBytes = *cfg->Retention.KeepBytes;
  return policy;
}

}  // namespace

namespace {

// Restarts the tasks whose restart file is already in a directory that has just appeared: it
// was written before the directory could be watched, so no event will tell of it.
void RestartForAppearedDirs(Shared& s, const std::set<std::string>& appeared) {
  for (const auto& t : s.manager.Snapshot()) {
    for (const auto& f : t.RestartFiles) {
      if (appeared.count(base::path::Dir(f)) && base::fs::Exists(f)) {
        (void)s.manager.RestartAsync(t.Key);
        break;
      }
    }
  }
}

}  // namespace

void RefreshWatches(Shared& s, watch::Watcher& w, LoopCache& c) {
  uint64_t gen = s.manager.PathsGeneration();
  uint64_t dropped = w.Dropped();
  if (c.gen != gen || !c.watchesComplete || c.dropped != dropped) {
    bool complete = true;
    std::set<std::string> appeared;
    for (const auto& p : s.manager.WatchPaths()) {
      std::string dir = base::path::Dir(p);
      if (!w.Add(p)) {
        complete = false;
        c.missingDirs.insert(dir);
      } else if (c.missingDirs.erase(dir)) {
        appeared.insert(dir);
      }
    }
    if (!appeared.empty()) RestartForAppearedDirs(s, appeared);
    c.controlled = s.manager.ControlledTaskNames();
    c.gen = gen;
    c.watchesComplete = complete;
    c.dropped = dropped;
  }
  for (const auto& p : s.reconciler.ConfigPaths()) (void)w.Add(p);
  for (const auto& d : s.reconciler.DefinitionDirs()) (void)w.AddDir(d);
}

constexpr auto kAsync = runner::Carry::kAsync;

void Tick(Shared& s, watch::Watcher& w, LoopCache& c) {
  s.manager.ObservePidCounter();
  RefreshWatches(s, w, c);
  // Tasks without a stop or state file have nothing to look at.
  c.dirs.BeginPass();
  for (const auto& name : c.controlled) {
    (void)runner::ApplyStateFile(s.manager, s.shutdown, name, &c.dirs, kAsync);
    (void)runner::StopIfRequested(s.manager, s.shutdown, name, &c.dirs, kAsync);
  }
}

BackgroundRescan::BackgroundRescan(scanning::Reconciler& rec, base::Context shutdown,
                                   std::function<void()> after)
    : rec_(rec), shutdown_(std::move(shutdown)), after_(std::move(after)) {
  thread_ = std::jthread([this](std::stop_token stop) {
    base::RunUntilReturns("background rescan", [this, &stop] { loop(stop); });
  });
}

BackgroundRescan::~BackgroundRescan() {
  thread_.request_stop();
  cv_.notify_all();
}

void BackgroundRescan::Request() {
  {
    std::lock_guard lock(mu_);
    pending_ = true;
  }
  cv_.notify_all();
}

uint64_t BackgroundRescan::Passes() const {
  std::lock_guard lock(mu_);
  return passes_;
}

void BackgroundRescan::RequestWorkspace(const std::string& key) {
  {
    std::lock_guard lock(mu_);
    workspaces_.insert(key);
    lastAsked_ = std::chrono::steady_clock::now();
  }
  cv_.notify_all();
}

void BackgroundRescan::loop(std::stop_token stop) {
  while (true) {
    bool full = false;
    std::set<std::string> workspaces;
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait(lock, stop, [&] { return pending_ || !workspaces_.empty(); })) return;
      // Definitions still changing: wait until they have been quiet for a moment.
      while (!pending_ && !workspaces_.empty()) {
        auto quiet = lastAsked_ + kSettle;
        if (std::chrono::steady_clock::now() >= quiet) break;
        if (!cv_.wait_until(lock, stop, quiet, [&] { return pending_; }) && stop.stop_requested()) {
          return;
        }
      }
      full = std::exchange(pending_, false);
      workspaces = std::exchange(workspaces_, {});
    }
    if (full) {
      auto r = rec_.Scan();
      // A scan cut short by shutdown describes nothing worth applying.
      if (r && !shutdown_.Done()) (void)rec_.reconcileAll(&*r);
    } else {
      for (const auto& key : workspaces) {
        if (shutdown_.Done()) break;
        (void)rec_.refreshWorkspace(key);
      }
    }
    if (after_) after_();
    std::lock_guard lock(mu_);
    ++passes_;
  }
}

namespace {

// Whether a change of p, an entry of a definition directory, can change what a workspace
// defines: task, project and env files and new directories of tasks; not editor temporaries or
// the daemon's own logs and control directories beside them.
bool DefinesSomething(const std::string& p) {
  std::string name = base::path::Base(p);
  if (name.ends_with("~") || name.ends_with(".swp") || name.ends_with(".swx") ||
      name.starts_with(".#") || name == "4913") {
    return false;
  }
  std::string ext = base::ToLower(base::path::Ext(name));
  if (ext == ".yaml" || ext == ".yml" || ext == ".env") return true;
  // A new directory of definitions (not one of the daemon's own beside them in .vantor).
  if (base::path::Base(base::path::Dir(p)) == ".vantor" &&
      (name == "logs" || name == "control" || name == "cache")) {
    return false;
  }
  return base::fs::IsDir(p);
}

}  // namespace

void HandleEvent(Shared& s, BackgroundRescan& rescan, const std::string& raw, LoopCache& c) {
  const std::string p = base::path::Clean(raw);
  if (s.reconciler.IsConfigPath(p)) {
    rescan.Request();
    return;
  }
  // A definition directory itself (gone, renamed), or an entry of one.
  if (auto itself = s.reconciler.DefinitionWorkspace(p)) {
    rescan.RequestWorkspace(*itself);
  } else if (auto ws = s.reconciler.DefinitionWorkspace(base::path::Dir(p));
             ws && DefinesSomething(p)) {
    rescan.RequestWorkspace(*ws);
  }
  for (const auto& t : s.manager.Snapshot()) {
    if (!t.StateFile.empty() && base::path::Clean(t.StateFile) == p) {
      (void)runner::ApplyStateFile(s.manager, s.shutdown, t.Key, nullptr, kAsync);
    }
    for (const auto& f : t.RestartFiles) {
      if (base::path::Clean(f) == p) {
        (void)s.manager.RestartAsync(t.Key);
        break;
      }
    }
  }
  c.dirs.BeginPass();
  for (const auto& name : s.manager.TaskNames()) {
    (void)runner::StopIfRequested(s.manager, s.shutdown, name, &c.dirs, kAsync);
  }
}

namespace {

// The first scan applied, the tasks' state files primed. False (said on stderr) when the daemon
// cannot start.
bool StartUp(Shared& s) {
  scanning::Reconciler& rec = s.reconciler;
  auto first = rec.Scan();
  if (!first) {
    base::Diag(first.error().Message());
    return false;
  }
  if (auto st = rec.reconcileAll(&*first); !st) {
    base::Diag(st.error().Message());
    return false;
  }
  if (!s.velmora() && s.manager.TaskNames().empty()) {
    base::Diag("no tasks found");
    return false;
  }
  // A state file that cannot be read (a cloned repository may ship anything there) leaves that
  // task unprimed; the daemon starts for the others.
  for (const auto& key : s.manager.TaskNames()) {
    auto fp = runner::PrimeStateFile(s.manager, key);
    if (!fp) {
      base::Diag("prime state files:", fp.error().Message());
    } else if (!fp->empty()) {
      base::Diag("startup primed state file for task", key + " (" + *fp + ")");
    }
  }
  return true;
}

vantorapi::RunnerInfo RunnerInfoFor(const runner::Manager& m, const std::string& hostname) {
  vantorapi::RunnerInfo info;
  info.Name = m.RunnerName();
  info.Hostname = hostname;
  info.Pid = ::getpid();
  info.StartedAt = std::chrono::system_clock::now();
  info.Version = buildinfo::Version;
  info.BaseVersion = buildinfo::Base;
  info.Commit = buildinfo::Commit;
  info.BuildTime = buildinfo::BuildTime;
  info.Variant = buildinfo::Variant;
  return info;
}

// The web side and, in host mode, the registration loop. Members end in reverse order: the
// registration first, then the listener, before the server it calls into.
struct WebSide {
  std::unique_ptr<VelmoraReregistrar> reregistrar;
  std::unique_ptr<web::Server> server;
  std::unique_ptr<web::HttpServer> http;
  std::jthread registration;
};

// Listens on the web address, serves the API and UI, and prints the address. False (said on
// stderr) when the daemon cannot start.
bool StartWeb(Shared& s, const vantorapi::RunnerInfo& info, WakeSignal& register_signal,
              WebSide& web) {
  const StartupModeOptions& opts = s.opts;
  web.http = std::make_unique<web::HttpServer>();
  web::RaiseOpenFileLimit();
  base::KeepFreedHeapForReuse();
  auto bound = web.http->Listen(opts.WebAddr);
  if (!bound) {
    base::Diag("web listen:", bound.error().Message());
    return false;
  }
  std::string token;
  if (!web.http->Loopback()) {
    auto t = webAccessToken(opts.TokenFile);
    if (!t) {
      base::Diag("web token:", t.error().Message());
      return false;
    }
    token = std::move(*t);
    web.http->RequireToken(token);
  }
  velmorahost::RuntimeRegistration record;
  RegisterFn reg;
  if (s.velmora()) {
    record = velmorahost::NewRuntimeRegistration(*bound, ::getpid(), info.StartedAt);
    velmorahost::Client* client = s.host.get();
    reg = [client, ctx = s.shutdown](const velmorahost::RuntimeRegistration& r) {
      return client->RegisterRuntime(ctx, r);
    };
    web.reregistrar = std::make_unique<VelmoraReregistrar>(client, record, reg);
  }
  web.server = web::Server::New({.manager = s.manager,
                                 .catalog = s.catalog,
                                 .hub = &s.hub,
                                 .tasks = &s.tasks,
                                 .refresher = &s.reconciler,
                                 .host = s.host.get(),
                                 .reregister = web.reregistrar.get(),
                                 .runner_info = info});
  web.server->SetUIPrefix(opts.UIPrefix);
  s.reconciler.SetListener(web.server.get());
  web.http->Serve(web.server->Handler(), web.server->stopSignal());
  if (s.velmora()) {
    web.registration = std::jthread([reg, record, ctx = s.shutdown, &register_signal] {
      runVelmoraRuntimeRegistration(ctx, reg, record, 15s, &register_signal);
    });
  }
  base::WriteLine(1, "vantor: web: " + webStartupURL(*bound, opts.UIPrefix, token));
  return true;
}

// Waits for signals, file events and the tick until a shutdown signal (true) or the end of the
// file notifier (false).
bool MainLoop(Shared& s, SignalHook& hook, watch::Watcher& w, BackgroundRescan& rescan,
              LoopCache& cache) {
  auto next_tick = base::Clock::now() + kTickPeriod;
  while (true) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(next_tick - base::Clock::now());
    pollfd fds[2] = {{hook.Fd(), POLLIN, 0}, {w.ReadyFd(), POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(std::max<long long>(0, left.count())));
    if (n > 0 && (fds[0].revents & POLLIN) && hook.Take()) return true;
    while (auto ev = w.TryNext()) {
      if (ev->Op & watch::kOverflow) {
        // The kernel dropped events: rescan and let every task look at its files.
        rescan.Request();
        Tick(s, w, cache);
        continue;
      }
      HandleEvent(s, rescan, ev->Path, cache);
    }
    if (w.Closed()) return false;
    if (base::Clock::now() >= next_tick) {
      Tick(s, w, cache);
      // Only at the period, so that every sample covers about the same interval.
      s.manager.SampleUsage();
      next_tick += kTickPeriod;
      if (next_tick < base::Clock::now()) next_tick = base::Clock::now() + kTickPeriod;
    }
  }
}

// Stops every task while the web side winds down, so that a shutdown takes the longest grace
// period of the tasks rather than that plus the server's deadline. False when a connection was
// still busy after the server's deadline.
bool ShutDown(Shared& s, WebSide& web) {
  bool http_done = true;
  std::jthread web_down;
  if (web.http) web_down = std::jthread([&] { http_done = web.http->Shutdown(2s).has_value(); });
  s.manager.StopAll(base::Context::Background());
  if (web_down.joinable()) web_down.join();
  if (web.registration.joinable()) web.registration.join();
  return http_done;
}

}  // namespace

int RunDaemon(const StartupModeOptions& opts, const DaemonSources& sources) {
  // The shutdown hook, before any thread exists.
  auto hook = SignalHook::Install();
  if (!hook) {
    base::Diag("signals:", hook.error().Message());
    return 1;
  }
  auto [root_ctx, cancel_root] = base::Context::WithCancel(base::Context::Background());

  Shared s(opts, sources, root_ctx);
  WakeSignal register_signal;
  if (s.host) s.host->SetRuntimeRegistrationSignal([&register_signal] { register_signal.Post(); });
  if (!StartUp(s)) return 1;

  const std::string hostname = HostName();
  s.manager.SetRunnerName(RunnerNameFor(sources, hostname));
  s.manager.SetRetention(RetentionFor(sources));
  // Runs beyond the retention that earlier daemons left go once, beside the start-up.
  std::jthread prune([&s] { (void)s.manager.PruneAllRuns(); });

  WebSide web;
  if (!opts.WebAddr.empty() &&
      !StartWeb(s, RunnerInfoFor(s.manager, hostname), register_signal, web)) {
    return 1;
  }

  auto watcher = watch::Watcher::New();
  if (!watcher) {
    base::Diag("watcher:", watcher.error().Message());
    return 1;
  }
  watch::Watcher& w = **watcher;
  LoopCache cache;  // the main loop's alone
  RefreshWatches(s, w, cache);
  BackgroundRescan rescan(s.reconciler, root_ctx,
                          [&] { s.manager.SetRetention(RetentionFor(sources)); });
  std::jthread pump([&w, ctx = root_ctx] { w.Run(ctx); });

  bool signalled = MainLoop(s, *hook, w, rescan, cache);
  cancel_root();
  if (!signalled) {
    // The notifier failed: leave the tasks running and end at once.
    pump.join();
    w.Close();
    std::_Exit(0);
  }
  bool http_done = ShutDown(s, web);
  pump.join();
  w.Close();
  // A connection still busy after the deadline would hold the server's destructor; the tasks
  // are stopped, so end here.
  if (!http_done) std::_Exit(0);
  return 0;
}

}  // namespace vantor::app
