#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "runner/proc_scan.h"

// Recognising and ending the processes a run leaves behind.
namespace vantor::runner {

// What a run recorded about one of its processes, to know it again later.
struct ProcessIdentity {
  std::string cmd;     // the command given to bash
  std::string marker;  // the run's marker entry (runMarkerEntry); empty when unknown
  std::optional<std::chrono::system_clock::time_point> startedAt;
};

// Whether pid may be treated as the leader of a group a run made: not PID 1, not the daemon nor
// its group leader, a process of the daemon's own user, leading its own group.
bool mayLeadRunGroup(pid_t pid);

// Whether pid is still a process this runner started, as the kernel shows it (a record alone
// proves nothing: it may come from a cloned repository). It must pass mayLeadRunGroup, be alive
// (not a zombie), and carry the run's marker in its environment; only where the environment
// cannot be read, it must have started within 1 s of startedAt and its command line must hold
// "bash" and the (non-blank) command. Without /proc nothing is recognised.
bool isLikelyManagedProcess(pid_t pid, const ProcessIdentity& id);

inline constexpr std::chrono::milliseconds kStopGrace{5000};

struct StopTarget {
  pid_t pid = 0;  // the leader of a process group the run started
  // Checked with isLikelyManagedProcess before any signal. None for a child of ours whose
  // identity is certain.
  std::optional<ProcessIdentity> id;
};

// Everything one stop has to end.
struct StopPlan {
  std::vector<StopTarget> groups;
  std::string marker;  // processes carrying it are ended too, wherever they went; may be empty
  std::optional<PidMark> since;  // the run's processes were all created after this mark
  std::chrono::milliseconds grace = kStopGrace;
};

// Ends the runs of `plans` together: SIGTERM to every group and to every process of this user
// that carries a plan's marker; waits (waking the moment they exit) until all of them are gone;
// SIGKILL to what a plan still has after its grace period, or at once when ctx ends.
// `table` (optional) remembers environments between calls.
void terminateRuns(const base::Context& ctx, const std::vector<StopPlan>& plans,
                   class ProcessTable* table = nullptr);

// The processes a run has now: the live members of its groups and the processes carrying its
// marker.
std::vector<pid_t> runProcesses(const std::vector<pid_t>& groups, std::string_view marker,
                                class ProcessTable* table = nullptr);

}  // namespace vantor::runner
