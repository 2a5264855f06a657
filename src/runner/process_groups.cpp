#include "runner/process_groups.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>

#include "base/fd.h"
#include "base/strings.h"
#include "runner/proc_scan.h"

namespace vantor::runner {
namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A look at the groups now and then even without a wake-up: a system without pidfds, a member
// that was not seen in the scan.
constexpr milliseconds kStopLook{100};
constexpr auto kStartTolerance = std::chrono::seconds(1);

bool Signal0(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }
bool GroupHasMembers(pid_t pgid) { return pgid > 1 && (::kill(-pgid, 0) == 0 || errno == EPERM); }

void PidfdSignal(int fd, int sig) { ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0); }

// One process a stop waits for. Its pidfd turns readable the moment it exits, zombie or not.
struct Member {
  size_t plan = 0;
  pid_t pid = 0;
  base::Fd pidfd;
  bool inGroup = false;  // reached by the signal to its group
  bool gone = false;
};

// The plans' live processes: their groups' members and the processes carrying their markers,
// each pinned by a pidfd so that a recycled PID is never signalled.
std::vector<Member> collectMembers(const std::vector<StopPlan>& plans,
                                   const std::vector<std::vector<pid_t>>& groups,
                                   const std::vector<size_t>& only, ProcessTable& table) {
  std::unordered_map<pid_t, size_t> group_plan;
  std::unordered_map<std::string_view, size_t> marker_plan;
  // The oldest mark among the plans bounds the scan; one plan without a mark needs all of /proc.
  std::optional<PidMark> since;
  bool all_marked = true;
  for (size_t i : only) {
    for (pid_t g : groups[i]) group_plan[g] = i;
    if (!plans[i].marker.empty()) marker_plan[plans[i].marker] = i;
    const auto& mark = plans[i].since;
    if (!mark || (since && since->wraps != mark->wraps)) {
      all_marked = false;
    } else if (!since || mark->last < since->last) {
      since = mark;
    }
  }
  if (!all_marked) since.reset();
  std::vector<Member> out;
  const pid_t self = ::getpid();
  for (const auto& proc : table.Scan(!marker_plan.empty(), since)) {
    const ProcStat& st = proc.stat;
    // The daemon may carry a marker itself when a task started it; it never stops itself.
    if (st.pid == self) continue;
    Member m;
    m.pid = st.pid;
    if (auto it = group_plan.find(st.pgid); it != group_plan.end()) {
      m.plan = it->second;
      m.inGroup = true;
    } else {
      std::optional<size_t> plan;
      for (const auto& entry : proc.markers) {
        if (auto it = marker_plan.find(entry); it != marker_plan.end()) plan = it->second;
      }
      if (!plan) continue;
      m.plan = *plan;
    }
    m.pidfd = base::Fd(openPidfd(st.pid));
    if (!m.pidfd) continue;  // gone already
    auto again = readProcStat(st.pid);
    if (!again || again->startTicks != st.startTicks) continue;  // not the process scanned
    out.push_back(std::move(m));
  }
  // Without /proc the scan finds nothing: the group leaders are still known.
  for (const auto& [g, plan] : group_plan) {
    bool seen = std::any_of(out.begin(), out.end(), [&](const Member& m) { return m.pid == g; });
    if (seen) continue;
    Member m;
    m.plan = plan;
    m.pid = g;
    m.inGroup = true;
    m.pidfd = base::Fd(openPidfd(g));
    if (m.pidfd) out.push_back(std::move(m));
  }
  return out;
}

// A negative PID reaches a whole group: only the groups a run made, never PID 1's or ours.
void SignalGroup(pid_t g, int sig) {
  if (g > 1 && g != ::getpgrp()) ::kill(-g, sig);
}

void signalPlan(std::vector<Member>& members, const std::vector<pid_t>& groups, size_t plan,
                int sig) {
  for (pid_t g : groups) SignalGroup(g, sig);
  for (auto& m : members) {
    if (m.plan == plan && !m.gone && !m.inGroup) PidfdSignal(m.pidfd.Get(), sig);
  }
}

}  // namespace

bool mayLeadRunGroup(pid_t pid) {
  // PID 1, the daemon and its own group: a signal to any of them (or to their group) would end
  // far more than a run.
  if (pid <= 1 || pid == ::getpid() || pid == ::getpgrp()) return false;
  struct stat st {};
  std::string path = "/proc/" + std::to_string(pid);
  if (::stat(path.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return false;
  return ::getpgid(pid) == pid;
}

bool isLikelyManagedProcess(pid_t pid, const ProcessIdentity& id) {
  if (!mayLeadRunGroup(pid) || !Signal0(pid)) return false;
  auto st = readProcStat(pid);
  // A zombie is dead: nothing reaps orphans on some systems, and kill(pid, 0) still succeeds.
  // Without /proc nothing proves the process is ours.
  if (!st || st->state == 'Z') return false;
  if (!id.marker.empty()) {
    if (auto env = readEnviron(pid)) return environTextHas(*env, id.marker);
  }
  // Only where the environment cannot be read: the start time and the command line must both
  // match the record. A record without a command names no process.
  if (base::TrimSpace(id.cmd).empty() || !id.startedAt) return false;
  auto diff = processStartTime(*st) - *id.startedAt;
  if (diff > kStartTolerance || diff < -kStartTolerance) return false;
  std::string cmdline = processCommandLine(pid);
  return cmdline.find("bash") != std::string::npos && cmdline.find(id.cmd) != std::string::npos;
}

void terminateRuns(const base::Context& ctx, const std::vector<StopPlan>& plans,
                   ProcessTable* table) {
  ProcessTable local;
  ProcessTable& procs = table ? *table : local;
  std::vector<std::vector<pid_t>> groups(plans.size());
  std::vector<size_t> all;
  for (size_t i = 0; i < plans.size(); ++i) {
    for (const auto& t : plans[i].groups) {
      if (!t.id || isLikelyManagedProcess(t.pid, *t.id)) groups[i].push_back(t.pid);
    }
    if (!groups[i].empty() || !plans[i].marker.empty()) all.push_back(i);
  }
  if (all.empty()) return;
  std::vector<Member> members = collectMembers(plans, groups, all, procs);
  for (size_t i : all) signalPlan(members, groups[i], i, SIGTERM);

  auto start = Steady::now();
  std::vector<bool> killed(plans.size(), false);
  std::vector<pollfd> fds;
  std::vector<size_t> polled;  // the member of each pollfd
  while (true) {
    std::vector<bool> waiting(plans.size(), false);
    fds.clear();
    polled.clear();
    for (size_t k = 0; k < members.size(); ++k) {
      const Member& m = members[k];
      if (m.gone || killed[m.plan]) continue;
      waiting[m.plan] = true;
      fds.push_back({m.pidfd.Get(), POLLIN, 0});
      polled.push_back(k);
    }
    auto now = Steady::now();
    std::optional<Steady::time_point> next;
    for (size_t i : all) {
      if (killed[i] || !waiting[i]) continue;
      auto deadline = start + plans[i].grace;
      if (ctx.Done() || now >= deadline) {
        // Processes started during the grace period carry the marker too.
        std::vector<Member> late = collectMembers(plans, groups, {i}, procs);
        signalPlan(late, groups[i], i, SIGKILL);
        signalPlan(members, groups[i], i, SIGKILL);
        killed[i] = true;
        continue;
      }
      next = next ? std::min(*next, deadline) : deadline;
    }
    if (!next) break;
    size_t watched = fds.size();
    int wake = ctx.WakeFd();
    if (wake >= 0) fds.push_back({wake, POLLIN, 0});
    auto left = std::chrono::ceil<milliseconds>(*next - now);
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::min(left, kStopLook).count()));
    for (size_t j = 0; n > 0 && j < watched; ++j) {
      // A pidfd turns readable once its process has exited.
      if (fds[j].revents & (POLLIN | POLLHUP | POLLERR)) members[polled[j]].gone = true;
    }
  }
  // What is left in a group now joined it after the scan (or is a zombie nobody reaps).
  for (size_t i : all) {
    if (killed[i]) continue;
    for (pid_t g : groups[i]) {
      if (GroupHasMembers(g)) SignalGroup(g, SIGKILL);
    }
  }
}

std::vector<pid_t> runProcesses(const std::vector<pid_t>& groups, std::string_view marker,
                                ProcessTable* table) {
  ProcessTable local;
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  for (const auto& proc : (table ? *table : local).Scan(!marker.empty())) {
    const ProcStat& st = proc.stat;
    if (st.pid == self) continue;
    bool ours = std::find(groups.begin(), groups.end(), st.pgid) != groups.end();
    for (const auto& entry : proc.markers) ours = ours || entry == marker;
    if (ours) out.push_back(st.pid);
  }
  return out;
}

}  // namespace vantor::runner
