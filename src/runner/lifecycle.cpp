// The run lifecycle: start (prepare, spawn, readiness, watch), completion, failures, keep-alive
// windows and stop.
#include <algorithm>
#include <map>
#include <set>

#include "base/fs.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "envfile/reference.h"
#include "runner/login_env.h"
#include "runner/managed_task.h"
#include "runner/manager.h"
#include "runner/probes.h"
#include "runner/proc_scan.h"
#include "runner/process_groups.h"
#include "runner/retention.h"
#include "runner/run_dir.h"
#include "runner/shell.h"
#include "taskconfig/login_files.h"

namespace vantor::runner {

namespace path = base::path;
using std::chrono::milliseconds;
using std::chrono::seconds;
using SystemClock = std::chrono::system_clock;

namespace {

constexpr seconds kDefaultPortWait{30};
constexpr seconds kProbeOverall{30};
constexpr seconds kDefaultProbeRequest{2};
constexpr const char* kPortHost = "127.0.0.1";

std::string describeHolder(int port, pid_t holder) {
  std::string out = "port " + std::to_string(port) + " already in use";
  if (holder <= 0) return out;
  out += " by pid " + std::to_string(holder);
  std::string cmd = processCommandLine(holder);
  if (!cmd.empty()) out += " (" + cmd + ")";
  return out;
}

// The process holding a listening socket on port, among all we can see; 0 when unknown.
pid_t portHolder(const std::vector<uint64_t>& inodes) {
  for (const auto& st : listProcesses()) {
    if (holdsSocket(st.pid, inodes)) return st.pid;
  }
  return 0;
}

// A port that already accepts connections before the run starts is someone else's.
base::Status checkPortFree(int port) {
  auto st = waitPort(base::Context::Background(), kPortHost, port, milliseconds(0));
  if (!st) return base::Ok();
  auto inodes = listeningInodes(port);
  return base::Fail(describeHolder(port, inodes ? portHolder(*inodes) : 0));
}

}  // namespace

// Everything one start carries from step to step.
struct Manager::RunSetup {
  taskconfig::Task def;
  std::vector<std::string> env;  // the run's environment list, marker included
  // The list the cleanup and run commands get: env, and their BASH_ENV when there is one.
  std::vector<std::string> commandEnv;
  // Per declared process, its BASH_ENV entry; empty for none.
  std::vector<std::string> processBashEnv;
  bool loginNote = false;  // some values are set again after the login files
  RunRef ref;
  RunDir dir;
  std::string marker;
  base::CancelFn cancel;
  std::shared_ptr<RunWatch> watch;
  std::chrono::nanoseconds keepFor{0};
  bool keepForever = false;
  std::vector<pid_t> groups;  // leaders of the groups spawned so far
  std::string written;        // the last state.json text written by the start
  // Where its logs may be written: the project and the directories the user trusts; empty for
  // a task without a project root.
  std::vector<std::string> allowed;
};

struct Manager::StopJob {
  base::CancelFn cancel;
  StopPlan plan;
  RunDir dir;
  // The run had already been judged (done, or failed): its record keeps that outcome.
  bool runEnded = false;
  // For a restart: the old run's record as it ends ("stopped"), while the task itself reads
  // "stopping" and then "starting".
  std::optional<TaskState> record;
};

std::unique_lock<std::mutex> Manager::lockOps(ManagedTask& t, bool preempt) {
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

bool Manager::isCurrentRun(const ManagedTask& t, const RunRef& run) const {
  if (run.Ended()) return false;
  std::shared_lock lock(mu_);
  // A stopped run keeps its generation until the next one is set up, but not its cancel.
  return !t.removed && t.run.gen == run.gen && t.cancel != nullptr;
}

std::optional<TaskState> Manager::transition(const TaskPtr& t, const Mark& mark, Persist persist) {
  TaskState copy;
  {
    std::unique_lock lock(mu_);
    if (!mark(*t)) return std::nullopt;
    copy = t->state;
    changes_.Record(t->key, ChangeKind::kChanged);
  }
  changes_.Deliver();
  if (persist == Persist::kYes) (void)persistState(t, copy);
  return copy;
}

std::optional<TaskState> Manager::markRequested(const std::string& name,
                                                const std::function<void(TaskState&)>& mark) {
  TaskPtr t = find(name);
  if (!t) return std::nullopt;
  return transition(t, [&](ManagedTask& m) {
    if (m.removed) return false;
    mark(m.state);
    return true;
  });
}

base::Status Manager::persistState(const TaskPtr& t, const TaskState& s) {
  if (s.LogDir.empty()) return base::Ok();
  auto st = RunDir(s.LogDir).WriteState(s);
  bool report = false;
  transition(t, [&](ManagedTask& m) {
    bool changed = false;
    if (st) {
      // The state is recorded again: a write failure no longer stands as the last error.
      if (!m.stateWriteError.empty() && m.state.LastError == m.stateWriteError) {
        m.state.LastError.clear();
        changed = true;
      }
      m.stateWriteError.clear();
    } else {
      std::string msg = "state not recorded: " + st.error().Message();
      report = msg != m.stateWriteError;
      if (m.state.LastError.empty() || m.state.LastError == m.stateWriteError) {
        changed = m.state.LastError != msg;
        m.state.LastError = msg;
      }
      m.stateWriteError = msg;
    }
    return changed;
  });
  if (report) base::Diag("state.json:", st.error().Message());
  return st;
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
  stopTask(ctx, t, StopFor::kRestart);
  auto st = startTask(ctx, t);
  // The task read "starting": a start that could not begin says why in the state too.
  if (!st) failTaskStartup(t, st.error());
  return st;
}

base::Status Manager::RestartAsync(const std::string& name) {
  auto marked = RequestRestart(name);
  if (!marked) return base::Fail(marked.error());
  return base::Ok();
}

base::Result<TaskState> Manager::RequestRestart(const std::string& name) {
  TaskPtr t = find(name);
  if (!t) return base::Fail("task not found");
  auto marked = markRequested(name, [](TaskState& s) { s.MarkStarting(SystemClock::now()); });
  if (!marked) return base::Fail("task not found");
  threads_.Spawn([this, t] {
    auto ops = lockOps(*t, true);
    (void)restartLocked(base::Context::Background(), t);
  });
  return std::move(*marked);
}

base::Status Manager::Stop(const base::Context& ctx, const std::string& name) {
  TaskPtr t = find(name);
  if (!t) return base::Fail("task not found");
  auto ops = lockOps(*t, true);
  stopTask(ctx, t);
  return base::Ok();
}

base::Status Manager::StopAsync(const std::string& name) {
  auto marked = RequestStop(name);
  if (!marked) return base::Fail(marked.error());
  return base::Ok();
}

base::Result<TaskState> Manager::RequestStop(const std::string& name) {
  TaskPtr t = find(name);
  if (!t) return base::Fail("task not found");
  auto marked = markRequested(name, [](TaskState& s) { s.MarkStopping(); });
  if (!marked) return base::Fail("task not found");
  threads_.Spawn([this, t] {
    auto ops = lockOps(*t, true);
    stopTask(base::Context::Background(), t);
  });
  return std::move(*marked);
}

void Manager::StopAll(const base::Context& ctx) {
  // Every task's operations are held (always in key order, the only place that holds more than
  // one) so that all runs are signalled together and share one grace period: a shutdown takes
  // the longest grace, not their sum.
  std::vector<std::pair<TaskPtr, std::unique_lock<std::mutex>>> held;
  for (const auto& key : TaskNames()) {
    TaskPtr t = find(key);
    if (!t) continue;
    auto ops = lockOps(*t, true);
    held.emplace_back(t, std::move(ops));
  }
  std::vector<std::pair<TaskPtr, StopJob>> jobs;
  for (auto& [t, ops] : held) {
    if (auto job = beginStop(t)) jobs.emplace_back(t, std::move(*job));
  }
  std::vector<StopPlan> plans;
  for (auto& [t, job] : jobs) {
    if (job.cancel) job.cancel();
    plans.push_back(job.plan);
  }
  terminateRuns(ctx, plans, &procs_);
  for (auto& [t, job] : jobs) finishStop(t, job);
}

void Manager::failTaskStartup(const TaskPtr& t, const base::Error& err) {
  auto copy = transition(t, [&](ManagedTask& m) {
    if (m.removed) return false;
    m.state.MarkFailed(err.Message(), SystemClock::now());
    return true;
  });
  if (!copy || copy->LogDir.empty()) return;
  RunDir(copy->LogDir).AppendLog("[startup-error] " + err.Message());
  (void)persistState(t, *copy);
}

std::optional<Manager::StopJob> Manager::beginStop(const TaskPtr& t, StopFor why) {
  StopJob job;
  std::vector<std::shared_ptr<ProcHandle>> cmds;
  std::vector<ProcessState> recorded;
  uint64_t timer = 0;
  auto stopped = transition(t, [&](ManagedTask& m) {
    TaskState& s = m.state;
    job.cancel = m.cancel;
    cmds = m.cmds;
    recorded = s.Processes;
    job.dir = RunDir(s.LogDir);
    job.runEnded = !job.cancel && cmds.empty();
    job.plan.grace = m.stopGrace;
    if (!s.RunID.empty()) job.plan.marker = runMarkerEntry(m.key, s.RunID);
    job.plan.since = m.pidMark;  // stays: a later run's processes are newer still
    timer = std::exchange(m.keepAliveTimer, 0);
    s.ClearKeepAlive();
    if (!s.Running && !job.cancel && cmds.empty() && recorded.empty()) return false;
    if (why == StopFor::kRestart) {
      // A restart never reads "stopped" on its way: only the old run's record does.
      job.record = s;
      job.record->MarkStopped(SystemClock::now());
      s.MarkStopping();
    } else {
      s.MarkStopped(SystemClock::now());
    }
    m.cancel = nullptr;
    m.cmds.clear();
    m.runEnvs.reset();
    return true;
  });
  timers_.Cancel(timer);
  if (!stopped) return std::nullopt;

  // Children of ours not yet reaped are certainly ours; recorded processes (adopted, or of a
  // run whose handles are gone) are checked again before any signal.
  std::map<pid_t, StopTarget> targets;
  for (const auto& h : cmds) {
    if (!h->exited.load()) targets[h->pid] = StopTarget{h->pid, std::nullopt};
  }
  for (const auto& p : recorded) {
    if (p.PID > 0 && !targets.count(p.PID)) {
      targets[p.PID] = StopTarget{p.PID, ProcessIdentity{p.Cmd, job.plan.marker, p.StartedAt}};
    }
  }
  for (auto& [pid, target] : targets) job.plan.groups.push_back(std::move(target));
  return job;
}

void Manager::finishStop(const TaskPtr& t, const StopJob& job) {
  if (!job.dir.Empty() && !job.runEnded) {
    (void)persistState(t, job.record ? *job.record : copyState(*t));
  }
}

void Manager::stopTask(const base::Context& ctx, const TaskPtr& t, StopFor why) {
  if (auto job = beginStop(t, why)) {
    // Cancelling ends a start still waiting for ports or commands; the processes themselves are
    // not bound to it and get SIGTERM first.
    if (job->cancel) job->cancel();
    terminateRuns(ctx, {job->plan}, &procs_);
    finishStop(t, *job);
  }
  if (why != StopFor::kRestart) return;
  // Whatever ran has ended: the task reads "starting" until the new run's outcome.
  transition(t, [](ManagedTask& m) {
    if (m.removed) return false;
    m.state.MarkStarting(SystemClock::now());
    return true;
  });
}

void Manager::completeTask(const TaskPtr& t) {
  base::CancelFn cancel;
  auto copy = transition(t, [&](ManagedTask& m) {
    if (!m.state.Running) return false;
    m.state.MarkDone(SystemClock::now());
    cancel = std::exchange(m.cancel, nullptr);
    m.cmds.clear();
    m.runEnvs.reset();
    return true;
  });
  if (!copy) return;
  if (cancel) cancel();
  (void)persistState(t, *copy);
}

base::Error Manager::failTaskImmediate(const TaskPtr& t, const base::Error& err) {
  TaskState s = copyState(*t);
  RunDir(s.LogDir).AppendLog("=== run " + s.RunID + " fail: " + err.Message() + " ===");
  transition(t, [&](ManagedTask& m) {
    m.state.MarkFailing(err.Message());
    return true;
  });
  stopTask(base::Context::Background(), t);
  (void)persistState(t, copyState(*t));
  return err;
}

void Manager::failTaskRuntime(const TaskPtr& t, const RunRef& run, const base::Error& err,
                              std::chrono::nanoseconds keepAliveFor, bool keepAliveForever) {
  RunDir dir;
  bool has_processes;
  {
    std::shared_lock lock(mu_);
    dir = RunDir(t->state.LogDir);
    has_processes = !t->cmds.empty() || !t->state.Processes.empty();
  }
  if (!has_processes || (!keepAliveForever && keepAliveFor.count() <= 0)) {
    (void)failTaskImmediate(t, err);
    return;
  }
  dir.AppendLog("=== run " + run.id + " fail: " + err.Message() + " ===");
  std::optional<SystemClock::time_point> until;
  if (!keepAliveForever) {
    until = SystemClock::now() + std::chrono::duration_cast<SystemClock::duration>(keepAliveFor);
  }
  uint64_t old_timer = 0;
  auto copy = transition(t, [&](ManagedTask& m) {
    m.state.MarkKeptAlive(err.Message(), until);
    old_timer = std::exchange(m.keepAliveTimer, 0);
    if (until) {
      // The expiry may stop the task for up to the grace period: it runs on a worker thread so
      // that other timers stay on time.
      m.keepAliveTimer = timers_.Schedule(*until, [this, key = m.key, run] {
        threads_.Spawn([this, key, run] { keepAliveExpired(key, run); });
      });
    }
    return true;
  });
  timers_.Cancel(old_timer);
  (void)persistState(t, *copy);
}

void Manager::keepAliveExpired(const std::string& key, const RunRef& run) {
  TaskPtr t = find(key);
  if (!t) return;
  auto ops = lockOps(*t, false);
  if (!isCurrentRun(*t, run)) return;
  {
    std::shared_lock lock(mu_);
    const TaskState& s = t->state;
    if (!s.KeepAliveUntil || SystemClock::now() < *s.KeepAliveUntil) return;
  }
  stopTask(base::Context::Background(), t);
}

void Manager::processExited(const TaskPtr& t, const RunRef& run,
                            const std::shared_ptr<RunWatch>& watch, base::Error err) {
  bool judge = false;
  {
    std::lock_guard lock(watch->mu);
    if (watch->remaining > 0) --watch->remaining;
    if (!err.Empty() && watch->first.Empty()) watch->first = std::move(err);
    judge = watch->remaining == 0 && watch->armed && !watch->judged;
    if (judge) watch->judged = true;
  }
  if (judge) judgeRun(t, run, watch);
}

void Manager::armRunWatch(const TaskPtr& t, const RunRef& run,
                          const std::shared_ptr<RunWatch>& watch) {
  bool judge = false;
  {
    std::lock_guard lock(watch->mu);
    watch->armed = true;
    judge = watch->remaining == 0 && !watch->judged;
    if (judge) watch->judged = true;
  }
  if (judge) judgeRun(t, run, watch);
}

void Manager::judgeRun(const TaskPtr& t, const RunRef& run,
                       const std::shared_ptr<RunWatch>& watch) {
  // Judging may stop the task (up to its grace period): never on the reaper's thread.
  threads_.Spawn([this, t, run, watch] {
    auto ops = lockOps(*t, false);
    if (!isCurrentRun(*t, run)) return;
    base::Error first;
    {
      std::lock_guard lock(watch->mu);
      first = watch->first;
    }
    if (!first.Empty()) {
      failTaskRuntime(t, run, first, watch->keepAliveFor, watch->keepAliveForever);
      return;
    }
    RunDir dir;
    {
      std::shared_lock lock(mu_);
      dir = RunDir(t->state.LogDir);
    }
    dir.AppendLog("=== run " + run.id + " done ===");
    completeTask(t);
  });
}

base::Status Manager::checkRunnerAllowed(const TaskPtr& t, const taskconfig::Task& def) {
  std::string runner = RunnerName();
  if (runnerAllowed(runner, def.Runners)) return base::Ok();
  auto err = base::Error::New("task not allowed on runner " + base::Quote(runner) +
                              " (allowed runners: " + base::Join(def.Runners, ", ") + ")");
  transition(t, [&](ManagedTask& m) {
    m.state.MarkFailed(err.Message(), SystemClock::now());
    return true;
  });
  return base::Fail(err);
}

base::Status Manager::createRunDir(RunSetup& run) {
  // Checked again here, where the path is built: the task file was read earlier, and links in
  // the checkout may have changed since.
  VANTOR_TRY(base::path::CheckPlainName("task name", run.def.Name));
  const std::string& root = run.def.Logs.RootDir;
  if (root.empty()) return base::Fail("logs root missing");
  auto inside = [&](const std::string& p) {
    return run.allowed.empty() || base::fs::ResolvesInside(p, run.allowed);
  };
  if (!inside(root)) return base::Fail("logs root outside the project: " + root);
  TaskLogDir task_dir(root, run.def.Name);
  if (!inside(task_dir.Path())) {
    return base::Fail("logs root outside the project: " + task_dir.Path());
  }
  run.dir = task_dir.Run(run.ref.id);
  const bool new_root = !base::fs::Lstat(root);
  VANTOR_TRY(run.dir.Create());
  if (!inside(run.dir.Path())) {
    return base::Fail("run directory outside the project: " + run.dir.Path());
  }
  // Logs the daemon starts inside a project stay out of its git status.
  if (new_root && !run.allowed.empty() && base::fs::ResolvesInside(root, {run.allowed[0]})) {
    (void)base::fs::WriteFile(base::path::Join(root, ".gitignore"), "*\n");
  }
  task_dir.MarkLatest(run.ref.id);
  RetentionPolicy policy;
  {
    std::shared_lock lock(mu_);
    policy = retention_;
  }
  // Earlier runs beyond the retention go, off the start's path.
  threads_.Spawn([task_dir, policy, keep = run.ref.id] {
    (void)pruneRunDirs(task_dir.Path(), policy, {keep});
  });
  return base::Ok();
}

bool Manager::recordRunStart(const TaskPtr& t, RunSetup& run, SystemClock::time_point started_at) {
  const taskconfig::Task& def = run.def;
  InjectedEnvsSnapshot snapshot = snapshotInjectedEnvs(run.ref.id, run.env, def.Processes);
  if (run.loginNote) snapshot.LoginNote = taskconfig::kLoginFilesViewNote;
  auto env_snapshot = std::make_shared<const InjectedEnvsSnapshot>(std::move(snapshot));
  uint64_t old_timer = 0;
  bool preempted = false;
  transition(t, [&](ManagedTask& m) {
    old_timer = std::exchange(m.keepAliveTimer, 0);
    run.ref.gen = ++lastGen_;
    m.run = run.ref;
    m.cancel = run.cancel;
    m.cmds.clear();
    m.keepAliveFor = run.keepFor;
    m.keepAliveForever = run.keepForever;
    m.stopGrace = stopGraceOf(def);
    m.state.MarkRunning(run.ref.id, run.dir.Path(), started_at);
    m.cfgPath = def.SourcePath;
    m.logsRootDir = def.Logs.RootDir;
    applyDefinitionFields(m.state, def);
    ++pathsGen_;
    m.runEnvs = env_snapshot;
    // A stop or restart already waiting for this task supersedes the run before it begins.
    preempted = m.waitingOps > 0 || m.removed || closing_;
    return true;
  });
  timers_.Cancel(old_timer);
  return preempted;
}

base::Result<Manager::RunSetup> Manager::prepareRun(const base::Context& ctx, const TaskPtr& t) {
  auto loaded = loadTaskConfigFromDisk(*t);
  if (!loaded) return base::Fail(loaded.error());
  RunSetup run;
  run.def = std::move(loaded->first.task);
  run.env = std::move(loaded->second);
  run.allowed = taskconfig::AllowedDirs(loaded->first.defaults);
  run.keepForever = run.def.Failure.KeepAliveForever;
  run.keepFor = std::max(run.def.Failure.KeepAliveFor.value_or(std::chrono::nanoseconds(0)),
                         std::chrono::nanoseconds(0));
  VANTOR_TRY(checkRunnerAllowed(t, run.def));

  auto started_at = SystemClock::now();
  run.ref.id = NewRunID(started_at);
  VANTOR_TRY(createRunDir(run));
  {
    std::shared_lock lock(mu_);
    run.marker = runMarkerEntry(t->key, run.ref.id);
  }
  run.env.push_back(run.marker);
  if (auto st = prepareLoginEnv(*t, loaded->first.defaults, run); !st) {
    return base::Fail(base::Error::Wrap(st.error(), "login env"));
  }
  auto [run_ctx, cancel] = base::Context::WithCancel(ctx);
  run.ref.ctx = run_ctx;
  run.cancel = cancel;
  run.watch = std::make_shared<RunWatch>();
  run.watch->keepAliveFor = run.keepFor;
  run.watch->keepAliveForever = run.keepForever;
  if (recordRunStart(t, run, started_at)) cancel();
  // A run we cannot record is a run a later daemon cannot take over: it does not start.
  TaskState first = copyState(*t);
  if (auto st = persistState(t, first); !st) {
    return base::Fail(failTaskImmediate(t, st.error()));
  }
  run.written = EncodeTaskState(first);
  return run;
}

base::Status Manager::prepareLoginEnv(const ManagedTask& t, const taskconfig::Defaults& d,
                                      RunSetup& run) const {
  run.commandEnv = run.env;
  run.processBashEnv.assign(run.def.Processes.size(), std::string());
  if (!HasLoginVars(d, run.def.Processes)) return base::Ok();
  run.loginNote = true;

  // The definition once more with its self-references marked, trusted only when it loaded the
  // same files and processes (a marked value may steer a selector elsewhere).
  std::string nonce;
  std::optional<LoadedDefinition> marked;
  {
    std::string cfg_path;
    taskconfig::Defaults defaults;
    {
      std::shared_lock lock(mu_);
      cfg_path = t.cfgPath;
      defaults = t.defaults;
    }
    envfile::SelfReferenceMarks marks;
    nonce = marks.Nonce();
    if (auto m = loader_(cfg_path, defaults)) marked = std::move(*m);
  }
  auto same_processes = [&] {
    const auto& a = marked->task.Processes;
    const auto& b = run.def.Processes;
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](auto& x, auto& y) { return x.Name == y.Name; });
  };
  if (marked && (marked->defaults.EnvFilePaths != d.EnvFilePaths || !same_processes())) {
    marked.reset();
  }

  std::set<std::string> layered;
  EnvMap marked_base;
  for (const auto& [k, v] : d.EnvFiles) layered.insert(k);
  for (const auto& [k, v] : d.EnvOverrides) layered.insert(k);
  if (marked) {
    marked_base = marked->defaults.EnvFiles;
    for (const auto& [k, v] : marked->defaults.EnvOverrides) marked_base[k] = v;
  }
  // One file for each environment: its values, then BASH_ENV as the command would have had it.
  auto write = [&](const std::string& name, const std::vector<std::string>& env,
                   const std::set<std::string>& names,
                   const EnvMap& marked_values) -> base::Result<std::string> {
    auto vars = LoginVars(env, names, marked_values, nonce);
    if (vars.empty()) return std::string();
    std::optional<std::string> user_bash_env;
    for (const auto& entry : env) {
      if (entry.starts_with("BASH_ENV=")) user_bash_env = entry.substr(9);
    }
    VANTOR_TRY(run.dir.WritePrivate(name, LoginEnvScript(vars, user_bash_env)));
    auto abs = path::Abs(run.dir.File(name));
    return BashEnvEntry(abs ? *abs : run.dir.File(name));
  };
  std::vector<std::string> base_env = commandEnv(run.def.Workspace.Workdir, run.env);
  auto base_entry = write(RunDir::LoginEnvName(), base_env, layered, marked_base);
  if (!base_entry) return base::Fail(base_entry.error());
  if (!base_entry->empty()) run.commandEnv.push_back(*base_entry);

  std::vector<std::string> marker{run.marker};
  for (size_t i = 0; i < run.def.Processes.size(); ++i) {
    const auto& proc = run.def.Processes[i];
    if (proc.Env.empty()) {
      run.processBashEnv[i] = *base_entry;
      continue;
    }
    std::vector<std::string> own;
    std::set<std::string> names = layered;
    EnvMap marked_own = marked_base;
    for (const auto& [k, v] : proc.Env) {
      own.push_back(k + "=" + v);
      names.insert(k);
      // Its own value replaces the layers' one: marked, or else taken as it is.
      marked_own.erase(k);
      if (!marked) continue;
      const auto& marked_env = marked->task.Processes[i].Env;
      if (auto m = marked_env.find(k); m != marked_env.end()) marked_own[k] = m->second;
    }
    auto entry =
        write(RunDir::LoginEnvName(i + 1), mergeEnv({&base_env, &own, &marker}), names, marked_own);
    if (!entry) return base::Fail(entry.error());
    run.processBashEnv[i] = *entry;
  }
  return base::Ok();
}

base::Status Manager::spawnProcess(const TaskPtr& t, RunSetup& run, const taskconfig::Process& proc,
                                   const std::vector<std::string>& daemon_env,
                                   const std::string& bash_env) {
  auto logs = run.dir.OpenProcessLogs(proc.Name);
  if (!logs) return base::Fail(logs.error());
  std::vector<std::string> own;
  for (const auto& [k, v] : proc.Env) own.push_back(k + "=" + v);
  std::vector<std::string> marker{run.marker};
  if (!bash_env.empty()) marker.push_back(bash_env);
  base::Spawn spawn;
  spawn.argv = {"bash", "-lc", proc.Cmd};
  spawn.dir = run.def.Workspace.Workdir;
  // The marker (and BASH_ENV) come last: no env file or process setting can take them away.
  spawn.env = mergeEnv({&daemon_env, &run.env, &own, &marker});
  spawn.out = std::move(logs->first);
  spawn.err = std::move(logs->second);
  spawn.nofile = taskNoFile_;
  auto child = base::Start(std::move(spawn));  // the log files are the child's alone now
  if (!child) return base::Fail(child.error());
  auto h = std::make_shared<ProcHandle>();
  h->name = proc.Name;
  h->pid = child->Pid();
  {
    std::lock_guard lock(run.watch->mu);
    ++run.watch->remaining;
  }
  auto watched = reaper_.Watch(
      std::move(*child), [this, t, h, ref = run.ref, watch = run.watch, dir = run.dir](
                             const auto& exit) { processReaped(t, ref, watch, dir, *h, exit); });
  if (!watched) return base::Fail(watched.error());
  run.groups.push_back(h->pid);
  {
    std::unique_lock lock(mu_);
    t->cmds.push_back(h);
  }
  run.dir.AppendLog("[process] " + proc.Name + " pid=" + std::to_string(h->pid));
  transition(t, [&](ManagedTask& m) {
    m.state.Processes.push_back(ProcessState{proc.Name, proc.Cmd, proc.Ports, h->pid,
                                             SystemClock::now(),
                                             run.dir.File(RunDir::StdoutLogName(proc.Name)),
                                             run.dir.File(RunDir::StderrLogName(proc.Name))});
    return true;
  });
  return base::Ok();
}

void Manager::processReaped(const TaskPtr& t, const RunRef& run,
                            const std::shared_ptr<RunWatch>& watch, const RunDir& dir,
                            ProcHandle& h, const base::Result<base::ExitInfo>& exit) {
  h.exitedNormally.store(exit && exit->exited);
  h.exited.store(true);
  // A stopped or replaced run is nobody's to judge.
  if (run.Ended()) return;
  std::string msg = !exit ? exit.error().Message() : exit->Success() ? "" : exit->String();
  base::Error err;
  if (msg.empty()) {
    dir.AppendLog("[process] " + h.name + " exited ok");
  } else {
    dir.AppendLog("[process] " + h.name + " exited: " + msg);
    err = base::Error::Wrap(base::Error::New(msg), "process " + base::Quote(h.name) + " exited");
  }
  processExited(t, run, watch, std::move(err));
}

base::Status Manager::spawnProcesses(const TaskPtr& t, RunSetup& run) {
  const taskconfig::Task& def = run.def;
  auto fail = [&](const base::Error& err) {
    return run.ref.Ended() ? base::Ok() : base::Fail(failTaskImmediate(t, err));
  };
  for (const auto& proc : def.Processes) {
    for (int port : proc.Ports) {
      if (auto st = checkPortFree(port); !st) return fail(st.error());
    }
  }
  {
    auto mark = procs_.Mark();
    std::unique_lock lock(mu_);
    t->pidMark = mark;
  }
  // Every process gets the daemon's environment and PWD under the run's own.
  std::vector<std::string> daemon_env = base::Environ();
  if (auto abs = path::Abs(def.Workspace.Workdir.empty() ? "." : def.Workspace.Workdir)) {
    daemon_env.push_back("PWD=" + *abs);
  }
  for (size_t i = 0; i < def.Processes.size(); ++i) {
    if (run.ref.Ended()) return base::Ok();
    auto st = spawnProcess(t, run, def.Processes[i], daemon_env, run.processBashEnv[i]);
    if (!st) return fail(st.error());
  }
  return base::Ok();
}

bool Manager::awaitPorts(const TaskPtr& t, RunSetup& run) {
  for (const auto& proc : run.def.Processes) {
    auto limit =
        proc.StartupTimeoutSeconds < 1 ? kDefaultPortWait : seconds(proc.StartupTimeoutSeconds);
    for (int port : proc.Ports) {
      // Ready means our own listener: a stranger that took the port meanwhile is not.
      auto ours = [&]() -> base::Status {
        auto inodes = listeningInodes(port);
        if (!inodes || inodes->empty()) return base::Ok();  // /proc cannot tell
        for (pid_t pid : runProcesses(run.groups, run.marker, &procs_)) {
          if (holdsSocket(pid, *inodes)) return base::Ok();
        }
        return base::Fail(describeHolder(port, portHolder(*inodes)));
      };
      auto [port_ctx, port_cancel] = base::Context::WithTimeout(run.ref.ctx, limit);
      auto st = waitPort(port_ctx, kPortHost, port, std::chrono::duration_cast<milliseconds>(limit),
                         ours);
      port_cancel();
      if (run.ref.Ended()) return false;
      std::string what = "port " + std::to_string(port);
      if (!st) {
        run.dir.AppendLog("[ports] " + what + " not ready: " + st.error().Message());
        failTaskRuntime(t, run.ref, base::Error::Wrap(st.error(), what + " not ready"), run.keepFor,
                        run.keepForever);
        return false;
      }
      run.dir.AppendLog("[ports] " + what + " ready");
    }
  }
  return true;
}

bool Manager::awaitProbes(const TaskPtr& t, RunSetup& run) {
  for (const auto& probe : run.def.Health.HTTP) {
    auto limit = probe.TimeoutSeconds < 1 ? kDefaultProbeRequest : seconds(probe.TimeoutSeconds);
    auto [probe_ctx, probe_cancel] = base::Context::WithTimeout(run.ref.ctx, kProbeOverall);
    auto st = awaitHttpReady(probe_ctx, probe.URL, std::chrono::duration_cast<milliseconds>(limit));
    probe_cancel();
    if (run.ref.Ended()) return false;
    if (!st) {
      run.dir.AppendLog("[probe] " + probe.Name + " failed: " + st.error().Message());
      failTaskRuntime(t, run.ref,
                      base::Error::Wrap(st.error(), "probe " + base::Quote(probe.Name) + " failed"),
                      run.keepFor, run.keepForever);
      return false;
    }
    run.dir.AppendLog("[probe] " + probe.Name + " ok: " + probe.URL);
  }
  return true;
}

bool Manager::runReadyCommands(const TaskPtr& t, RunSetup& run) {
  for (const auto& cmd : run.def.Run.Cmds) {
    if (base::TrimSpace(cmd).empty()) continue;
    auto res =
        runShell(run.ref.ctx, run.def.Workspace.Workdir, run.commandEnv, run.dir, "run", cmd);
    if (run.ref.Ended()) return false;
    if (!res.err.Empty()) {
      failTaskRuntime(t, run.ref, res.err, run.keepFor, run.keepForever);
      return false;
    }
  }
  return true;
}

bool Manager::awaitReadiness(const TaskPtr& t, RunSetup& run) {
  return awaitPorts(t, run) && awaitProbes(t, run) && runReadyCommands(t, run);
}

base::Status Manager::startTask(const base::Context& ctx, const TaskPtr& t) {
  auto prepared = prepareRun(ctx, t);
  if (!prepared) return base::Fail(prepared.error());
  RunSetup& run = *prepared;
  // The start rewrites state.json at each step; a step that changed nothing writes nothing.
  auto write_state = [&] {
    TaskState s = copyState(*t);
    std::string text = EncodeTaskState(s);
    if (text == run.written) return;
    if (persistState(t, s)) run.written = std::move(text);
  };

  for (const auto& cmd : run.def.Cleanup.Cmds) {
    if (base::TrimSpace(cmd).empty()) continue;
    (void)runShell(run.ref.ctx, run.def.Workspace.Workdir, run.commandEnv, run.dir, "cleanup", cmd);
  }
  run.dir.AppendLog("=== run " + run.ref.id + " start ===");
  write_state();

  VANTOR_TRY(spawnProcesses(t, run));
  if (run.ref.Ended()) return base::Ok();
  // The record of a running task lists its processes, so a later daemon can take them over.
  write_state();

  if (!awaitReadiness(t, run)) return base::Ok();
  if (run.def.Processes.empty()) {
    run.dir.AppendLog("=== run " + run.ref.id + " done (no processes) ===");
    completeTask(t);
    return base::Ok();
  }
  transition(t, [&](ManagedTask& m) {
    // Only this run, and only while it still runs: a stop or failure meanwhile has its say.
    if (m.state.RunID != run.ref.id || m.state.Status != kStatusRunning) return false;
    m.state.MarkReady(SystemClock::now());
    return true;
  });
  write_state();
  armRunWatch(t, run.ref, run.watch);
  return base::Ok();
}

}  // namespace vantor::runner
