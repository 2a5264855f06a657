#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/fd.h"
#include "runner/proc_scan.h"
#include "runner/task_state.h"

// CPU and memory of the processes of running tasks, sampled from /proc.
namespace vantor::runner {

// What makes a process part of one running task: membership of a group its run started, or
// the run's marker in its environment.
struct UsageTarget {
  std::string key;
  std::vector<pid_t> groups;
  std::string marker;  // runMarkerEntry of the run; empty when unknown
};

// Samples the processes of a set of tasks, one pass per call.
//
// A pass costs little when nothing changed: /proc is listed, each known process of a task is
// read through a /proc/<pid>/stat descriptor kept open for it (the descriptor names that very
// process, so a reused PID cannot be mistaken for it), and only processes not seen before are
// looked at closely (stat, and the environment through the process table, once in their life).
// A process once judged foreign stays so while its PID stays listed; every pass whose targets
// changed, and every kFullPassEvery-th pass, judges every process again.
//
// Not thread-safe: one caller at a time.
class UsageSampler {
 public:
  static constexpr int kFullPassEvery = 16;
  // Descriptors held at most; processes beyond are read by path.
  static constexpr size_t kMaxHeldFds = 1024;

  // `table` (optional) shares remembered environments with other users of /proc.
  explicit UsageSampler(ProcessTable* table = nullptr);

  // The usage of each target by key; every target has an entry (empty when it has no live
  // process). CPU is measured since the previous pass; a process first seen that started before
  // it shows its average since its start.
  std::map<std::string, TaskUsage> Sample(const std::vector<UsageTarget>& targets);

  // How many processes the sampler follows now, and how many passes judged every process.
  size_t Following() const { return tracked_.size(); }
  uint64_t FullPasses() const { return fullPasses_; }

 private:
  struct Followed {
    std::string task;
    uint64_t startTicks = 0;
    base::Fd stat;  // this process's /proc/<pid>/stat; empty beyond kMaxHeldFds
    uint64_t cpuTicks = 0;
    double sampledAt = 0;  // seconds after boot of cpuTicks; 0 before the first reading
    std::string comm;
    std::string command;
    // The command line could not be read (a process caught in the middle of its exec shows
    // none yet): its short name stands in, and the line is read again next time.
    bool commandIsComm = false;
  };
  // Who a process belongs to, by its group and markers; empty for nobody.
  struct Owners {
    std::unordered_map<pid_t, std::string> byGroup;
    std::unordered_map<std::string, std::string> byMarker;
  };

  static Owners ownersOf(const std::vector<UsageTarget>& targets);
  static std::string signatureOf(const std::vector<UsageTarget>& targets);
  // The task owning st; its markers are read through the table when `markers` is null.
  std::string ownerOf(const Owners& owners, const ProcStat& st,
                      const std::vector<std::string>* markers);
  void fullPass(const Owners& owners);
  void incrementalPass(const Owners& owners);
  // Starts following a process of `task`.
  void start(Followed& t, const ProcStat& st, std::string task);
  // Re-reads a followed process; false when it is gone.
  bool refresh(pid_t pid, Followed& t, ProcStat& st);
  void account(const ProcStat& st, Followed& t, double now, TaskUsage& out);

  ProcessTable own_;
  ProcessTable* table_;
  std::unordered_map<pid_t, Followed> tracked_;
  std::unordered_map<pid_t, ProcStat> fresh_;  // this pass's readings of tracked processes
  std::unordered_set<pid_t> foreign_;
  std::string signature_;
  int sinceFull_ = 0;
  uint64_t fullPasses_ = 0;
  size_t heldFds_ = 0;
  double lastPass_ = 0;  // seconds after boot; 0 before the first pass
};

}  // namespace vantor::runner
