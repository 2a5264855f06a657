/*
 * Wraps the POSIX calls that create descriptors so that each result comes back owned by an Fd and
 * marked close-on-exec, with a failure turned into an error carrying errno. Fd::Reset closes any
 * descriptor it already holds before storing the new one, and the move assignment and the
 * destructor rely on that.
 */
#include "base/fd.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace vantor::base {

void Fd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<Fd> OpenFile(const std::string& path, int flags, int mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(Error::Errno("open " + path, errno));
  return Fd(fd);
}

Result<std::pair<Fd, Fd>> MakePipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Fail(Error::Errno("pipe", errno));
  return std::make_pair(Fd(p[0]), Fd(p[1]));
}

Result<Fd> MakeEventFd() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return Fail(Error::Errno("eventfd", errno));
  return Fd(fd);
}

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Errno("write", errno));
    }
    // A short write drops only the bytes already written, so the loop sends the rest again; n is
    // not negative here, so the cast is exact.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace vantor::base
