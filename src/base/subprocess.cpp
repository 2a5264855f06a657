/*
 * Starts child processes with posix_spawn, tracks each one through a pidfd and collects its exit
 * status. Start resolves the program with LookPath and wires stdio to the given fds or /dev/null.
 * It also resets signal dispositions and the mask, optionally makes the child a process-group
 * leader, then opens the pidfd that Child::Wait polls beside the context's wake fd. Child's
 * waited_ flag makes reaping happen once: an unwaited handle kills and reaps its child on
 * destruction. RunCapture layers two pipes over Start, drains them until both close, then waits.
 */
#include "base/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/paths.h"
#include "base/strings.h"

extern char** environ;

namespace vantor::base {
namespace {

// Flags are zero; a negative result leaves errno set, which Start reads right after.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Only normal exits and signal deaths are decoded; any other status leaves exited false and signal
// 0.
ExitInfo FromStatus(int status) {
  ExitInfo info;
  if (WIFEXITED(status)) {
    info.exited = true;
    info.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    info.signal = WTERMSIG(status);
  }
  return info;
}

// Reaps pid, retrying on EINTR.
Result<ExitInfo> ReapPid(pid_t pid) {
  int status = 0;
  // No options are passed, so only termination ends the wait; an interrupted call is simply
  // retried.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(Error::Errno("wait", errno));
  }
  return FromStatus(status);
}

}  // namespace

std::string ExitInfo::String() const {
  if (exited) return "exit status " + std::to_string(code);
  const char* name = nullptr;
  switch (signal) {
    case SIGKILL:
      name = "killed";
      break;
    case SIGTERM:
      name = "terminated";
      break;
    case SIGINT:
      name = "interrupt";
      break;
    case SIGHUP:
      name = "hangup";
      break;
    case SIGQUIT:
      name = "quit";
      break;
    case SIGSEGV:
      name = "segmentation fault";
      break;
    case SIGABRT:
      name = "aborted";
      break;
    case SIGPIPE:
      name = "broken pipe";
      break;
    default:
      break;
  }
  // Signals without a listed name fall back to their number after "signal: ".
  return name ? std::string("signal: ") + name : "signal: " + std::to_string(signal);
}

// The moved-from handle gets pid -1 and waited_ true, so its destructor and Signal do nothing.
Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::move(o.pidfd_)),
      own_group_(o.own_group_),
      waited_(std::exchange(o.waited_, true)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // Running the destructor first kills and reaps any child this handle still owned before it
    // takes over o's.
    this->~Child();
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::move(o.pidfd_);
    own_group_ = o.own_group_;
    waited_ = std::exchange(o.waited_, true);
  }
  return *this;
}

Child::~Child() {
  // waited_ defaults to true, so a default-constructed Child never signals or reaps anything.
  if (!waited_ && pid_ > 0) {
    (void)Signal(SIGKILL);
    (void)ReapPid(pid_);
    waited_ = true;
  }
}

Status Child::Signal(int sig) const {
  // Refuses once reaped, because the pid may by then belong to an unrelated process.
  if (pid_ <= 0 || waited_) return Fail("process already finished");
  // A negative pid targets the whole process group, which exists only when Start gave the child
  // its own group.
  if (::kill(own_group_ ? -pid_ : pid_, sig) != 0) return Fail(Error::Errno("kill", errno));
  return Ok();
}

Result<ExitInfo> Child::Wait(const Context& ctx) {
  if (waited_) return Fail("wait: no child");
  while (true) {
    // The wake fd can be negative, and then only the pidfd is polled (nfds 1).
    pollfd fds[2] = {{pidfd_.Get(), POLLIN, 0}, {ctx.WakeFd(), POLLIN, 0}};
    int timeout = ctx.PollTimeoutMs(-1);
    int n = ::poll(fds, fds[1].fd >= 0 ? 2 : 1, timeout);
    if (n < 0 && errno != EINTR) return Fail(Error::Errno("poll", errno));
    // A readable pidfd means the child has exited but is not yet reaped; a zero return from a
    // timeout falls through to the Done check.
    if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) break;
    // After SIGKILL the loop ends and ReapPid blocks until the killed child is gone, so the result
    // reports the kill.
    if (ctx.Done()) {
      (void)Signal(SIGKILL);
      break;
    }
  }
  // waited_ is set even when reaping fails, so the destructor never retries on this pid.
  auto r = ReapPid(pid_);
  waited_ = true;
  return r;
}

// No polling here: waitpid blocks if the child has not actually exited yet.
Result<ExitInfo> Child::Reap() {
  if (waited_) return Fail("wait: no child");
  auto r = ReapPid(pid_);
  waited_ = true;
  return r;
}

Result<std::string> LookPath(const std::string& file) {
  // A name containing a slash is used as is and only checked for execute permission, e.g.
  // "./run.sh".
  if (file.find('/') != std::string::npos) {
    if (::access(file.c_str(), X_OK) == 0) return file;
    return Fail(Error::Errno("exec: " + Quote(file), errno));
  }
  const char* p = std::getenv("PATH");
  std::string paths = p ? p : "/usr/local/bin:/usr/bin:/bin";
  for (const auto& dir : Split(paths, ":")) {
    // An empty PATH entry, as in "::" or a leading ":", means the current directory.
    std::string cand = path::Join(dir.empty() ? "." : dir, file);
    struct stat st {};
    // Requiring a regular file skips directories that happen to carry the execute bit.
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0)
      return cand;
  }
  return Fail(Error::New("exec: " + Quote(file) + ": executable file not found in $PATH",
                         std::errc::no_such_file_or_directory));
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

Result<Child> Start(Spawn s) {
  if (s.argv.empty()) return Fail("exec: no command");
  // Resolving before spawning gives a missing program LookPath's "not found in $PATH" message
  // rather than a spawn error.
  auto prog = LookPath(s.argv[0]);
  if (!prog) return Fail(prog.error());

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  // Guard destroys both spawn objects on every return path after their init.
  struct Guard {
    posix_spawn_file_actions_t* fa;
    posix_spawnattr_t* attr;
    ~Guard() {
      posix_spawn_file_actions_destroy(fa);
      posix_spawnattr_destroy(attr);
    }
  } guard{&fa, &attr};

  Fd devnull;
  // A set fd is duplicated onto the target descriptor; an empty one gets /dev/null opened there
  // with the given mode.
  auto wire = [&](Fd& fd, int target, int mode) -> Status {
    if (fd)
      return posix_spawn_file_actions_adddup2(&fa, fd.Get(), target) == 0
                 ? Ok()
                 : Fail(Error::Errno("spawn", errno));
    posix_spawn_file_actions_addopen(&fa, target, "/dev/null", mode, 0);
    return Ok();
  };
  VANTOR_TRY(wire(s.in, 0, O_RDONLY));
  VANTOR_TRY(wire(s.out, 1, O_WRONLY));
  VANTOR_TRY(wire(s.err, 2, O_WRONLY));
  if (!s.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, s.dir.c_str());
  // File actions run in order, so the dup2s above happen before every descriptor from 3 upward is
  // closed in the child.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  // The child starts with all signals at their default and none blocked, whatever this process
  // ignores or blocks.
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  if (s.own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Process group 0 makes the child the leader of a new group whose id equals its pid, which
    // Signal depends on.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv;
  // The pointers point into s's strings, which live until Start returns.
  for (auto& a : s.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  // env_storage must outlive posix_spawn, since envp points into it.
  std::vector<std::string> env_storage = s.env ? *s.env : Environ();
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, prog->c_str(), &fa, &attr, argv.data(), envp.data());
  if (rc != 0) {
    // A failed chdir surfaces as ENOENT like a missing program; checking the directory tells the
    // two apart.
    if (rc == ENOENT && !s.dir.empty() && ::access(s.dir.c_str(), F_OK) != 0) {
      return Fail(Error::Errno("chdir " + s.dir, ENOENT));
    }
    return Fail(Error::Errno("fork/exec " + *prog, rc));
  }
  if (s.nofile) {
    // Set before the child has had time to look: bash and its profile take milliseconds.
    struct rlimit lim {};
    // Only the soft limit changes, clamped to the hard limit: asking for 1048576 with a hard limit
    // of 4096 sets 4096.
    if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &lim) == 0 && lim.rlim_cur != *s.nofile) {
      lim.rlim_cur = std::min<rlim_t>(*s.nofile, lim.rlim_max);
      (void)::prlimit(pid, RLIMIT_NOFILE, &lim, nullptr);
    }
  }
  Child c;
  c.pid_ = pid;
  c.own_group_ = s.own_group;
  c.waited_ = false;
  int pfd = PidfdOpen(pid);
  // On failure the child is killed here; c's destructor then reaps it because waited_ is already
  // false.
  if (pfd < 0) {
    int e = errno;
    (void)c.Signal(SIGKILL);
    return Fail(Error::Errno("pidfd_open", e));
  }
  ::fcntl(pfd, F_SETFD, FD_CLOEXEC);
  // Only now does c own a pidfd, so Wait can poll it.
  c.pidfd_ = Fd(pfd);
  return c;
}

Result<Captured> RunCapture(const Context& ctx, Spawn s, size_t cap) {
  auto out_pipe = MakePipe();
  if (!out_pipe) return Fail(out_pipe.error());
  auto err_pipe = MakePipe();
  if (!err_pipe) return Fail(err_pipe.error());
  // Moving the write ends into s leaves the parent no copy once Start's parameter is destroyed, so
  // the reads below can reach end of file.
  s.out = std::move(out_pipe->second);
  s.err = std::move(err_pipe->second);
  auto child = Start(std::move(s));
  if (!child) return Fail(child.error());

  Captured res;
  Fd out_r = std::move(out_pipe->first), err_r = std::move(err_pipe->first);
  bool killed_by_ctx = false;
  char buf[16384];
  // Runs until both read ends have been reset at end of file or error.
  while (out_r || err_r) {
    pollfd fds[3];
    int n = 0;
    int oi = -1, ei = -1;
    if (out_r) {
      oi = n;
      fds[n++] = {out_r.Get(), POLLIN, 0};
    }
    if (err_r) {
      ei = n;
      fds[n++] = {err_r.Get(), POLLIN, 0};
    }
    int wi = n;
    // The wake fd is always listed; poll ignores a negative one.
    fds[n++] = {ctx.WakeFd(), POLLIN, 0};
    int rc = ::poll(fds, static_cast<nfds_t>(n), ctx.PollTimeoutMs(-1));
    // A real poll error stops reading, but the child is still waited for below.
    if (rc < 0 && errno != EINTR) break;
    // Done is checked after every poll, including one that timed out.
    if (ctx.Done()) {
      killed_by_ctx = true;
      break;
    }
    (void)wi;
    auto drain = [&](int idx, Fd& fd, std::string& into) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      // One read per ready pipe per round, through a single 16 KiB buffer.
      ssize_t got = ::read(fd.Get(), buf, sizeof buf);
      if (got < 0 && errno == EINTR) return;
      if (got <= 0) {
        fd.Reset();
        return;
      }
      // Bytes past cap are read and dropped so the pipe never fills and stalls the child: with cap
      // 10, 8 held and 5 read, 2 are kept.
      size_t room = into.size() < cap ? cap - into.size() : 0;
      into.append(buf, std::min(room, static_cast<size_t>(got)));
    };
    drain(oi, out_r, res.out);
    drain(ei, err_r, res.err);
  }
  // When the context ended, Wait sees it done and kills the child before reaping.
  auto ex = child->Wait(ctx);
  // A failed exit after the context ended is reported as the context's error; a successful exit
  // keeps its result.
  if (killed_by_ctx || (ctx.Done() && ex && !ex->Success())) {
    Error e = ctx.Err();
    if (!e.Empty()) return Fail(e);
  }
  if (!ex) return Fail(ex.error());
  res.exit = *ex;
  return res;
}

}  // namespace vantor::base
