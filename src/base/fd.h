#pragma once

#include <string>
#include <utility>

#include "base/result.h"

namespace vantor::base {

// Move-only owner of a file descriptor; closes it on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) Reset(std::exchange(o.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Opens a file close-on-exec; flags as for open(2). Errors read "open <path>: <reason>".
Result<Fd> OpenFile(const std::string& path, int flags, int mode = 0644);
// A close-on-exec pipe: {read end, write end}.
Result<std::pair<Fd, Fd>> MakePipe();
// A close-on-exec, non-blocking eventfd.
Result<Fd> MakeEventFd();
// Writes all of data, retrying on EINTR and short writes.
Status WriteAll(int fd, std::string_view data);

}  // namespace vantor::base
