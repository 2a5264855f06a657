#include "app/signals.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

namespace vantor::app {

base::Result<SignalHook> SignalHook::Install() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return base::Fail(base::Error::Errno("sigmask", rc));
  }
  // A write to a closed connection must fail with EPIPE, not kill the daemon.
  ::signal(SIGPIPE, SIG_IGN);
  int fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) return base::Fail(base::Error::Errno("signalfd", errno));
  return SignalHook(base::Fd(fd));
}

SignalHook::~SignalHook() = default;

bool SignalHook::Take() {
  signalfd_siginfo info;
  ssize_t n = ::read(fd_.Get(), &info, sizeof info);
  return n == static_cast<ssize_t>(sizeof info);
}

}  // namespace vantor::app
