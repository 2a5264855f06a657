#include "runner/usage.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace vantor::runner {
namespace {

// Long command lines (a Java class path) are cut: the figure is for people, not for matching.
constexpr size_t kMaxCommand = 4096;
// A process seen for the first time with no earlier pass to measure from is averaged over at
// least this long, so that a clock tick of a process a few milliseconds old is no spike.
constexpr double kMinFirstWindow = 0.5;

// Seconds after boot: the clock of the start times in /proc/<pid>/stat.
double BootSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string StatPath(pid_t pid) { return "/proc/" + std::to_string(pid) + "/stat"; }

// The command line, cut to kMaxCommand; empty when it cannot be read.
std::string CommandOf(pid_t pid) {
  std::string cmd = processCommandLine(pid);
  if (cmd.size() > kMaxCommand) cmd.resize(kMaxCommand);
  return cmd;
}

bool KernelThread(const ProcStat& st) { return st.pid == 2 || st.ppid == 2; }

}  // namespace

UsageSampler::UsageSampler(ProcessTable* table) : table_(table ? table : &own_) {}

UsageSampler::Owners UsageSampler::ownersOf(const std::vector<UsageTarget>& targets) {
  Owners o;
  for (const auto& t : targets) {
    for (pid_t g : t.groups) {
      if (g > 0) o.byGroup.emplace(g, t.key);
    }
    if (!t.marker.empty()) o.byMarker.emplace(t.marker, t.key);
  }
  return o;
}

std::string UsageSampler::signatureOf(const std::vector<UsageTarget>& targets) {
  std::string sig;
  for (const auto& t : targets) {
    std::vector<pid_t> groups = t.groups;
    std::sort(groups.begin(), groups.end());
    sig += t.key;
    sig += '\n';
    sig += t.marker;
    for (pid_t g : groups) {
      sig += ' ';
      sig += std::to_string(g);
    }
    sig += '\n';
  }
  return sig;
}

std::string UsageSampler::ownerOf(const Owners& owners, const ProcStat& st,
                                  const std::vector<std::string>* markers) {
  if (auto it = owners.byGroup.find(st.pgid); it != owners.byGroup.end()) return it->second;
  if (owners.byMarker.empty()) return "";
  std::vector<std::string> read;
  if (markers == nullptr) {
    read = table_->Markers(st);
    markers = &read;
  }
  for (const auto& m : *markers) {
    if (auto it = owners.byMarker.find(m); it != owners.byMarker.end()) return it->second;
  }
  return "";
}

std::map<std::string, TaskUsage> UsageSampler::Sample(const std::vector<UsageTarget>& targets) {
  const double now = BootSeconds();
  std::map<std::string, TaskUsage> out;
  for (const auto& t : targets) out[t.key];
  fresh_.clear();
  if (targets.empty()) {
    // Nothing runs: no /proc at all, and nothing held.
    tracked_.clear();
    foreign_.clear();
    heldFds_ = 0;
    signature_.clear();
    lastPass_ = now;
    return out;
  }
  Owners owners = ownersOf(targets);
  std::string sig = signatureOf(targets);
  if (sig != signature_ || lastPass_ == 0 || ++sinceFull_ >= kFullPassEvery) {
    fullPass(owners);
    signature_ = std::move(sig);
    sinceFull_ = 0;
    ++fullPasses_;
  } else {
    incrementalPass(owners);
  }
  for (auto& [pid, t] : tracked_) {
    auto it = fresh_.find(pid);
    if (it != fresh_.end()) account(it->second, t, now, out[t.task]);
  }
  for (auto& [key, u] : out) {
    std::sort(u.Processes.begin(), u.Processes.end(),
              [](const ProcessUsage& a, const ProcessUsage& b) { return a.PID < b.PID; });
    u.ProcessCount = static_cast<int>(u.Processes.size());
  }
  lastPass_ = now;
  return out;
}

void UsageSampler::fullPass(const Owners& owners) {
  // Listed first: a PID listed here but missing from the scan is no process of ours to follow
  // (another user's, a zombie, a kernel thread, or gone), and one that appears after the
  // listing is judged as new at the next pass.
  std::vector<pid_t> listed = listPids();
  const pid_t self = ::getpid();
  std::unordered_map<pid_t, Followed> kept;
  heldFds_ = 0;  // counted again as processes are kept
  for (auto& proc : table_->Scan(true)) {
    const ProcStat& st = proc.stat;
    std::string task = st.pid == self ? "" : ownerOf(owners, st, &proc.markers);
    if (task.empty()) continue;
    auto it = tracked_.find(st.pid);
    if (it != tracked_.end() && it->second.startTicks == st.startTicks) {
      it->second.task = std::move(task);
      heldFds_ += it->second.stat ? 1 : 0;
      kept.emplace(st.pid, std::move(it->second));
      tracked_.erase(it);
    } else {
      kept.emplace(st.pid, Followed{});
      start(kept[st.pid], st, std::move(task));
    }
    fresh_[st.pid] = st;
  }
  tracked_ = std::move(kept);  // descriptors of the processes left behind close here
  foreign_.clear();
  for (pid_t pid : listed) {
    if (!tracked_.count(pid)) foreign_.insert(pid);
  }
}

void UsageSampler::incrementalPass(const Owners& owners) {
  const pid_t self = ::getpid();
  std::unordered_set<pid_t> foreign;
  foreign.reserve(foreign_.size() + 16);
  for (pid_t pid : listPids()) {
    if (auto it = tracked_.find(pid); it != tracked_.end()) {
      ProcStat st;
      if (refresh(pid, it->second, st)) fresh_[pid] = std::move(st);
      continue;
    }
    if (foreign_.count(pid)) {
      foreign.insert(pid);
      continue;
    }
    if (pid == self || !ownProcess(pid)) {
      foreign.insert(pid);
      continue;
    }
    auto st = readProcStat(pid);
    if (!st) continue;  // already gone
    std::string task = st->state == 'Z' || KernelThread(*st) ? "" : ownerOf(owners, *st, nullptr);
    if (task.empty()) {
      foreign.insert(pid);
      continue;
    }
    Followed& t = tracked_[pid];
    start(t, *st, std::move(task));
    fresh_[pid] = std::move(*st);
  }
  foreign_ = std::move(foreign);
  // Gone: no longer listed, exited, or a zombie.
  for (auto it = tracked_.begin(); it != tracked_.end();) {
    if (fresh_.count(it->first)) {
      ++it;
      continue;
    }
    if (it->second.stat) --heldFds_;
    it = tracked_.erase(it);
  }
}

void UsageSampler::start(Followed& t, const ProcStat& st, std::string task) {
  t.task = std::move(task);
  t.startTicks = st.startTicks;
  if (heldFds_ < kMaxHeldFds) {
    // Should the PID have been reused since the stat was read, the next pass sees another start
    // time through this descriptor and lets the process go; it is then judged afresh.
    t.stat = base::Fd(::open(StatPath(st.pid).c_str(), O_RDONLY | O_CLOEXEC));
    if (t.stat) ++heldFds_;
  }
}

bool UsageSampler::refresh(pid_t pid, Followed& t, ProcStat& st) {
  char buf[1024];
  ssize_t n;
  if (t.stat) {
    // A descriptor of /proc/<pid>/stat keeps naming its process: once that exits, reads fail.
    n = ::pread(t.stat.Get(), buf, sizeof buf, 0);
  } else {
    base::Fd fd(::open(StatPath(pid).c_str(), O_RDONLY | O_CLOEXEC));
    n = fd ? ::read(fd.Get(), buf, sizeof buf) : -1;
  }
  if (n <= 0) return false;
  auto parsed = parseProcStat(pid, std::string_view(buf, static_cast<size_t>(n)));
  if (!parsed || parsed->state == 'Z' || parsed->startTicks != t.startTicks) return false;
  st = std::move(*parsed);
  return true;
}

void UsageSampler::account(const ProcStat& st, Followed& t, double now, TaskUsage& out) {
  const double hz = static_cast<double>(clockTicksPerSecond());
  double cpu_seconds, window;
  if (t.sampledAt > 0) {
    cpu_seconds = st.cpuTicks >= t.cpuTicks ? (st.cpuTicks - t.cpuTicks) / hz : 0;
    window = now - t.sampledAt;
  } else {
    // Everything a process started since the last pass used falls into that pass's window; an
    // older one (the first pass, an adopted run) is averaged over its life.
    double started = static_cast<double>(st.startTicks) / hz;
    double since = lastPass_ > 0 && started >= lastPass_ ? lastPass_ : started;
    cpu_seconds = st.cpuTicks / hz;
    window = std::max(now - since, kMinFirstWindow);
  }
  double pct = window > 0 ? cpu_seconds / window * 100 : 0;
  t.cpuTicks = st.cpuTicks;
  t.sampledAt = now;
  if (t.command.empty() || t.commandIsComm || t.comm != st.comm) {
    // exec changes the short name; the command line is read again only then.
    t.comm = st.comm;
    t.command = CommandOf(st.pid);
    t.commandIsComm = t.command.empty();
    if (t.commandIsComm) t.command = st.comm;
  }
  static const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  ProcessUsage p{st.pid, t.command, pct, st.rssPages * page};
  out.CPUPercent += p.CPUPercent;
  out.RSSBytes += p.RSSBytes;
  out.Processes.push_back(std::move(p));
}

}  // namespace vantor::runner
