/*
 * Implements the task registry and the parts of a run's life that surround starting it:
 * registering and refreshing definitions, read-only views of task records, usage sampling,
 * definition reloads and taking over runs left by an earlier daemon. Readers copy what they need
 * under a shared lock on mu_, and writers change records under the exclusive lock and deliver
 * change notices only after releasing it. Disk and /proc work is done outside mu_: definitions go
 * through loader_, which refreshes env values, prepares the defaults and loads the task file.
 * Adoption reads the latest run directory and pins the live processes by pidfd. It then records
 * the run through transition and hands each pidfd to the reaper, whose reports reach
 * processExited.
 */
#include "runner/manager.h"

#include <sys/resource.h>

#include <set>

#include "base/fs.h"
#include "base/paths.h"
#include "base/strings.h"
#include "envcalc/envcalc.h"
#include "envplan/envplan.h"
#include "runner/control_files.h"
#include "runner/login_env.h"
#include "runner/managed_task.h"
#include "runner/proc_scan.h"
#include "runner/process_groups.h"
#include "runner/run_dir.h"
#include "taskconfig/login_files.h"

namespace vantor::runner {

namespace path = base::path;

// RootDir takes precedence: the project env replaces both the file list and the values. Without
// it, only the values are re-expanded from the listed paths. With neither, d keeps its values.
base::Status refreshEnvValues(taskconfig::Defaults& d) {
  if (!d.RootDir.empty()) {
    auto env = envcalc::LoadProjectEnv(d.RootDir, d.ProjectEnvFiles, &d.Builtins);
    // On failure nothing in d has been changed yet.
    if (!env) return base::Fail(env.error());
    d.EnvFilePaths = std::move(env->Paths);
    d.EnvFiles = std::move(env->Values);
  } else if (!d.EnvFilePaths.empty()) {
    auto raw = envcalc::LoadEnvFiles(d.EnvFilePaths);
    if (!raw) return base::Fail(raw.error());
    d.EnvFiles = envplan::ExpandValues(*raw, &d.Builtins);
  }
  return base::Ok();
}

base::Result<LoadedDefinition> LoadDefinitionFromDisk(const std::string& cfgPath,
                                                      const taskconfig::Defaults& defaults) {
  // Works on a copy, so the caller's defaults stay as they were even when a step fails.
  taskconfig::Defaults d = defaults;
  VANTOR_TRY(refreshEnvValues(d));
  auto prepared = taskconfig::PrepareDefaultsForTask(cfgPath, std::move(d));
  if (!prepared) return base::Fail(prepared.error());
  auto task = taskconfig::LoadTaskWithPreparedDefaults(cfgPath, *prepared);
  if (!task) return base::Fail(task.error());
  return LoadedDefinition{std::move(*task), std::move(*prepared)};
}

namespace {

// TASK_CONFIG_PATH and friends for the task file, resolved like the loader resolves them.
std::vector<std::string> taskBuiltinsForEnvSlice(const std::string& rootDir,
                                                 const std::string& cfgPath) {
  // A blank path gives no TASK_* entries at all, not entries with empty values.
  if (base::TrimSpace(cfgPath).empty()) return {};
  std::string p = cfgPath;
  // A relative path is joined to the root directory first and falls back to the process's working
  // directory. For example, rootDir "/srv/app" and "tasks/web.yaml" give
  // "/srv/app/tasks/web.yaml", with dir "/srv/app/tasks". If Abs fails, the path stays relative.
  if (!path::IsAbs(p) && !rootDir.empty()) p = path::Join(rootDir, p);
  if (!path::IsAbs(p)) {
    if (auto abs = path::Abs(p)) p = *abs;
  }
  std::string dir = path::Dir(p);
  return {"TASK_CONFIG_PATH=" + p, "TASK_YAML_PATH=" + p, "TASK_CONFIG_DIR=" + dir,
          "TASK_YAML_DIR=" + dir};
}

void appendSet(std::vector<std::string>& out, const taskconfig::EnvSet& set) {
  for (const auto& [k, v] : set) out.push_back(k + "=" + v);
}

}  // namespace

std::vector<std::string> envSliceFromDefaults(const taskconfig::Defaults& d,
                                              const std::string& cfgPath) {
  // Keys are not de-duplicated: a key set in several layers appears once per layer, in this order.
  std::vector<std::string> out = taskBuiltinsForEnvSlice(d.RootDir, cfgPath);
  appendSet(out, d.Builtins);
  appendSet(out, d.EnvFiles);
  appendSet(out, d.EnvOverrides);
  return out;
}

std::chrono::milliseconds stopGraceOf(const taskconfig::Task& t) {
  // An absent or negative period falls back to kStopGrace, while zero stays zero. Other values are
  // rounded up to whole milliseconds, so 1500 µs becomes 2 ms.
  if (!t.Stop.GracePeriod || t.Stop.GracePeriod->count() < 0) return kStopGrace;
  return std::chrono::ceil<std::chrono::milliseconds>(*t.Stop.GracePeriod);
}

void applyRunSettings(ManagedTask& m, const taskconfig::Task& t) {
  m.keepAliveForever = t.Failure.KeepAliveForever;
  // An absent keep-alive means zero, and a negative one is clamped to zero.
  m.keepAliveFor = std::max(t.Failure.KeepAliveFor.value_or(std::chrono::nanoseconds(0)),
                            std::chrono::nanoseconds(0));
  m.stopGrace = stopGraceOf(t);
}

Manager::Manager() : Manager(DefinitionLoader(&LoadDefinitionFromDisk)) {}

namespace {

uint64_t CurrentNoFile() {
  struct rlimit lim {};
  // Read once, at construction. If getrlimit fails, 1024 is used.
  return ::getrlimit(RLIMIT_NOFILE, &lim) == 0 ? lim.rlim_cur : 1024;
}

}  // namespace

Manager::Manager(DefinitionLoader loader)
    : loader_(std::move(loader)), taskNoFile_(CurrentNoFile()) {}

Manager::~Manager() {
  std::vector<base::CancelFn> cancels;
  {
    std::unique_lock lock(mu_);
    closing_ = true;
    for (auto& [key, t] : tasks_) {
      if (t->cancel) cancels.push_back(t->cancel);
    }
  }
  for (auto& c : cancels) c();
  // No process report may start a job once the threads are being joined.
  reaper_.Close();
  // No timer may fire once the threads it would start are being joined; the joined threads may
  // still cancel timers, so the queue itself lives on until the end.
  timers_.Close();
  threads_.JoinAll();
}

void Manager::SetRunnerName(std::string_view name) {
  std::unique_lock lock(mu_);
  runnerName_ = std::string(base::TrimSpace(name));
}

void Manager::SetRetention(const RetentionPolicy& policy) {
  std::unique_lock lock(mu_);
  retention_ = policy;
}

size_t Manager::PruneAllRuns() {
  struct Job {
    std::string dir, runID;
  };
  std::vector<Job> jobs;
  RetentionPolicy policy;
  {
    std::shared_lock lock(mu_);
    policy = retention_;
    for (const auto& [key, t] : tasks_) {
      if (t->logsRootDir.empty() || t->state.Name.empty()) continue;
      jobs.push_back({TaskLogDir(t->logsRootDir, t->state.Name).Path(), t->state.RunID});
    }
  }
  size_t removed = 0;
  for (const auto& j : jobs) removed += pruneRunDirs(j.dir, policy, {j.runID});
  return removed;
}

std::string Manager::RunnerName() const {
  std::shared_lock lock(mu_);
  return runnerName_;
}

Manager::TaskPtr Manager::find(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = tasks_.find(name);
  return it == tasks_.end() ? nullptr : it->second;
}

TaskState Manager::copyState(const ManagedTask& t) const {
  std::shared_lock lock(mu_);
  return t.state;
}

base::Result<bool> Manager::UpsertTaskWithDefaults(std::string key, const std::string& project,
                                                   const taskconfig::Task* t,
                                                   const taskconfig::Defaults& d) {
  if (!t) return base::Fail("task missing");
  if (key.empty()) key = t->Name;
  std::unique_lock lock(mu_);
  // Bumped on every upsert, whether or not a path actually changed, so watch lists are always
  // rebuilt.
  ++pathsGen_;
  auto it = tasks_.find(key);
  // Refreshes the definition in place and leaves the run, its handles and its status alone. A key
  // mapped to a null pointer is replaced as if new.
  if (it != tasks_.end() && it->second) {
    ManagedTask& m = *it->second;
    m.cfgPath = t->SourcePath;
    m.project = project;
    m.state.Project = project;
    m.defaults = d;
    m.logsRootDir = t->Logs.RootDir;
    applyDefinitionFields(m.state, *t);
    applyRunSettings(m, *t);
    changes_.Record(key, ChangeKind::kChanged);
    // The change is recorded under mu_ and delivered only after unlocking.
    lock.unlock();
    changes_.Deliver();
    return false;
  }
  auto m = std::make_shared<ManagedTask>();
  m->cfgPath = t->SourcePath;
  m->key = key;
  m->project = project;
  m->state = stateFromTask(key, project, *t);
  m->defaults = d;
  m->logsRootDir = t->Logs.RootDir;
  applyRunSettings(*m, *t);
  tasks_[key] = std::move(m);
  changes_.Record(key, ChangeKind::kAdded);
  lock.unlock();
  changes_.Deliver();
  return true;
}

base::Status Manager::RemoveTask(const base::Context& ctx, const std::string& name) {
  TaskPtr t = find(name);
  if (!t) return base::Ok();
  // Passing true preempts: the current run is cancelled before waiting. The operation lock is held
  // until return, so the erase below happens with it still held.
  auto ops = lockOps(*t, true);
  stopTask(ctx, t);
  std::unique_lock lock(mu_);
  auto it = tasks_.find(name);
  // Erases only if the key still maps to this very task, because a task registered again under the
  // same name meanwhile must stay.
  if (it != tasks_.end() && it->second == t) {
    // Setting removed keeps an operation already waiting on this task from starting a new run.
    t->removed = true;
    tasks_.erase(it);
    ++pathsGen_;
    changes_.Record(name, ChangeKind::kRemoved);
  }
  lock.unlock();
  changes_.Deliver();
  return base::Ok();
}

std::vector<std::string> Manager::TaskNames() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(tasks_.size());
  for (const auto& [key, t] : tasks_) out.push_back(key);
  return out;
}

std::vector<TaskState> Manager::Snapshot() const {
  std::shared_lock lock(mu_);
  std::vector<TaskState> out;
  out.reserve(tasks_.size());
  for (const auto& [key, t] : tasks_) out.push_back(snapshotOf(*t));
  return out;
}

std::vector<std::string> Manager::WatchPaths() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  // At most three fixed paths per task, plus any restart files.
  out.reserve(tasks_.size() * 3);
  for (const auto& [key, t] : tasks_) {
    const TaskState& s = t->state;
    for (const std::string* p : {&s.SourcePath, &s.StopFile, &s.StateFile}) {
      if (!p->empty()) out.push_back(*p);
    }
    for (const auto& f : s.RestartFiles) {
      if (!f.empty()) out.push_back(f);
    }
  }
  return out;
}

std::vector<std::string> Manager::ControlledTaskNames() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [key, t] : tasks_) {
    if (!t->state.StopFile.empty() || !t->state.StateFile.empty()) out.push_back(key);
  }
  return out;
}

// The mark itself is discarded. The call only lets procs_ observe the counter.
void Manager::ObservePidCounter() { (void)procs_.Mark(); }

uint64_t Manager::PathsGeneration() const {
  std::shared_lock lock(mu_);
  return pathsGen_;
}

std::optional<TaskState> Manager::SnapshotTask(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = tasks_.find(name);
  if (it == tasks_.end()) return std::nullopt;
  return snapshotOf(*it->second);
}

TaskState Manager::snapshotOf(const ManagedTask& t) const {
  TaskState s = t.state;
  // A sample shows only while the task runs and only if it was taken of the current run ID.
  if (s.Running && t.usage && t.usageRunID == s.RunID) s.Usage = t.usage;
  return s;
}

// ---- usage

void Manager::SampleUsage() {
  // Works in three phases. First, targets are gathered under a shared lock. Next, the sampler
  // reads /proc under usageMu_ alone. Finally, results are stored under the exclusive lock.
  std::vector<UsageTarget> targets;
  std::map<std::string, std::string> run_ids;
  {
    std::shared_lock lock(mu_);
    for (const auto& [key, t] : tasks_) {
      const TaskState& s = t->state;
      if (!s.Running || s.RunID.empty()) continue;
      UsageTarget target{key, {}, runMarkerEntry(key, s.RunID)};
      // Started by us, or recorded by the run (an adopted one); a group lives on after its
      // leader exited.
      for (const auto& h : t->cmds) target.groups.push_back(h->pid);
      for (const auto& p : s.Processes) {
        if (p.PID > 0) target.groups.push_back(p.PID);
      }
      targets.push_back(std::move(target));
      run_ids[key] = s.RunID;
    }
  }
  std::lock_guard pass(usageMu_);
  auto usage = sampler_.Sample(targets);
  {
    std::unique_lock lock(mu_);
    for (auto& [key, t] : tasks_) {
      auto run = run_ids.find(key);
      auto u = usage.find(key);
      // Drops a sample when the task stopped or restarted between gathering and storing. In that
      // case the task's RunID no longer matches the one it was sampled for, and the older sample
      // is cleared too.
      if (run == run_ids.end() || u == usage.end() || t->state.RunID != run->second) {
        t->usage.reset();
        t->usageRunID.clear();
        continue;
      }
      t->usage = std::move(u->second);
      t->usageRunID = run->second;
    }
  }
  bool any = !targets.empty();
  // A notice also goes out after the first sample that found nothing, so viewers can clear stale
  // figures. Later empty samples stay silent.
  if (any || usageShown_) usageFeed_.Publish({}, ChangeKind::kSample);
  usageShown_ = any;
}

std::map<std::string, TaskUsage> Manager::UsageByTask() const {
  std::shared_lock lock(mu_);
  std::map<std::string, TaskUsage> out;
  for (const auto& [key, t] : tasks_) {
    // The same test as snapshotOf, without copying the whole state of every task.
    const TaskState& s = t->state;
    if (!s.Running || !t->usage || t->usageRunID != s.RunID) continue;
    const TaskUsage& u = *t->usage;
    // The per-process list is left empty, so only the totals are copied.
    out.emplace(key, TaskUsage{u.CPUPercent, u.RSSBytes, u.ProcessCount, {}});
  }
  return out;
}

// ---- what the control-file steps read

std::optional<Manager::ControlFiles> Manager::ControlFilesOf(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = tasks_.find(name);
  if (it == tasks_.end()) return std::nullopt;
  const ManagedTask& t = *it->second;
  ControlFiles out{t.state.StopFile, t.state.StateFile, {}, t.lastStateApplied};
  // Allowed directories are computed only when there is a control file to check.
  if (!out.StopFile.empty() || !out.StateFile.empty())
    out.Allowed = taskconfig::AllowedDirs(t.defaults);
  return out;
}

bool Manager::ClaimStateCommand(const std::string& name, const std::string& fingerprint) {
  std::unique_lock lock(mu_);
  auto it = tasks_.find(name);
  // The compare and the set happen under one exclusive lock, so of two callers holding the same
  // fingerprint only one gets true.
  if (it == tasks_.end() || it->second->lastStateApplied == fingerprint) return false;
  it->second->lastStateApplied = fingerprint;
  return true;
}

base::Status Manager::ReloadTaskDefinition(const std::string& taskKey) {
  TaskPtr t = find(taskKey);
  if (!t) return base::Fail("task not found");
  std::string cfg_path, project;
  taskconfig::Defaults defaults;
  {
    // Only the inputs are copied under the lock. The loader's disk reads run without mu_.
    std::shared_lock lock(mu_);
    cfg_path = t->cfgPath;
    defaults = t->defaults;
    project = t->project;
  }
  if (base::TrimSpace(cfg_path).empty()) return base::Fail("task config path missing");
  auto def = loader_(cfg_path, defaults);
  if (!def) return base::Fail(def.error());
  // Updates the definition fields only: cancel, cmds and run are untouched, and with the default
  // Persist::kNo no state.json is written. The project captured earlier is reapplied to the state.
  transition(t, [&](ManagedTask& m) {
    m.defaults = std::move(def->defaults);
    m.defaults.EnvFiles.clear();  // reloaded at every start
    m.cfgPath = def->task.SourcePath;
    m.logsRootDir = def->task.Logs.RootDir;
    m.state.Project = project;
    applyDefinitionFields(m.state, def->task);
    applyRunSettings(m, def->task);
    ++pathsGen_;
    return true;
  });
  return base::Ok();
}

// ---- env views

std::optional<InjectedEnvsSnapshot> Manager::SnapshotTaskInjectedEnvs(
    const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = tasks_.find(name);
  if (it == tasks_.end()) return std::nullopt;
  return cloneInjectedSnapshot(it->second->runEnvs);
}

std::optional<Manager::DefinitionSource> Manager::DefinitionSourceOf(
    const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = tasks_.find(name);
  if (it == tasks_.end()) return std::nullopt;
  return DefinitionSource{it->second->cfgPath, it->second->defaults};
}

base::Result<std::pair<LoadedDefinition, std::vector<std::string>>> Manager::LoadNextRun(
    const std::string& name) const {
  TaskPtr t = find(name);
  if (!t) return base::Fail("task not found");
  return loadTaskConfigFromDisk(*t);
}

base::Result<std::pair<LoadedDefinition, std::vector<std::string>>> Manager::loadTaskConfigFromDisk(
    const ManagedTask& t) const {
  std::string cfg_path;
  taskconfig::Defaults defaults;
  {
    std::shared_lock lock(mu_);
    cfg_path = t.cfgPath;
    defaults = t.defaults;
  }
  if (base::TrimSpace(cfg_path).empty()) return base::Fail("task config path missing");
  auto def = loader_(cfg_path, defaults);
  if (!def) return base::Fail(def.error());
  // Built from the defaults the loader returned, so it carries the freshly read env values. A list
  // over the budget fails the whole load.
  std::vector<std::string> env = envSliceFromDefaults(def->defaults, cfg_path);
  VANTOR_TRY(taskconfig::CheckTaskEnvBudget(env, def->task));
  return std::make_pair(std::move(*def), std::move(env));
}

// ---- adoption

namespace {

struct PinnedProcess {
  ProcessState recorded;
  base::Fd pidfd;
};
using PinnedProcesses = std::vector<PinnedProcess>;

// The recorded processes that the kernel shows to be the run's own, each pinned by a pidfd
// before its identity is checked: a PID recycled before the open fails the check, and none can
// be recycled while the pidfd is held. A process that exits in between counts as exited.
PinnedProcesses PinRecordedProcesses(const TaskState& rec, const std::string& marker) {
  PinnedProcesses alive;
  std::set<pid_t> seen;
  for (const auto& proc : rec.Processes) {
    // Non-positive PIDs and repeats are skipped, so each process is pinned once.
    if (proc.PID <= 0 || !seen.insert(proc.PID).second) continue;
    base::Fd pidfd(openPidfd(proc.PID));
    // A pidfd that cannot be opened is treated as a process that has exited.
    if (!pidfd) continue;
    if (isLikelyManagedProcess(proc.PID, ProcessIdentity{proc.Cmd, marker, proc.StartedAt})) {
      alive.push_back({proc, std::move(pidfd)});
    }
  }
  return alive;
}

}  // namespace

std::optional<Manager::LatestRecord> Manager::latestRecord(const ManagedTask& t) const {
  std::string logs_root, task_name, key;
  std::vector<std::string> allowed;
  {
    std::shared_lock lock(mu_);
    logs_root = t.logsRootDir;
    task_name = t.state.Name;
    key = t.key;
    allowed = taskconfig::AllowedDirs(t.defaults);
  }
  // A task name that is not a plain name gives no record, and neither does a task directory
  // resolving outside the allowed directories when any are set.
  if (logs_root.empty() || !base::path::IsPlainName(task_name)) return std::nullopt;
  TaskLogDir task_dir(logs_root, task_name);
  if (!allowed.empty() && !base::fs::ResolvesInside(task_dir.Path(), allowed)) return std::nullopt;
  auto latest = task_dir.LatestRun();
  if (!latest) return std::nullopt;
  auto rec = latest->ReadState();
  if (!rec) return std::nullopt;
  // A record with an empty key is accepted, while one naming another task's key is not.
  if (!rec->Key.empty() && rec->Key != key) return std::nullopt;
  // The run is the directory it was read from; its marker names that run and no other.
  if (rec->RunID != base::path::Base(latest->Path())) return std::nullopt;
  return LatestRecord{std::move(*rec), std::move(*latest)};
}

void Manager::restoreLastRun(const TaskPtr& t, const LatestRecord& found) {
  transition(t, [&](ManagedTask& m) {
    // Only a task that has not run under this daemon takes an earlier daemon's outcome.
    if (m.removed || m.cancel || m.state.Running || !m.state.RunID.empty()) return false;
    m.state.MarkRestored(found.record, found.dir.Path());
    return true;
  });
}

bool Manager::TryAdoptFromLatestLogs(const std::string& taskKey) {
  TaskPtr t = find(taskKey);
  if (!t) return false;
  auto found = latestRecord(*t);
  if (!found) return false;
  TaskState& rec = found->record;
  PinnedProcesses alive;
  // Only a record still claiming a running run has its processes checked. Any other record, or one
  // whose processes are all gone, is shown as the last outcome instead.
  if (rec.Running && rec.Status == kStatusRunning) {
    alive = PinRecordedProcesses(rec, runMarkerEntry(taskKey, rec.RunID));
  }
  if (alive.empty()) {
    restoreLastRun(t, *found);
    return false;
  }
  // Passing false does not preempt: adoption waits behind any operation already under way instead
  // of cancelling it.
  auto ops = lockOps(*t, false);
  // The adopted run gets a context of its own, so that a stop or restart supersedes its watch.
  auto [run_ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Gen 0 is a placeholder; the real generation is assigned under mu_ inside the transition.
  RunRef run{0, rec.RunID, run_ctx};
  auto watch = std::make_shared<RunWatch>();
  // Armed from the start with one count per pinned process, so the run is judged when the last one
  // exits.
  watch->remaining = alive.size();
  watch->armed = true;
  const RunDir dir = found->dir;
  auto adopted = transition(t, [&](ManagedTask& m) {
    // Checked again under the lock, since a start may have begun while the record was read and the
    // processes pinned.
    if (m.removed || m.cancel || m.state.Running) return false;  // a run began meanwhile
    watch->keepAliveFor = m.keepAliveFor;
    watch->keepAliveForever = m.keepAliveForever;
    // Only the run's own facts come from the record: its paths (log directory, control files)
    // and everything else stay the definition's, and only processes proven ours are kept.
    TaskState& s = m.state;
    // A record without a start time takes the present as its start.
    s.MarkRunning(rec.RunID, dir.Path(), rec.StartedAt.value_or(std::chrono::system_clock::now()));
    for (const auto& p : alive) s.Processes.push_back(p.recorded);
    // With no PID mark, a later stop scans all of /proc for the run's processes.
    m.pidMark.reset();
    run.gen = ++lastGen_;
    m.run = run;
    m.cancel = cancel;
    ++pathsGen_;
    return true;
  });
  if (!adopted) return false;
  // We are not the parent: the exit is seen, its status cannot be.
  for (auto& [recorded, pidfd] : alive) {
    // Holds t and watch by shared pointer and run by value, so the callback stays usable after
    // this function returns.
    auto on_exit = [this, t, run, watch, dir,
                    name = recorded.Name](const base::Result<base::ExitInfo>&) {
      // A stop or restart has cancelled this run's context, so the report is ignored.
      if (run.Ended()) return;
      dir.AppendLog("[process] " + name + " exited while adopted: exit status unknown");
      processExited(t, run, watch,
                    base::Error::New("process " + base::Quote(name) +
                                     " exited while adopted: exit status unknown"));
    };
    // If the reaper no longer accepts the pidfd, the exit is reported at once so the watch's count
    // still reaches zero.
    if (!reaper_.WatchPidfd(std::move(pidfd), on_exit)) on_exit(base::Fail("reaper closed"));
  }
  return true;
}

}  // namespace vantor::runner
