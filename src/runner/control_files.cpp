/*
 * Reads and clears the control files that steer a task, and carries out what they ask through the
 * Manager. Every open goes through OpenControlFile, and ReadIfExists turns a missing or refused
 * file into "no content", so such a file asks for nothing instead of failing a poll.
 * StopIfRequested and ApplyStateFile look up the task's files through the manager, skip any file
 * the optional ControlDirCache rules out for the current pass, then read and act; PrimeStateFile
 * claims the current state command without acting. A cache owner calls BeginPass before each round
 * of MayExist calls, so each directory is looked at once per pass.
 */
#include "runner/control_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "base/fd.h"
#include "base/fs.h"
#include "base/paths.h"
#include "base/strings.h"
#include "runner/manager.h"

namespace vantor::runner {
namespace {

// Opens a control file for reading or writing: never through a link as its last element, and,
// with `allowed`, only when the file lies within one of those directories.
base::Result<base::Fd> OpenControlFile(const std::string& path,
                                       const std::vector<std::string>& allowed, int flags) {
  // An empty `allowed` becomes "/", which holds every path, so only the other checks of
  // OpenRegularInside still apply.
  return base::fs::OpenRegularInside(
      path, allowed.empty() ? std::vector<std::string>{"/"} : allowed, flags);
}

// The file's contents, or nullopt when it does not exist or leads outside `allowed` (such a path
// was reported when the task was loaded; a link planted later asks for nothing either).
base::Result<std::optional<std::string>> ReadIfExists(const std::string& path,
                                                      const std::vector<std::string>& allowed) {
  auto fd = OpenControlFile(path, allowed, O_RDONLY);
  if (!fd) {
    const base::Error& err = fd.error();
    // These errors count as a missing file and read as nullopt; any other error is passed on to
    // the caller.
    if (err.IsNotExist() || err.Is(std::errc::too_many_symbolic_link_levels) ||
        err.Is(std::errc::operation_not_permitted)) {
      return std::optional<std::string>();
    }
    return base::Fail(fd.error());
  }
  auto data = base::fs::ReadAll(fd->Get(), path);
  if (!data) return base::Fail(data.error());
  return std::optional<std::string>(std::move(*data));
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The first two white-space separated words of line.
std::pair<std::string_view, std::string_view> FirstWords(std::string_view line) {
  // Words beyond the end of the line stay empty: "stop  a b c" gives ("stop", "a"), and a blank
  // line gives two empty views.
  std::string_view words[2];
  size_t i = 0;
  for (auto& w : words) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !IsBlank(line[i])) ++i;
    // When the scan has reached the end, start equals i and the word is empty.
    w = line.substr(start, i - start);
  }
  return {words[0], words[1]};
}

}  // namespace

base::Result<bool> readStopFile(const std::string& path, const std::vector<std::string>& allowed) {
  // An empty path means the task has no stop file; nothing is opened.
  if (path.empty()) return false;
  auto data = ReadIfExists(path, allowed);
  if (!data) return base::Fail(data.error());
  // The search is case-sensitive: "stop" asks for nothing, "please STOP now" asks for a stop.
  return data->has_value() && (*data)->find("STOP") != std::string::npos;
}

void clearStopFile(const std::string& path, const std::vector<std::string>& allowed) {
  // Truncated only once it is known to be a regular file inside: opening with O_TRUNC would
  // empty whatever a link or a FIFO stood for.
  auto fd = OpenControlFile(path, allowed, O_WRONLY);
  // Both a failed open and a failed ftruncate are silent; a missing file is never created, since
  // no O_CREAT is passed.
  if (fd) (void)::ftruncate(fd->Get(), 0);
}

base::Result<StateFileCommand> readStateFileCommand(const std::string& path,
                                                    const std::vector<std::string>& allowed) {
  if (path.empty()) return StateFileCommand{};
  auto data = ReadIfExists(path, allowed);
  if (!data) return base::Fail(data.error());
  if (!data->has_value()) return StateFileCommand{};
  // Trimming the whole text first skips leading blank lines: "\n  STOP\nRESTART 2" yields the line
  // "STOP", and later lines are ignored.
  std::string_view text = base::TrimSpace(**data);
  std::string_view line = base::TrimSpace(text.substr(0, text.find('\n')));
  auto [verb_word, token] = FirstWords(line);
  std::string verb = base::ToUpper(verb_word);
  // The verb is compared upper-cased, so "restart" counts; any other verb gives an empty command.
  if (verb != "STOP" && verb != "RESTART") return StateFileCommand{};
  StateFileCommand cmd{verb, verb};
  // Only the second word joins the fingerprint: "restart build-7" gives "RESTART build-7", so
  // writing the same verb with a new token makes a new command.
  if (!token.empty()) cmd.fingerprint += " " + std::string(token);
  return cmd;
}

namespace {

std::chrono::system_clock::time_point TimeOf(const timespec& ts) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

void ControlDirCache::BeginPass() {
  constexpr uint64_t kForgetAfter = 1024;
  // pass_ starts at 1, so the first BeginPass makes it 2. Every 1024th pass drops directories not
  // looked at in the last 1024 passes: at pass 2048, entries last seen before pass 1024 go.
  if (++pass_ % kForgetAfter != 0) return;
  std::erase_if(dirs_, [&](const auto& kv) { return kv.second.pass + kForgetAfter < pass_; });
}

bool ControlDirCache::MayExist(const std::string& path) {
  if (path.empty()) return false;
  std::string dir = base::path::Dir(path);
  // A new entry has pass 0, which pass_ never equals, so it is refreshed on first use.
  Dir& d = dirs_[dir];
  if (d.pass != pass_) {
    Refresh(dir, d);
    d.pass = pass_;
  }
  if (!d.exists) return false;
  // An existing directory without a listing (too large, unreadable, or not statted) cannot rule a
  // file out; the open decides.
  if (!d.listed) return true;
  return d.names.count(base::path::Base(path)) > 0;
}

void ControlDirCache::Refresh(const std::string& path, Dir& d) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Only a directory that is not there rules its files out; any other failure leaves the
    // files to be opened.
    d.exists = !(errno == ENOENT || errno == ENOTDIR);
    d.listed = false;
    return;
  }
  d.exists = true;
  // A path that exists but is not a directory holds no files, so everything under it is ruled out.
  if (!S_ISDIR(st.st_mode)) {
    d.exists = false;
    d.listed = false;
    return;
  }
  // The old listing is kept only when the directory is the same inode with unchanged times, listed
  // at least settle_ after both times. With 3 s settle, mtime at 10:00:00 and listing at 10:00:01,
  // it is listed again; from a listing at 10:00:03 on, it is reused.
  if (d.listed && d.st.st_dev == st.st_dev && d.st.st_ino == st.st_ino &&
      SameTime(d.st.st_mtim, st.st_mtim) && SameTime(d.st.st_ctim, st.st_ctim) &&
      d.listedAt - TimeOf(st.st_mtim) >= settle_ && d.listedAt - TimeOf(st.st_ctim) >= settle_) {
    return;
  }
  // The time is taken before reading, so an entry made during the listing counts as newer.
  auto now = std::chrono::system_clock::now();
  // Reset first, so a failed opendir leaves the directory existing but unlisted, and MayExist
  // returns true.
  d.listed = false;
  d.names.clear();
  DIR* dp = ::opendir(path.c_str());
  if (!dp) return;
  ++listings_;
  bool complete = true;
  while (true) {
    // errno is cleared so that a null from readdir can tell the end of the directory from a read
    // error.
    errno = 0;
    dirent* e = ::readdir(dp);
    if (!e) {
      complete = errno == 0;
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // More than kMaxListed entries abandons the listing; files there are opened directly.
    if (d.names.size() >= kMaxListed) {
      complete = false;
      break;
    }
    d.names.emplace(name);
  }
  ::closedir(dp);
  // A partial listing proves no absence, so its names are dropped and `listed` stays false.
  if (!complete) {
    d.names.clear();
    return;
  }
  d.listed = true;
  // st and listedAt are stored only for a complete listing; the reuse check above compares against
  // them.
  d.st = st;
  d.listedAt = now;
}

// ---- the steps the main loop takes for each task with a control file

base::Result<bool> StopIfRequested(Manager& m, const base::Context& ctx, const std::string& name,
                                   ControlDirCache* dirs, Carry carry) {
  auto files = m.ControlFilesOf(name);
  if (!files) return base::Fail("task not found");
  // The cache only ever rules a file out; a file it cannot rule out is still read.
  if (dirs && !dirs->MayExist(files->StopFile)) return false;
  auto requested = readStopFile(files->StopFile, files->Allowed);
  if (!requested) return base::Fail(requested.error());
  if (!*requested) return false;
  // The file is emptied before the stop is carried out, so the next poll does not see the same
  // STOP again, even when the stop fails.
  clearStopFile(files->StopFile, files->Allowed);
  VANTOR_TRY(carry == Carry::kAsync ? m.StopAsync(name) : m.Stop(ctx, name));
  return true;
}

base::Result<bool> ApplyStateFile(Manager& m, const base::Context& ctx, const std::string& name,
                                  ControlDirCache* dirs, Carry carry) {
  auto files = m.ControlFilesOf(name);
  if (!files) return base::Fail("task not found");
  // A task without a state file is never opened or claimed.
  if (files->StateFile.empty()) return false;
  if (dirs && !dirs->MayExist(files->StateFile)) return false;
  auto cmd = readStateFileCommand(files->StateFile, files->Allowed);
  if (!cmd) return base::Fail(cmd.error());
  // No command, or the fingerprint already applied, means there is nothing new to do.
  if (cmd->fingerprint.empty() || cmd->action.empty() ||
      cmd->fingerprint == files->LastStateApplied) {
    return false;
  }
  // The claim comes before the action, so the fingerprint stays taken even if the stop or restart
  // then fails; a refused claim does nothing.
  if (!m.ClaimStateCommand(name, cmd->fingerprint)) return false;
  bool async = carry == Carry::kAsync;
  // readStateFileCommand yields only STOP or RESTART as non-empty actions, so the else branch
  // restarts.
  if (cmd->action == "STOP") {
    VANTOR_TRY(async ? m.StopAsync(name) : m.Stop(ctx, name));
  } else {
    VANTOR_TRY(async ? m.RestartAsync(name) : m.Restart(ctx, name));
  }
  return true;
}

base::Result<std::string> PrimeStateFile(Manager& m, const std::string& name) {
  auto files = m.ControlFilesOf(name);
  if (!files) return base::Fail("task not found");
  // No state file gives an empty fingerprint, which PrimeAllStateFiles leaves out of its list.
  if (files->StateFile.empty()) return std::string();
  auto cmd = readStateFileCommand(files->StateFile, files->Allowed);
  if (!cmd) return base::Fail(cmd.error());
  // The claim's result is ignored; the fingerprint is returned either way. No cache is consulted
  // here: the file is read directly.
  if (!cmd->fingerprint.empty()) (void)m.ClaimStateCommand(name, cmd->fingerprint);
  return cmd->fingerprint;
}

base::Result<std::vector<std::string>> PrimeAllStateFiles(Manager& m) {
  std::vector<std::string> primed;
  for (const auto& key : m.TaskNames()) {
    auto fp = PrimeStateFile(m, key);
    // The first error ends the loop; tasks after it are not primed.
    if (!fp) return base::Fail(fp.error());
    if (!fp->empty()) primed.push_back(key + " (" + *fp + ")");
  }
  return primed;
}

}  // namespace vantor::runner
