/*
 * Free functions over plain path strings that handle a run's files. They produce a run ID from a
 * start time, append to a timestamped runner log, rotate files to .prev names, prepare a fresh run
 * directory, set the latest markers and write atomic state records. Every function except
 * writeJSON ignores failures.
 */
#include "runner/run_logs.h"

#include <fcntl.h>
#include <fmt/format.h>

#include "base/fd.h"
#include "base/fs.h"
#include "base/paths.h"

namespace vantor::runner {

namespace fs = base::fs;
namespace path = base::path;

std::string NewRunID(base::SysTime t) {
  // A time before the epoch gives a negative remainder, which is moved into the range 0 to
  // 999999999.
  int64_t nanos = base::UnixNanos(t) % 1000000000;
  if (nanos < 0) nanos += 1000000000;
  return base::FormatLocal(t, "%Y%m%d-%H%M%S") + fmt::format(".{:09d}", nanos);
}

void appendRunnerLog(const std::string& dir, std::string_view line) {
  if (dir.empty()) return;
  auto fd = base::OpenFile(path::Join(dir, "vantor.log"), O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (!fd) return;
  std::string entry = base::FormatRFC3339(std::chrono::system_clock::now());
  entry += ' ';
  entry += line;
  entry += '\n';
  (void)base::WriteAll(fd->Get(), entry);
}

void rotateFile(const std::string& dir, const std::string& curName, const std::string& prevName) {
  if (dir.empty() || curName.empty() || prevName.empty()) return;
  std::string cur = path::Join(dir, curName);
  if (!fs::Lstat(cur)) return;
  std::string prev = path::Join(dir, prevName);
  (void)fs::Remove(prev);
  (void)fs::Rename(cur, prev);
}

void prepareRunLogs(const std::string& logDir) {
  // Rotation runs before MkdirAll, so on a new directory it finds nothing and does nothing.
  rotateFile(logDir, "vantor.log", "vantor.prev.log");
  rotateFile(logDir, "state.json", "state.prev.json");
  if (logDir.empty()) return;
  (void)fs::MkdirAll(logDir, 0755);
  (void)fs::WriteFile(path::Join(logDir, "vantor.log"), "", 0644);
}

void markLatestRun(const std::string& baseLogDir, const std::string& runID) {
  (void)fs::MkdirAll(baseLogDir, 0755);
  // Replaced, not rewritten in place: whatever was planted there cannot block the write.
  (void)fs::WriteFileAtomic(path::Join(baseLogDir, "latest.txt"), runID + "\n", 0644);
  std::string link = path::Join(baseLogDir, "latest");
  (void)fs::Remove(link);
  (void)fs::Symlink(runID, link);
}

base::Status writeJSON(const std::string& path, const TaskState& s) {
  // Mode 0666, replaced through a temporary file.
  return fs::WriteFileAtomic(path, EncodeTaskState(s), 0666);
}

}  // namespace vantor::runner
