/*
 * Reads Linux /proc to find and describe processes. It lists PIDs, parses /proc/<pid>/stat, reads
 * command lines and NUL-separated environments, and matches listening TCP sockets to the processes
 * that hold them. A run is recognized by a marker entry, kRunMarkerVar=taskKey/runID, which
 * runMarkerEntry builds and which markerEntries and environTextHas find. ProcessTable keeps under
 * mu_ the markers of each process it has seen, keyed by PID and start ticks, plus a mark of the
 * kernel's last PID with a wrap count; Scan uses an earlier mark to look only at PIDs created
 * since then.
 */
#include "runner/proc_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/fd.h"
#include "base/fs.h"
#include "base/strings.h"

namespace vantor::runner {
namespace {

// Large environments exist (a few hundred KiB); a bound keeps a hostile one from costing more.
constexpr size_t kMaxEnviron = 8 << 20;

// Any read failure gives nullopt, so callers treat a vanished process the same as an unreadable
// file.
std::optional<std::string> readProcFile(const std::string& path, size_t limit) {
  auto text = base::fs::ReadFile(path, limit);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The blank-separated words of a line, as views into it.
std::vector<std::string_view> Words(std::string_view line) {
  // Only spaces separate words, and runs of them collapse, so "  a  b" gives {"a", "b"}.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

bool ParsePid(const char* s, pid_t& out) {
  auto end = s + std::strlen(s);
  auto [p, ec] = std::from_chars(s, end, out);
  // The whole name must be digits and the value positive, so entries such as "self" or "net" are
  // skipped.
  return ec == std::errc() && p == end && out > 0;
}

}  // namespace

std::string runMarkerEntry(std::string_view taskKey, std::string_view runID) {
  // Builds the entry exactly as it appears in an environment: for task build and run 7 it is
  // kRunMarkerVar=build/7.
  std::string out(kRunMarkerVar);
  out += '=';
  out += taskKey;
  out += '/';
  out += runID;
  return out;
}

int openPidfd(pid_t pid) {
  // A non-positive PID gets -1 without a syscall; any other PID gets the raw syscall result, which
  // is -1 with errno set on failure.
  if (pid <= 0) return -1;
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

std::optional<ProcStat> readProcStat(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  char buf[1024];
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // One read into a 1 KiB buffer; the text is parsed only if something came back.
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  return parseProcStat(pid, std::string_view(buf, static_cast<size_t>(n)));
}

std::optional<ProcStat> parseProcStat(pid_t pid, std::string_view text) {
  // The command name is in parentheses and may itself hold spaces and parentheses.
  size_t open = text.find('(');
  // Searching for the last parenthesis keeps a name like "a) b" whole, because the fields after
  // the name are numbers and a state letter.
  size_t close = text.rfind(')');
  // close + 2 must leave at least one byte after the ") " that ends the name.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open ||
      close + 2 >= text.size()) {
    return std::nullopt;
  }
  ProcStat st;
  st.pid = pid;
  st.comm.assign(text.substr(open + 1, close - open - 1));
  // Walks the fields after the name without building a list: this runs for every process at
  // every usage sample.
  std::string_view rest = text.substr(close + 2);
  auto num = [](std::string_view s, auto& out) {
    // Parse errors are ignored and leave the field at its default.
    std::from_chars(s.data(), s.data() + s.size(), out);
  };
  uint64_t utime = 0, stime = 0;
  // Field numbers follow proc(5): 3 is the state, 4 the parent, 5 the process group, 14 and 15
  // user and system time, 22 the start time and 24 resident pages.
  int field = 3;  // the state
  size_t i = 0;
  while (i < rest.size() && field <= 24) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    size_t start = i;
    while (i < rest.size() && rest[i] != ' ' && rest[i] != '\n') ++i;
    if (i == start) break;
    std::string_view f = rest.substr(start, i - start);
    switch (field) {
      case 3:
        st.state = f[0];
        break;
      case 4:
        num(f, st.ppid);
        break;
      case 5:
        num(f, st.pgid);
        break;
      case 14:
        num(f, utime);
        break;
      case 15:
        num(f, stime);
        break;
      case 22:
        num(f, st.startTicks);
        break;
      case 24:
        num(f, st.rssPages);
        break;
      default:
        break;
    }
    ++field;
  }
  // field passes 22 only once the start time has been read, and Scan and Markers rely on the start
  // time to tell a reused PID apart.
  if (field <= 22) return std::nullopt;  // no start time
  st.cpuTicks = utime + stime;
  return st;
}

long clockTicksPerSecond() {
  // sysconf is called only once; later calls return the stored value.
  static const long hz = ::sysconf(_SC_CLK_TCK);
  return hz;
}

std::chrono::system_clock::time_point processStartTime(const ProcStat& st) {
  const long hz = clockTicksPerSecond();
  timespec boot{};
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  auto since_boot = std::chrono::seconds(boot.tv_sec) + std::chrono::nanoseconds(boot.tv_nsec);
  auto started =
      std::chrono::nanoseconds(static_cast<int64_t>(st.startTicks) * 1'000'000'000LL / hz);
  auto age = std::chrono::duration_cast<std::chrono::system_clock::duration>(since_boot - started);
  return std::chrono::system_clock::now() - age;
}

std::optional<std::string> readEnviron(pid_t pid) {
  return readProcFile("/proc/" + std::to_string(pid) + "/environ", kMaxEnviron);
}

bool environTextHas(std::string_view env, std::string_view entry) {
  if (entry.empty()) return false;
  size_t pos = 0;
  while ((pos = env.find(entry, pos)) != std::string_view::npos) {
    // A match counts only as a whole entry bounded by NUL or the ends of the text: with
    // "A=1\0AB=12", the entry "B=12" is found inside "AB=12" but rejected.
    bool starts = pos == 0 || env[pos - 1] == '\0';
    size_t end = pos + entry.size();
    bool ends = end == env.size() || env[end] == '\0';
    if (starts && ends) return true;
    pos = end;
  }
  return false;
}

std::vector<std::string_view> markerEntries(std::string_view env) {
  // The views point into env and are valid only while env lives; the callers here copy them into
  // strings.
  std::vector<std::string_view> out;
  std::string prefix(kRunMarkerVar);
  prefix += '=';
  size_t pos = 0;
  while ((pos = env.find(prefix, pos)) != std::string_view::npos) {
    size_t end = env.find('\0', pos);
    if (end == std::string_view::npos) end = env.size();
    // A prefix found in the middle of an entry is skipped together with the rest of that entry.
    if (pos == 0 || env[pos - 1] == '\0') out.push_back(env.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

std::optional<bool> environHas(pid_t pid, std::string_view entry) {
  auto env = readEnviron(pid);
  // nullopt means the environment could not be read; false means it was read and lacks the entry.
  if (!env) return std::nullopt;
  return environTextHas(*env, entry);
}

std::string processCommandLine(pid_t pid) {
  auto text = readProcFile("/proc/" + std::to_string(pid) + "/cmdline", 1 << 20);
  if (!text) return "";
  // Arguments are NUL-separated; they are joined by spaces and the trailing separator is trimmed.
  // An unreadable file gives an empty string.
  std::replace(text->begin(), text->end(), '\0', ' ');
  return std::string(base::TrimSpace(*text));
}

std::vector<ProcStat> listProcesses(pid_t after) {
  std::vector<ProcStat> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  uid_t me = ::geteuid();
  while (struct dirent* de = ::readdir(d)) {
    pid_t pid;
    // PIDs up to after are skipped, which lets Scan look only at processes created since its mark.
    if (!ParsePid(de->d_name, pid) || pid <= after) continue;
    // Root sees every process as its own; others keep to theirs.
    struct stat dst {};
    // Ownership is taken from the owner of the /proc/<pid> directory; an entry that cannot be
    // stat'ed is skipped.
    if (me != 0 && (::fstatat(::dirfd(d), de->d_name, &dst, 0) != 0 || dst.st_uid != me)) {
      continue;
    }
    auto st = readProcStat(pid);
    // Kernel threads are children of kthreadd (2) or kthreadd itself.
    if (!st || st->state == 'Z' || st->ppid == 2 || pid == 2) continue;
    out.push_back(std::move(*st));
  }
  ::closedir(d);
  return out;
}

std::vector<pid_t> listPids() {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (struct dirent* de = ::readdir(d)) {
    pid_t pid;
    // Unlike listProcesses, this filters nothing by owner, state or kernel thread.
    if (ParsePid(de->d_name, pid)) out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

bool ownProcess(pid_t pid) {
  uid_t me = ::geteuid();
  if (me == 0) return true;
  struct stat st {};
  std::string path = "/proc/" + std::to_string(pid);
  // A process that has gone fails the stat and counts as not owned.
  return ::stat(path.c_str(), &st) == 0 && st.st_uid == me;
}

std::optional<PidMark> ProcessTable::Mark() {
  auto text = readProcFile("/proc/sys/kernel/ns_last_pid", 64);
  pid_t last = 0;
  if (!text) return std::nullopt;
  std::string_view digits = base::TrimSpace(*text);
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), last);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  std::lock_guard lock(mu_);
  // A value below the previous one means the counter wrapped: last 32760 followed by 300 adds one
  // wrap.
  if (last < last_mark_.last) ++last_mark_.wraps;
  last_mark_.last = last;
  return last_mark_;
}

std::vector<ProcessTable::Proc> ProcessTable::Scan(bool markers, std::optional<PidMark> since) {
  // Only what was created after `since` can carry its marks, which on a busy machine is a small
  // part of /proc; a wrapped counter makes every PID a candidate again.
  pid_t after = 0;
  if (since) {
    auto now = Mark();
    // Example: since {0, 5000} and now {0, 5200} give after 5000. A changed wrap count, a smaller
    // last or an unreadable mark leaves after at 0, and every PID is scanned.
    if (now && now->wraps == since->wraps && now->last >= since->last) after = since->last;
  }
  std::vector<ProcStat> live = listProcesses(after);
  std::vector<Proc> out;
  out.reserve(live.size());
  // seen becomes the new known_, so it collects only what stays valid after this scan.
  std::unordered_map<pid_t, Known> seen;
  {
    std::lock_guard lock(mu_);
    // What lies below the window was not looked at and stays known.
    for (const auto& [pid, known] : known_) {
      if (pid <= after) seen.emplace(pid, known);
    }
    for (const auto& st : live) {
      auto it = known_.find(st.pid);
      // Requiring the same start ticks keeps a PID reused by a new process from inheriting the old
      // process's markers.
      if (it != known_.end() && it->second.startTicks == st.startTicks) {
        seen[st.pid] = it->second;
      }
    }
  }
  // This loop holds no lock, so reading environments does not block other users of mu_.
  for (const auto& st : live) {
    Proc p{st, {}};
    if (auto it = seen.find(st.pid); it != seen.end()) {
      p.markers = it->second.markers;
    } else if (markers) {
      auto env = readEnviron(st.pid);
      if (env) {
        for (auto m : markerEntries(*env)) p.markers.emplace_back(m);
      }
      // A process caught between its fork and its exec shows its parent's environment; only a
      // readable environment of a settled process is remembered.
      if (env) seen[st.pid] = Known{st.startTicks, p.markers};
    }
    out.push_back(std::move(p));
  }
  std::lock_guard lock(mu_);
  known_ = std::move(seen);  // processes that are gone are forgotten
  return out;
}

std::vector<std::string> ProcessTable::Markers(const ProcStat& st) {
  {
    std::lock_guard lock(mu_);
    auto it = known_.find(st.pid);
    // A cached entry is used only while the start ticks still match.
    if (it != known_.end() && it->second.startTicks == st.startTicks) return it->second.markers;
  }
  std::vector<std::string> markers;
  auto env = readEnviron(st.pid);
  // An unreadable environment returns empty and is not cached, so the next call reads it again.
  if (!env) return markers;
  for (auto m : markerEntries(*env)) markers.emplace_back(m);
  std::lock_guard lock(mu_);
  known_[st.pid] = Known{st.startTicks, markers};
  return markers;
}

std::optional<std::vector<uint64_t>> listeningInodes(int port) {
  std::vector<uint64_t> out;
  bool any = false;
  // IPv4 and IPv6 sockets are listed in separate files, each with a header line that is skipped
  // first.
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto text = readProcFile(file, 64 << 20);
    if (!text) continue;
    any = true;
    std::string_view rest(*text);
    size_t nl = rest.find('\n');
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);  // header
    while (!rest.empty()) {
      nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      std::vector<std::string_view> f = Words(line);
      // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
      if (f.size() < 10 || f[3] != "0A") continue;
      size_t colon = f[1].rfind(':');
      if (colon == std::string_view::npos) continue;
      unsigned local_port = 0;
      // The port is hex after the last colon, so "0100007F:1F90" gives 8080.
      std::from_chars(f[1].data() + colon + 1, f[1].data() + f[1].size(), local_port, 16);
      if (static_cast<int>(local_port) != port) continue;
      uint64_t inode = 0;
      std::from_chars(f[9].data(), f[9].data() + f[9].size(), inode);
      if (inode != 0) out.push_back(inode);
    }
  }
  // nullopt only when neither file could be read; readable files with no listener on the port give
  // an empty list.
  if (!any) return std::nullopt;
  return out;
}

bool holdsSocket(pid_t pid, const std::vector<uint64_t>& inodes) {
  if (inodes.empty()) return false;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  // A process whose fd directory cannot be opened counts as not holding the socket.
  if (d == nullptr) return false;
  bool found = false;
  char link[64];
  // The loop stops at the first descriptor whose socket inode is in the list.
  while (!found) {
    struct dirent* de = ::readdir(d);
    if (de == nullptr) break;
    if (de->d_name[0] == '.') continue;
    // Each fd entry is a link; a socket reads as socket:[<inode>], and the link must fit in 63
    // bytes.
    ssize_t n = ::readlinkat(::dirfd(d), de->d_name, link, sizeof link - 1);
    if (n <= 0) continue;
    std::string_view target(link, static_cast<size_t>(n));
    if (target.substr(0, 8) != "socket:[" || target.back() != ']') continue;
    uint64_t inode = 0;
    std::from_chars(target.data() + 8, target.data() + target.size() - 1, inode);
    found = std::find(inodes.begin(), inodes.end(), inode) != inodes.end();
  }
  ::closedir(d);
  return found;
}

}  // namespace vantor::runner
