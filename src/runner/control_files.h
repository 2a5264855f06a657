#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/result.h"

// Control files other tools write to steer a task: the stop file and the state file.
namespace vantor::runner {

class Manager;
class ControlDirCache;

// Control files are read and cleared only as regular files reached without a link as their
// last element and, with a non-empty `allowed`, lying within one of those directories (the
// task's project and trusted directories); anything else asks for nothing.

// Whether the stop file asks for a stop (holds "STOP" anywhere). A missing file or an empty
// path asks for nothing.
base::Result<bool> readStopFile(const std::string& path,
                                const std::vector<std::string>& allowed = {});

// Empties the stop file; a file that vanished is not recreated. Failures are ignored.
void clearStopFile(const std::string& path, const std::vector<std::string>& allowed = {});

struct StateFileCommand {
  std::string action;       // "STOP", "RESTART" or empty
  std::string fingerprint;  // upper-cased verb, plus " <token>" when there is one
};

// The command on the first meaningful line of a state file; empty when there is none.
base::Result<StateFileCommand> readStateFileCommand(const std::string& path,
                                                    const std::vector<std::string>& allowed = {});

// Knows which control files certainly do not exist, so that a poll of many absent files costs a
// look per directory instead of an open per file. A directory is looked at (one stat) once per
// pass; its listing is kept while its identity, mtime and ctime stay as they were when it was
// listed, and it is listed again while those are less than kSettle older than the listing (a
// change within the file system's timestamp granularity, up to 2 s on some, leaves them equal).
// Files the listing holds are read as before: a change of their contents leaves the directory as it
// was. Not synchronised: one owner (the main loop) uses it.
class ControlDirCache {
 public:
  // Larger directories are not listed: their files are opened directly.
  static constexpr size_t kMaxListed = 256;
  static constexpr std::chrono::seconds kSettle{3};

  explicit ControlDirCache(std::chrono::milliseconds settle = kSettle) : settle_(settle) {}

  // Starts a pass: every directory is looked at again on first use. Directories no pass asked
  // about for a long while are forgotten.
  void BeginPass();
  // False only when `path` certainly does not exist in this pass.
  bool MayExist(const std::string& path);
  // Directories listed so far (for tests and benchmarks).
  uint64_t Listings() const { return listings_; }

 private:
  struct Dir {
    uint64_t pass = 0;    // the pass it was last looked at in
    bool exists = true;   // false: the directory is certainly absent
    bool listed = false;  // names hold its entries as of `listedAt`
    struct stat st {};    // as of the listing
    std::chrono::system_clock::time_point listedAt;
    std::unordered_set<std::string> names;
  };
  void Refresh(const std::string& path, Dir& d);

  std::chrono::milliseconds settle_;
  uint64_t pass_ = 1;
  uint64_t listings_ = 0;
  std::unordered_map<std::string, Dir> dirs_;
};

// How a control-file command is carried out: in the caller's thread, or handed to the
// manager's asynchronous operations (a caller that must never block, such as the main loop).
enum class Carry { kWait, kAsync };

// Stops the task when its stop file holds "STOP", emptying the file; true when stopped (or,
// kAsync, when the stop was accepted). A caller polling many tasks (the main loop) passes
// `dirs`: a file it knows to be absent in its current pass is not opened.
base::Result<bool> StopIfRequested(Manager& m, const base::Context& ctx, const std::string& name,
                                   ControlDirCache* dirs = nullptr, Carry carry = Carry::kWait);
// Carries out a new command of the task's state file once per fingerprint; true when one was
// carried out (its error, if any, is the result instead). `dirs` and `carry` as for
// StopIfRequested.
base::Result<bool> ApplyStateFile(Manager& m, const base::Context& ctx, const std::string& name,
                                  ControlDirCache* dirs = nullptr, Carry carry = Carry::kWait);
// Remembers the state file's current command as carried out; returns its fingerprint.
base::Result<std::string> PrimeStateFile(Manager& m, const std::string& name);
// PrimeStateFile for every task; "<key> (<fingerprint>)" for each task primed.
base::Result<std::vector<std::string>> PrimeAllStateFiles(Manager& m);

}  // namespace vantor::runner
