/*
 * Maps a task's log tree to paths and manages its files. TaskLogDir lists the run directories that
 * sit beside latest.txt and the latest link, finds the latest run and moves those markers. RunDir
 * builds paths inside one run and creates, rotates, writes and reads its files. OpenProcessLogs
 * and AppendLog only open files and do not make the directory, so Create comes first. Readers of
 * what may have been planted on disk use lstat, plain names and no-follow opens, and cap how much
 * they read.
 */
#include "runner/run_dir.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/fs.h"
#include "base/paths.h"
#include "base/strings.h"

namespace vantor::runner {

namespace fs = base::fs;
namespace path = base::path;

namespace {

// The names of the files inside each run directory; latest.txt and latest sit one level up, beside
// the runs.
constexpr const char* kStateFile = "state.json";
constexpr const char* kStatePrevFile = "state.prev.json";
constexpr const char* kRunnerLog = "vantor.log";
constexpr const char* kRunnerPrevLog = "vantor.prev.log";
constexpr const char* kLatestFile = "latest.txt";
constexpr const char* kLatestLink = "latest";
// latest.txt holds one run ID; a bound keeps a planted file from costing memory.
constexpr size_t kMaxLatestBytes = 4096;
// State records are small; the same reason.
constexpr size_t kMaxStateBytes = 4 << 20;

bool Digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string NewRunID(base::SysTime t) {
  // % keeps the sign of a time before the epoch: -1 ns gives -1, which is shifted to 999999999 so
  // the field stays nine digits.
  int64_t nanos = base::UnixNanos(t) % 1000000000;
  if (nanos < 0) nanos += 1000000000;
  return base::FormatLocal(t, "%Y%m%d-%H%M%S") + fmt::format(".{:09d}", nanos);
}

// Offsets are 0-7 date, 8 '-', 9-14 time, 15 '.', 16-24 nanoseconds; checking the size first keeps
// every substr in range.
bool looksLikeRunID(std::string_view n) {
  return n.size() == 25 && Digits(n.substr(0, 8)) && n[8] == '-' && Digits(n.substr(9, 6)) &&
         n[15] == '.' && Digits(n.substr(16, 9));
}

// ---- TaskLogDir

TaskLogDir::TaskLogDir(std::string_view logs_root, std::string_view task_name)
    : path_(path::Join(logs_root, task_name)) {}

RunDir TaskLogDir::Run(std::string_view run_id) const { return RunDir(path::Join(path_, run_id)); }

std::vector<std::string> TaskLogDir::RunIDs() const {
  std::vector<std::string> runs;
  if (path_.empty()) return runs;
  auto entries = fs::ReadDir(path_);
  if (!entries) return runs;
  // ReadDir reports links as links: only real directories are runs.
  for (const auto& e : *entries) {
    if (e.is_dir && !e.is_symlink && looksLikeRunID(e.name)) runs.push_back(e.name);
  }
  // Sorting through reverse iterators puts the greatest name first, for example 20240310-...
  // before 20240309-....
  std::sort(runs.rbegin(), runs.rend());
  return runs;
}

std::set<std::string> TaskLogDir::LatestNames() const {
  std::set<std::string> out;
  if (path_.empty()) return out;
  // Neither value is checked: a link target with a slash can land in the set, but it matches no
  // run ID and so protects nothing extra; a name found in both sources counts once.
  if (auto latest = fs::ReadFile(path::Join(path_, kLatestFile), kMaxLatestBytes)) {
    out.insert(std::string(base::TrimSpace(*latest)));
  }
  if (auto link = fs::ReadLink(path::Join(path_, kLatestLink))) out.insert(*link);
  return out;
}

std::optional<RunDir> TaskLogDir::LatestRun() const {
  if (path_.empty()) return std::nullopt;
  // The latest link is followed only to the run directory beside it, as the runner makes it.
  if (auto target = fs::ReadLink(path::Join(path_, kLatestLink));
      target && path::IsPlainName(*target)) {
    RunDir run = Run(*target);
    if (run.HasState()) return run;
  }
  // Reached when the link is missing, is not a plain name, or names a run without a state record.
  auto latest = fs::ReadFile(path::Join(path_, kLatestFile), kMaxLatestBytes);
  if (!latest) return std::nullopt;
  std::string_view run_id = base::TrimSpace(*latest);
  // A name that holds a path, such as ../../elsewhere, ends the lookup here.
  if (!path::IsPlainName(run_id)) return std::nullopt;
  RunDir run = Run(run_id);
  if (!run.HasState()) return std::nullopt;
  return run;
}

void TaskLogDir::MarkLatest(std::string_view run_id) const {
  (void)fs::MkdirAll(path_, 0755);
  // Replaced, not rewritten in place: whatever was planted there cannot block the write.
  (void)fs::WriteFileAtomic(path::Join(path_, kLatestFile), std::string(run_id) + "\n", 0644);
  // latest.txt already holds run_id while the old link is gone, so LatestRun still finds the run
  // through it; failures of all three steps are ignored.
  std::string link = path::Join(path_, kLatestLink);
  (void)fs::Remove(link);
  (void)fs::Symlink(std::string(run_id), link);
}

// ---- RunDir

TaskLogDir RunDir::Task() const { return TaskLogDir(path::Dir(path_)); }

std::string RunDir::File(std::string_view name) const { return path::Join(path_, name); }

std::string RunDir::StatePath() const { return File(kStateFile); }

std::string RunDir::StdoutLogName(std::string_view process) {
  return std::string(process) + ".stdout.log";
}

std::string RunDir::StderrLogName(std::string_view process) {
  return std::string(process) + ".stderr.log";
}

void RunDir::Rotate(std::string_view cur_name, std::string_view prev_name) const {
  if (path_.empty()) return;
  std::string cur = File(cur_name);
  // Uses lstat, so a link or any other entry counts as present; with no current file, an older
  // .prev is left as it is.
  if (!fs::Lstat(cur)) return;
  std::string prev = File(prev_name);
  (void)fs::Remove(prev);
  (void)fs::Rename(cur, prev);
}

base::Status RunDir::Create() const {
  if (path_.empty()) return base::Fail("run directory missing");
  VANTOR_TRY(fs::MkdirAll(path_, 0755));
  // After this, a restarted run has no state.json until WriteState runs, so HasState is false in
  // between.
  Rotate(kRunnerLog, kRunnerPrevLog);
  Rotate(kStateFile, kStatePrevFile);
  (void)fs::WriteFile(File(kRunnerLog), "", 0644);
  return base::Ok();
}

base::Result<std::pair<base::Fd, base::Fd>> RunDir::OpenProcessLogs(
    std::string_view process) const {
  // The process name becomes a file name here: it must not climb out of the run directory.
  VANTOR_TRY(base::path::CheckPlainName("process name", process));
  std::string out_name = StdoutLogName(process);
  std::string err_name = StderrLogName(process);
  // Rotation comes before the O_TRUNC open so the earlier output survives as .prev; O_NOFOLLOW
  // makes the open fail when the log name is a link.
  Rotate(out_name, std::string(process) + ".stdout.prev.log");
  Rotate(err_name, std::string(process) + ".stderr.prev.log");
  auto out = base::OpenFile(File(out_name), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
  if (!out) return base::Fail(out.error());
  auto err = base::OpenFile(File(err_name), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
  if (!err) return base::Fail(err.error());
  return std::make_pair(std::move(*out), std::move(*err));
}

void RunDir::AppendLog(std::string_view line) const {
  if (path_.empty()) return;
  auto fd = base::OpenFile(File(kRunnerLog), O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (!fd) return;
  // The whole line is built first so it goes out in one O_APPEND write; the file may be created,
  // but its directory is not.
  std::string entry = base::FormatRFC3339(std::chrono::system_clock::now());
  entry += ' ';
  entry += line;
  entry += '\n';
  (void)base::WriteAll(fd->Get(), entry);
}

base::Status RunDir::WriteState(const TaskState& s) const {
  if (path_.empty()) return base::Fail("run directory missing");
  return fs::WriteFileAtomic(StatePath(), EncodeTaskState(s), 0666);
}

bool RunDir::HasState() const {
  if (path_.empty()) return false;
  auto st = fs::Lstat(StatePath());
  auto d = fs::Lstat(path_);
  // Both come from lstat, so a link used as the run directory or as the state file gives false.
  return st && d && S_ISREG(st->st_mode) && S_ISDIR(d->st_mode);
}

base::Result<TaskState> RunDir::ReadState() const {
  // A path of only whitespace is refused too.
  if (base::TrimSpace(path_).empty()) return base::Fail("run directory missing");
  // Inside a run directory no link is followed and nothing blocks.
  auto dir = base::OpenFile(path_, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!dir) return base::Fail(dir.error());
  std::string file = StatePath();
  // Opened relative to the no-follow directory descriptor, so neither the directory nor the file
  // may be a link, and reading stops at 4 MiB.
  auto fd = fs::OpenRegularAt(dir->Get(), kStateFile, file);
  if (!fd) return base::Fail(fd.error());
  auto data = fs::ReadAll(fd->Get(), file, kMaxStateBytes);
  if (!data) return base::Fail(data.error());
  return DecodeTaskState(*data);
}

std::string RunDir::LoginEnvName() { return "login-env.sh"; }

std::string RunDir::LoginEnvName(size_t process) {
  // Process 2 gives login-env.2.sh.
  return "login-env." + std::to_string(process) + ".sh";
}

// login-env.sh and login-env.2.sh both match; a name with a slash does not.
bool RunDir::IsPrivateFile(std::string_view name) {
  // The prefix alone: the temporary files they are written through are private too.
  return name.starts_with("login-env.") && name.find('/') == std::string_view::npos;
}

base::Status RunDir::WritePrivate(std::string_view name, std::string_view data) const {
  if (path_.empty()) return base::Fail("run directory missing");
  // Mode 0600, written with the same atomic replace as WriteState.
  return fs::WriteFileAtomic(File(name), data, 0600);
}

}  // namespace vantor::runner
