#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "runner/task_state.h"

// The layout of run directories on disk, known here and nowhere else. A task's runs live in
// <logs root>/<task name>/<run ID>/, each holding the runner log, the state record and one
// stdout and one stderr log per process (the previous ones kept as .prev files). Beside the runs,
// latest.txt holds the newest run's ID and the `latest` link points at its directory.
namespace vantor::runner {

// "20240309-140500.041250300": local start time with nine digits of nanoseconds.
std::string NewRunID(base::SysTime t);

// Whether name has the form of a run ID: 8 digits, "-", 6 digits, ".", 9 digits.
bool looksLikeRunID(std::string_view name);

class RunDir;

// The directory of one task's runs.
class TaskLogDir {
 public:
  TaskLogDir() = default;
  explicit TaskLogDir(std::string path) : path_(std::move(path)) {}
  // <logs root>/<task name>.
  TaskLogDir(std::string_view logs_root, std::string_view task_name);

  const std::string& Path() const { return path_; }
  bool Empty() const { return path_.empty(); }
  RunDir Run(std::string_view run_id) const;

  // The real directories (not links) named like run IDs, newest first: run IDs are local start
  // times, so their byte order is their age.
  std::vector<std::string> RunIDs() const;
  // What latest.txt and the latest link name, whatever that is; retention keeps those.
  std::set<std::string> LatestNames() const;
  // The latest run that holds a state record: the run the link names, else the one latest.txt
  // names. Only a plain name beside latest is followed, and only to a real directory.
  std::optional<RunDir> LatestRun() const;
  // Makes run_id the latest run: latest.txt holds it, latest links to it.
  void MarkLatest(std::string_view run_id) const;

 private:
  std::string path_;
};

// One run's directory, as a state record names it (its LogDir).
class RunDir {
 public:
  RunDir() = default;
  explicit RunDir(std::string path) : path_(std::move(path)) {}

  const std::string& Path() const { return path_; }
  bool Empty() const { return path_.empty(); }
  TaskLogDir Task() const;
  // A file of the run by its name.
  std::string File(std::string_view name) const;
  std::string StatePath() const;

  // The log file names of a process, as the log endpoints list them.
  static std::string StdoutLogName(std::string_view process);
  static std::string StderrLogName(std::string_view process);

  // Creates the directory; the runner log and state record of an earlier start of the same run
  // ID become .prev files, and the runner log starts empty.
  base::Status Create() const;
  // Moves a process's logs to their .prev names and opens fresh ones for its stdout and stderr.
  base::Result<std::pair<base::Fd, base::Fd>> OpenProcessLogs(std::string_view process) const;
  // Appends "<RFC 3339 time> <line>\n" to the runner log in one write. Failures are dropped, and
  // an empty or missing directory gets nothing.
  void AppendLog(std::string_view line) const;

  // Writes the state record through a temporary file renamed over it, so a reader never sees a
  // torn record.
  base::Status WriteState(const TaskState& s) const;
  // Whether this is a real directory (not a link) holding a regular state record.
  bool HasState() const;
  // Reads the state record without following a link and with a size cap.
  base::Result<TaskState> ReadState() const;

  // The file bash reads through BASH_ENV after the login files: the run's, for its commands and
  // the processes without an env of their own, and that of the n-th declared process (from 1).
  static std::string LoginEnvName();
  static std::string LoginEnvName(size_t process);
  // Whether `name` (relative to the run directory) is one of the run's files that hold env
  // values unmasked, which the log routes neither list nor serve.
  static bool IsPrivateFile(std::string_view name);
  // Writes a file of the run that only the daemon's user may read.
  base::Status WritePrivate(std::string_view name, std::string_view data) const;

 private:
  // Moves cur to prev when cur exists; failures are ignored.
  void Rotate(std::string_view cur, std::string_view prev) const;

  std::string path_;
};

}  // namespace vantor::runner
