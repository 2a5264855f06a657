// The run lifecycle: start, monitor, completion, failures, keep-alive windows and stop.
#include <fcntl.h>

#include <map>

#include "base/fd.h"
#include "base/fs.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "runner/managed_task.h"
#include "runner/manager.h"
#include "runner/probes.h"
#include "runner/process_groups.h"
#include "runner/run_logs.h"
#include "runner/shell.h"

namespace vantor::runner {

namespace fs = base::fs;
namespace path = base::path;
using std::chrono::milliseconds;
using std::chrono::seconds;
using SystemClock = std::chrono::system_clock;

namespace {

constexpr seconds kDefaultPortWait{30};
constexpr seconds kProbeOverall{30};
constexpr seconds kDefaultProbeRequest{2};
constexpr const char* kPortHost = "127.0.0.1";

}  // namespace

std::unique_lock<std::mutex> Manager::lockOps(managedTask& t, bool preempt) {
  base::CancelFn cancel;
  if (preempt) {
    std::unique_lock lock(mu_);
    ++t.waitingOps;
    cancel = t.cancel;
  }
  if (cancel) cancel();
  std::unique_lock ops(t.opMu);
  if (preempt) {
    std::unique_lock lock(mu_);
    --t.waitingOps;
  }
  return ops;
}

bool Manager::isCurrentRun(const managedTask& t, uint64_t gen) const {
  std::shared_lock lock(mu_);
  return t.runGen == gen && t.cancel != nullptr;
}

void Manager::markTaskTransition(const std::string& name, const char* status, bool running) {
  std::unique_lock lock(mu_);
  auto it = tasks_.find(name);
  if (it == tasks_.end()) return;
  TaskState& s = it->second->state;
  s.Status = status;
  s.Running = running;
  s.LastError.clear();
  if (std::string_view(status) == kStatusStarting) {
    s.StartedAt = SystemClock::now();
    s.StoppedAt.reset();
  }
  lock.unlock();
  changes_.Publish();
}

base::Status Manager::Restart(const base::Context& ctx, const std::string& name) {
  TaskPtr t = find(name);
  if (!t) return base::Fail("task not found");
  auto ops = lockOps(*t, true);
  return restartLocked(ctx, t);
}

base::Status Manager::restartLocked(const base::Context& ctx, const TaskPtr& t) {
  {
    std::shared_lock lock(mu_);
    if (t->removed) return base::Fail("task not found");
  }
  stopTask(ctx, t);
  return startTask(ctx, t, true);
}

base::Status Manager::RestartAsync(const std::string& name) {
  TaskPtr t = find(name);
  if (!t) return base::Fail("task not found");
  markTaskTransition(name, kStatusStarting, true);
  threads_.Spawn([this, t] {
    auto ops = lockOps(*t, true);
    auto st = restartLocked(base::Context::Background(), t);
    if (!st) failTaskStartup(t, st.error());
  });
  return base::Ok();
}

base::Status Manager::Stop(const base::Context& ctx, const std::string& name) {
  TaskPtr t = find(name);
  if (!t) return base::Fail("task not found");
  auto ops = lockOps(*t, true);
  stopTask(ctx, t);
  return base::Ok();
}

base::Status Manager::StopAsync(const std::string& name) {
  TaskPtr t = find(name);
  if (!t) return base::Fail("task not found");
  markTaskTransition(name, kStatusStopping, true);
  threads_.Spawn([this, t] {
    auto ops = lockOps(*t, true);
    stopTask(base::Context::Background(), t);
  });
  return base::Ok();
}

void Manager::StopAll(const base::Context& ctx) {
  std::vector<std::string> keys = TaskNames();
  // Cancelling every run first kills all processes we started at once; the stops that follow,
  // one task after the other, then mostly find them gone instead of waiting for each in turn.
  std::vector<base::CancelFn> cancels;
  {
    std::shared_lock lock(mu_);
    for (const auto& [key, t] : tasks_) {
      if (t->cancel) cancels.push_back(t->cancel);
    }
  }
  for (auto& cancel : cancels) cancel();
  for (const auto& key : keys) (void)Stop(ctx, key);
}

void Manager::failTaskStartup(const TaskPtr& t, const base::Error& err) {
  TaskState copy;
  {
    std::unique_lock lock(mu_);
    if (t->removed) return;
    t->state.Status = kStatusError;
    t->state.Running = false;
    t->state.StoppedAt = SystemClock::now();
    t->state.LastError = err.Message();
    copy = t->state;
  }
  changes_.Publish();
  if (copy.LogDir.empty()) return;
  appendRunnerLog(copy.LogDir, "[startup-error] " + err.Message());
  writeStateFile(copy.LogDir, copy);
}

void Manager::stopTask(const base::Context& ctx, const TaskPtr& t) {
  base::CancelFn cancel;
  std::vector<std::shared_ptr<ProcHandle>> cmds;
  std::vector<ProcessState> recorded;
  std::string log_dir;
  uint64_t timer = 0;
  bool nothing_to_stop = false;
  {
    std::unique_lock lock(mu_);
    TaskState& s = t->state;
    cancel = t->cancel;
    cmds = t->cmds;
    recorded = s.Processes;
    log_dir = s.LogDir;
    timer = std::exchange(t->keepAliveTimer, 0);
    s.KeepAliveUntil.reset();
    s.KeepAliveForever = false;
    nothing_to_stop = !s.Running && !cancel && cmds.empty() && recorded.empty();
    if (!nothing_to_stop) {
      s.Running = false;
      s.Status = s.LastError.empty() ? kStatusStopped : kStatusError;
      s.StoppedAt = SystemClock::now();
      t->cancel = nullptr;
      t->cmds.clear();
      t->runEnvs.reset();
    }
  }
  timers_.Cancel(timer);
  if (nothing_to_stop) return;
  changes_.Publish();

  // Our own children die at once: cancelling their context kills their groups with SIGKILL.
  // The SIGTERM and grace period are for processes no longer bound to a context (adopted).
  if (cancel) cancel();
  std::map<pid_t, StopTarget> targets;
  for (const auto& h : cmds) {
    if (!h->exitedNormally.load()) targets[h->pid] = StopTarget{h->pid, std::nullopt};
  }
  for (const auto& p : recorded) {
    if (p.PID > 0 && isLikelyManagedProcess(p.PID, p.Cmd))
      targets[p.PID] = StopTarget{p.PID, p.Cmd};
  }
  std::vector<StopTarget> list;
  for (auto& [pid, target] : targets) list.push_back(std::move(target));
  terminateProcessGroups(ctx, list);
  if (!log_dir.empty()) writeStateFile(log_dir, copyState(*t));
}

void Manager::completeTask(const TaskPtr& t) {
  base::CancelFn cancel;
  TaskState copy;
  {
    std::unique_lock lock(mu_);
    if (!t->state.Running) return;
    t->state.Running = false;
    t->state.Status = kStatusDone;
    t->state.StoppedAt = SystemClock::now();
    cancel = std::exchange(t->cancel, nullptr);
    t->cmds.clear();
    t->runEnvs.reset();
    copy = t->state;
  }
  changes_.Publish();
  if (cancel) cancel();
  writeStateFile(copy.LogDir, copy);
}

base::Error Manager::failTaskImmediate(const TaskPtr& t, const base::Error& err) {
  TaskState s = copyState(*t);
  appendRunnerLog(s.LogDir, "=== run " + s.RunID + " fail: " + err.Message() + " ===");
  {
    std::unique_lock lock(mu_);
    t->state.LastError = err.Message();
    t->state.Status = kStatusError;
    t->state.KeepAliveUntil.reset();
    t->state.KeepAliveForever = false;
  }
  stopTask(base::Context::Background(), t);
  TaskState copy = copyState(*t);
  writeStateFile(copy.LogDir, copy);
  return err;
}

void Manager::failTaskRuntime(const TaskPtr& t, const base::Error& err,
                              std::chrono::nanoseconds keepAliveFor, bool keepAliveForever) {
  std::string log_dir, run_id, key;
  bool has_processes;
  {
    std::shared_lock lock(mu_);
    log_dir = t->state.LogDir;
    run_id = t->state.RunID;
    key = t->key;
    has_processes = !t->cmds.empty() || !t->state.Processes.empty();
  }
  if (!has_processes || (!keepAliveForever && keepAliveFor.count() <= 0)) {
    (void)failTaskImmediate(t, err);
    return;
  }
  appendRunnerLog(log_dir, "=== run " + run_id + " fail: " + err.Message() + " ===");
  std::optional<SystemClock::time_point> until;
  if (!keepAliveForever) {
    until = SystemClock::now() + std::chrono::duration_cast<SystemClock::duration>(keepAliveFor);
  }
  uint64_t old_timer = 0;
  TaskState copy;
  {
    std::unique_lock lock(mu_);
    TaskState& s = t->state;
    s.LastError = err.Message();
    s.Status = kStatusError;
    s.Running = true;
    s.StoppedAt.reset();
    s.KeepAliveUntil = until;
    s.KeepAliveForever = keepAliveForever;
    old_timer = std::exchange(t->keepAliveTimer, 0);
    if (until) {
      // The expiry may stop the task for up to the grace period: it runs on a worker thread so
      // that other timers stay on time.
      t->keepAliveTimer = timers_.Schedule(*until, [this, key, run_id] {
        threads_.Spawn([this, key, run_id] { keepAliveExpired(key, run_id); });
      });
    }
    copy = s;
  }
  timers_.Cancel(old_timer);
  changes_.Publish();
  writeStateFile(copy.LogDir, copy);
}

void Manager::keepAliveExpired(const std::string& key, const std::string& runID) {
  TaskPtr t = find(key);
  if (!t) return;
  auto ops = lockOps(*t, false);
  {
    std::shared_lock lock(mu_);
    const TaskState& s = t->state;
    if (t->removed || s.RunID != runID || !s.KeepAliveUntil) return;
    if (SystemClock::now() < *s.KeepAliveUntil) return;
  }
  stopTask(base::Context::Background(), t);
}

void Manager::monitorTaskProcesses(TaskPtr t, uint64_t gen, std::string logDir, std::string runID,
                                   base::Context taskCtx, std::shared_ptr<ExitQueue> queue,
                                   size_t n, std::chrono::nanoseconds keepAliveFor,
                                   bool keepAliveForever) {
  base::Error first;
  for (size_t i = 0; i < n; ++i) {
    auto report = queue->Take();
    if (!report || taskCtx.Done()) return;
    if (!report->err.empty()) {
      appendRunnerLog(logDir, "[process] " + report->name + " exited: " + report->err);
      if (first.Empty()) {
        first = base::Error::Wrap(base::Error::New(report->err),
                                  "process " + base::Quote(report->name) + " exited");
      }
    } else {
      appendRunnerLog(logDir, "[process] " + report->name + " exited ok");
    }
  }
  auto ops = lockOps(*t, false);
  if (taskCtx.Done() || !isCurrentRun(*t, gen)) return;
  if (!first.Empty()) {
    failTaskRuntime(t, first, keepAliveFor, keepAliveForever);
    return;
  }
  appendRunnerLog(logDir, "=== run " + runID + " done ===");
  completeTask(t);
}

base::Status Manager::startTask(const base::Context& ctx, const TaskPtr& t, bool forceRestart) {
  bool running, needs_cleanup;
  {
    std::shared_lock lock(mu_);
    running = t->state.Running;
    needs_cleanup = !running && (t->cancel || !t->cmds.empty() || !t->state.Processes.empty());
  }
  if (running) {
    if (!forceRestart) return base::Ok();
    stopTask(ctx, t);
  }
  if (needs_cleanup) stopTask(ctx, t);

  auto loaded = loadTaskConfigFromDisk(*t);
  if (!loaded) return base::Fail(loaded.error());
  const taskconfig::Task& def = loaded->first.task;
  const std::vector<std::string>& env_slice = loaded->second;
  bool keep_forever = def.Failure.KeepAliveForever;
  auto keep_for = std::max(def.Failure.KeepAliveFor.value_or(std::chrono::nanoseconds(0)),
                           std::chrono::nanoseconds(0));

  std::string runner = RunnerName();
  if (!runnerAllowed(runner, def.Runners)) {
    auto err = base::Error::New("task not allowed on runner " + base::Quote(runner) +
                                " (allowed runners: " + base::Join(def.Runners, ", ") + ")");
    std::unique_lock lock(mu_);
    t->state.Running = false;
    t->state.Status = kStatusError;
    t->state.StoppedAt = SystemClock::now();
    t->state.LastError = err.Message();
    lock.unlock();
    changes_.Publish();
    return base::Fail(err);
  }

  auto started_at = SystemClock::now();
  std::string run_id = NewRunID(started_at);
  std::string base_log_dir = path::Join(def.Logs.RootDir, def.Name);
  std::string log_dir = path::Join(base_log_dir, run_id);
  VANTOR_TRY(fs::MkdirAll(log_dir, 0755));
  prepareRunLogs(log_dir);
  markLatestRun(base_log_dir, run_id);

  auto [task_ctx, cancel] = base::Context::WithCancel(ctx);
  auto queue = std::make_shared<ExitQueue>();
  task_ctx.OnCancel([queue] { queue->Close(); });
  auto env_snapshot = std::make_shared<const InjectedEnvsSnapshot>(
      snapshotInjectedEnvs(run_id, env_slice, def.Processes));

  uint64_t gen = 0, old_timer = 0;
  bool preempted = false;
  {
    std::unique_lock lock(mu_);
    old_timer = std::exchange(t->keepAliveTimer, 0);
    gen = ++lastGen_;
    t->runGen = gen;
    t->cancel = cancel;
    t->cmds.clear();
    TaskState& s = t->state;
    s.Running = true;
    s.Status = kStatusRunning;
    s.RunID = run_id;
    s.StartedAt = started_at;
    s.StoppedAt.reset();
    s.LastError.clear();
    s.KeepAliveUntil.reset();
    s.KeepAliveForever = false;
    s.Processes.clear();
    s.LogDir = log_dir;
    t->cfgPath = def.SourcePath;
    t->logsRootDir = def.Logs.RootDir;
    applyDefinitionFields(s, def);
    ++pathsGen_;
    t->runEnvs = env_snapshot;
    // A stop or restart already waiting for this task supersedes the run before it begins.
    preempted = t->waitingOps > 0 || t->removed || closing_;
  }
  timers_.Cancel(old_timer);
  changes_.Publish();
  if (preempted) cancel();
  // The start rewrites state.json at each step; a step that changed nothing writes nothing.
  std::string written;
  auto write_state = [&] {
    std::string text = EncodeTaskState(copyState(*t));
    if (text == written) return;
    (void)fs::WriteFileAtomic(path::Join(log_dir, "state.json"), text, 0666);
    written = std::move(text);
  };
  write_state();

  for (const auto& cmd : def.Cleanup.Cmds) {
    if (base::TrimSpace(cmd).empty()) continue;
    (void)runShell(task_ctx, def.Workspace.Workdir, env_slice, log_dir, "cleanup", cmd);
  }
  appendRunnerLog(log_dir, "=== run " + run_id + " start ===");
  write_state();

  std::vector<std::string> daemon_env = base::Environ();
  std::vector<std::string> pwd;
  if (auto abs = path::Abs(def.Workspace.Workdir.empty() ? "." : def.Workspace.Workdir)) {
    pwd.push_back("PWD=" + *abs);
  }
  // Past this point a failure after the run's context ended belongs to whoever ended it.
  auto superseded = [&] { return task_ctx.Done(); };
  for (const auto& proc : def.Processes) {
    if (superseded()) return base::Ok();
    std::string out_name = proc.Name + ".stdout.log";
    std::string err_name = proc.Name + ".stderr.log";
    rotateFile(log_dir, out_name, proc.Name + ".stdout.prev.log");
    rotateFile(log_dir, err_name, proc.Name + ".stderr.prev.log");
    std::string out_path = path::Join(log_dir, out_name);
    std::string err_path = path::Join(log_dir, err_name);
    auto out = base::OpenFile(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!out) return superseded() ? base::Ok() : base::Fail(failTaskImmediate(t, out.error()));
    auto err = base::OpenFile(err_path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!err) return superseded() ? base::Ok() : base::Fail(failTaskImmediate(t, err.error()));

    std::vector<std::string> own;
    for (const auto& [k, v] : proc.Env) own.push_back(k + "=" + v);
    base::Spawn spawn;
    spawn.argv = {"bash", "-lc", proc.Cmd};
    spawn.dir = def.Workspace.Workdir;
    spawn.env = mergeEnv({&daemon_env, &pwd, &env_slice, &own});
    spawn.out = std::move(*out);
    spawn.err = std::move(*err);
    auto child = base::Start(std::move(spawn));  // the log files are the child's alone now
    if (!child) {
      return superseded() ? base::Ok() : base::Fail(failTaskImmediate(t, child.error()));
    }
    auto h = std::make_shared<ProcHandle>();
    h->name = proc.Name;
    h->pid = child->Pid();
    h->child = std::move(*child);
    {
      std::unique_lock lock(mu_);
      t->cmds.push_back(h);
    }
    appendRunnerLog(log_dir, "[process] " + proc.Name + " pid=" + std::to_string(h->pid));
    {
      std::unique_lock lock(mu_);
      t->state.Processes.push_back(ProcessState{proc.Name, proc.Cmd, proc.Ports, h->pid,
                                                SystemClock::now(), out_path, err_path});
    }
    changes_.Publish();
    threads_.Spawn([h, queue, task_ctx] {
      auto exit = h->child.Wait(task_ctx);
      std::string msg;
      if (!exit) {
        msg = exit.error().Message();
      } else {
        h->exitedNormally.store(exit->exited);
        if (!exit->Success()) msg = exit->String();
      }
      queue->Put({h->name, msg});
    });
  }
  // The record of a running task lists its processes, so a later daemon can take them over.
  write_state();

  for (const auto& proc : def.Processes) {
    auto limit =
        proc.StartupTimeoutSeconds < 1 ? kDefaultPortWait : seconds(proc.StartupTimeoutSeconds);
    for (int port : proc.Ports) {
      auto [port_ctx, port_cancel] = base::Context::WithTimeout(task_ctx, limit);
      auto st =
          waitPort(port_ctx, kPortHost, port, std::chrono::duration_cast<milliseconds>(limit));
      port_cancel();
      if (superseded()) return base::Ok();
      if (!st) {
        appendRunnerLog(log_dir, "[ports] port " + std::to_string(port) +
                                     " not ready: " + st.error().Message());
        failTaskRuntime(
            t, base::Error::Wrap(st.error(), "port " + std::to_string(port) + " not ready"),
            keep_for, keep_forever);
        return base::Ok();
      }
      appendRunnerLog(log_dir, "[ports] port " + std::to_string(port) + " ready");
    }
  }

  for (const auto& probe : def.Health.HTTP) {
    auto limit = probe.TimeoutSeconds < 1 ? kDefaultProbeRequest : seconds(probe.TimeoutSeconds);
    auto [probe_ctx, probe_cancel] = base::Context::WithTimeout(task_ctx, kProbeOverall);
    auto st = httpProbe(probe_ctx, probe.URL, std::chrono::duration_cast<milliseconds>(limit));
    probe_cancel();
    if (superseded()) return base::Ok();
    if (!st) {
      appendRunnerLog(log_dir, "[probe] " + probe.Name + " failed: " + st.error().Message());
      failTaskRuntime(t,
                      base::Error::Wrap(st.error(), "probe " + base::Quote(probe.Name) + " failed"),
                      keep_for, keep_forever);
      return base::Ok();
    }
    appendRunnerLog(log_dir, "[probe] " + probe.Name + " ok: " + probe.URL);
  }

  for (const auto& cmd : def.Run.Cmds) {
    if (base::TrimSpace(cmd).empty()) continue;
    auto res = runShell(task_ctx, def.Workspace.Workdir, env_slice, log_dir, "run", cmd);
    if (superseded()) return base::Ok();
    if (!res.err.Empty()) {
      failTaskRuntime(t, res.err, keep_for, keep_forever);
      return base::Ok();
    }
  }

  if (def.Processes.empty()) {
    appendRunnerLog(log_dir, "=== run " + run_id + " done (no processes) ===");
    completeTask(t);
    return base::Ok();
  }
  write_state();
  threads_.Spawn([this, t, gen, log_dir, run_id, task_ctx, queue, n = def.Processes.size(),
                  keep_for, keep_forever] {
    monitorTaskProcesses(t, gen, log_dir, run_id, task_ctx, queue, n, keep_for, keep_forever);
  });
  return base::Ok();
}

}  // namespace vantor::runner
