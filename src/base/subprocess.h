#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/fd.h"
#include "base/result.h"

namespace vantor::base {

struct Spawn {
  std::vector<std::string> argv;                // argv[0] is looked up in PATH when it has no "/"
  std::string dir;                              // working directory of the child; empty = ours
  std::optional<std::vector<std::string>> env;  // KEY=VALUE list; nullopt = our environment
  Fd in, out, err;                              // moved in; empty = /dev/null
  bool own_group = true;                        // new process group with pgid == pid
  // The child's soft limit of open files, when it must differ from ours (a daemon that raised
  // its own for many connections hands its tasks the limit they would have had).
  std::optional<uint64_t> nofile;
};

struct ExitInfo {
  bool exited = false;  // normal exit (code valid); otherwise killed by `signal`
  int code = 0;
  int signal = 0;
  bool Success() const { return exited && code == 0; }
  // "exit status 1" or "signal: killed".
  std::string String() const;
};

// A started child process. Exactly one Wait per child; a child destroyed without being waited
// for is killed (its group when it has its own) and reaped.
class Child {
 public:
  Child() = default;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t Pid() const { return pid_; }
  // Waits for the child to exit. When ctx ends first, the child (its group when it has one) is
  // killed with SIGKILL and reaped; the result is then the kill's exit info.
  Result<ExitInfo> Wait(const Context& ctx);
  // kill(-pid, sig) when the child has its own group, else kill(pid, sig).
  Status Signal(int sig) const;
  // The pidfd that turns readable when the child exits (-1 for an empty handle).
  int PidFd() const { return pidfd_.Get(); }
  // Reaps a child whose pidfd is readable (it has exited), without waiting for anything else.
  Result<ExitInfo> Reap();

 private:
  friend Result<Child> Start(Spawn s);
  pid_t pid_ = -1;
  Fd pidfd_;
  bool own_group_ = false;
  bool waited_ = true;
};

// Starts the process described by s. Fails synchronously when the program cannot be run.
Result<Child> Start(Spawn s);

struct Captured {
  ExitInfo exit;
  std::string out;  // at most `cap` bytes each; the rest is read and dropped
  std::string err;
};
// Runs s to completion capturing stdout and stderr through pipes (s.out/s.err are ignored).
// When ctx ends first the child is killed and the error is ctx's ("context deadline exceeded").
Result<Captured> RunCapture(const Context& ctx, Spawn s, size_t cap = 1 << 20);

// Looks a program up in PATH as execvp would; returns the path or a "not found" error.
Result<std::string> LookPath(const std::string& file);

// The current process environment as a KEY=VALUE list.
std::vector<std::string> Environ();

}  // namespace vantor::base
