#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// What /proc tells about the processes a run left: identity, membership, marker, sockets.
namespace vantor::runner {

// The variable that marks every process of a run; it survives exec, fork and setsid.
inline constexpr std::string_view kRunMarkerVar = "VANTOR_RUN";

// "VANTOR_RUN=<task key>/<run ID>": the environment entry of one run.
std::string runMarkerEntry(std::string_view taskKey, std::string_view runID);

// The fields of /proc/<pid>/stat that identify a process, and what it uses.
struct ProcStat {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
  char state = '?';         // 'Z' for a zombie
  uint64_t startTicks = 0;  // clock ticks after boot
  uint64_t cpuTicks = 0;    // user + system time of all its threads, in clock ticks
  uint64_t rssPages = 0;    // resident pages
  std::string comm;         // the kernel's short name (at most 15 bytes); changes at exec
};

// pidfd_open(pid): a descriptor that keeps naming this process; -1 when it is gone.
int openPidfd(pid_t pid);

// None when the process is gone or /proc cannot tell.
std::optional<ProcStat> readProcStat(pid_t pid);
// Parses the text of /proc/<pid>/stat; none when it is malformed.
std::optional<ProcStat> parseProcStat(pid_t pid, std::string_view text);
// The clock ticks per second of the times in ProcStat.
long clockTicksPerSecond();
// The wall-clock start time of a process.
std::chrono::system_clock::time_point processStartTime(const ProcStat& st);

// Whether /proc/<pid>/environ holds exactly `entry` (NAME=value); none when it cannot be read.
std::optional<bool> environHas(pid_t pid, std::string_view entry);
// The environment of pid as one NUL-separated text, or none when it cannot be read.
std::optional<std::string> readEnviron(pid_t pid);
// The run marker entries ("VANTOR_RUN=...") of a NUL-separated environment text.
std::vector<std::string_view> markerEntries(std::string_view environ);
// Whether a NUL-separated environment text holds exactly `entry`.
bool environTextHas(std::string_view environ, std::string_view entry);

// The command line of pid with its NULs as spaces, trimmed; empty when it cannot be read.
std::string processCommandLine(pid_t pid);

// Every live process (zombies left out) of this daemon's user, kernel threads excluded, the
// daemon itself included. With `after`, only PIDs above it are looked at.
std::vector<ProcStat> listProcesses(pid_t after = 0);

// The kernel's PID counter at one moment: the last PID handed out, and how many times this
// table has seen the counter wrap around. Every process created after a mark has a PID above
// `last`, as long as the counter has not wrapped since.
struct PidMark {
  pid_t last = 0;
  uint64_t wraps = 0;
};

// The IDs of every process /proc shows, of any user, without reading anything of theirs.
std::vector<pid_t> listPids();
// Whether pid belongs to this daemon's user (always, for root).
bool ownProcess(pid_t pid);

// A view of the processes that remembers, per process, the run markers its environment holds,
// so that each environment is read once in the process's life rather than at every stop (a
// process's markers do not change: exec keeps the start time, and an exec'd descendant is still
// the run's). Safe to share between threads.
class ProcessTable {
 public:
  struct Proc {
    ProcStat stat;
    std::vector<std::string> markers;  // "VANTOR_RUN=..." entries; empty when none or unreadable
  };
  // Every live process of this user (as listProcesses), with its markers. Without a wanted
  // marker (`markers` false) no environment is read. With `since`, only the processes created
  // after that mark, when the PID counter allows telling them apart; all of them otherwise.
  std::vector<Proc> Scan(bool markers = true, std::optional<PidMark> since = std::nullopt);

  // The PID counter now; none when the system does not show it. Calls must come often enough
  // that the counter cannot go all the way round in between (the daemon's tick is plenty).
  std::optional<PidMark> Mark();
  // The markers of one process, from memory when this very process was seen before. Remembered
  // until the next Scan that no longer finds it.
  std::vector<std::string> Markers(const ProcStat& st);

 private:
  struct Known {
    uint64_t startTicks = 0;
    std::vector<std::string> markers;
  };
  std::mutex mu_;
  std::unordered_map<pid_t, Known> known_;  // guarded by mu_
  PidMark last_mark_;                       // guarded by mu_
};

// Inodes of the sockets listening on a TCP port (IPv4 and IPv6) in our network namespace; none
// when /proc/net cannot be read.
std::optional<std::vector<uint64_t>> listeningInodes(int port);
// Whether pid holds an open descriptor of one of the socket inodes.
bool holdsSocket(pid_t pid, const std::vector<uint64_t>& inodes);

}  // namespace vantor::runner
