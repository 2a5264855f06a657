#include "runner/process_groups.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fd.h"
#include "base/fs.h"
#include "base/strings.h"

namespace vantor::runner {
namespace {

bool Signal0(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// A target being waited for: its pidfd turns readable the moment the process exits, before
// anyone reaps it.
struct Watched {
  const StopTarget* target;
  base::Fd pidfd;
};

bool StillOurs(const StopTarget& t) { return !t.cmd || isLikelyManagedProcess(t.pid, *t.cmd); }

bool Alive(const Watched& w) {
  if (w.target->cmd && !isLikelyManagedProcess(w.target->pid, *w.target->cmd)) return false;
  if (w.pidfd && Readable(w.pidfd.Get())) return false;
  return Signal0(w.target->pid);
}

}  // namespace

bool isLikelyManagedProcess(pid_t pid, std::string_view expectedCmd) {
  if (pid <= 0) return false;
  if (!Signal0(pid)) return false;
  if (::getpgid(pid) != pid) return false;
  if (base::TrimSpace(expectedCmd).empty()) return true;
  auto cmdline = base::fs::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  if (!cmdline) return true;
  std::replace(cmdline->begin(), cmdline->end(), '\0', ' ');
  return cmdline->find("bash") != std::string::npos &&
         cmdline->find(expectedCmd) != std::string::npos;
}

void terminateProcessGroups(const base::Context& ctx, const std::vector<StopTarget>& targets,
                            std::chrono::milliseconds grace) {
  if (targets.empty()) return;
  std::vector<Watched> watched;
  for (const auto& t : targets) {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, t.pid, 0));
    watched.push_back({&t, base::Fd(fd)});
    ::kill(-t.pid, SIGTERM);
  }

  auto deadline = std::chrono::steady_clock::now() + grace;
  while (true) {
    std::vector<pollfd> fds;
    bool any_alive = false;
    for (const auto& w : watched) {
      if (!Alive(w)) continue;
      any_alive = true;
      if (w.pidfd) fds.push_back({w.pidfd.Get(), POLLIN, 0});
    }
    if (!any_alive) break;
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    int wake = ctx.WakeFd();
    if (wake >= 0) fds.push_back({wake, POLLIN, 0});
    int timeout = ctx.PollTimeoutMs(static_cast<int>(std::min(left, kStopLook).count()));
    ::poll(fds.data(), fds.size(), timeout);
    if (ctx.Done()) break;
  }

  for (const auto& t : targets) {
    // A group whose leader is gone can still hold members (a child that ignored SIGTERM); its
    // ID cannot be reused while it has any, so it is still the group we signalled.
    bool has_members = ::kill(-t.pid, 0) == 0 || errno == EPERM;
    if (StillOurs(t) || has_members) ::kill(-t.pid, SIGKILL);
  }
}

}  // namespace vantor::runner
