/*
 * Implements the test helpers: temporary directories, shell runners, special files and scoped
 * environment variables. TempDir stores a resolved path that Path, Write and Mkdir join onto, and
 * it keeps the directory when the test has failed.
 */
#include "base/testutil.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/fs.h"
#include "base/paths.h"
#include "base/strings.h"

namespace vantor::testutil {

TempDir::TempDir() {
  auto d = base::fs::MakeTempDir("vantor-test-");
  // path_ stays empty, which the destructor takes as nothing to remove.
  if (!d) {
    ADD_FAILURE() << d.error().Message();
    return;
  }
  // Resolve /tmp links so paths compare equal to what git and getcwd report.
  char* real = ::realpath(d->c_str(), nullptr);
  // Falls back to the unresolved path when realpath fails; freeing a null pointer is harmless.
  path_ = real ? real : *d;
  std::free(real);
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // The directory is left for inspection whenever the current test has recorded a failure.
  if (testing::Test::HasFailure()) {
    std::fprintf(stderr, "kept test directory %s\n", path_.c_str());
    return;
  }
  (void)base::fs::RemoveAll(path_);
}

std::string TempDir::Path(std::string_view rel) const { return base::path::Join(path_, rel); }

std::string TempDir::Write(std::string_view rel, std::string_view content) const {
  std::string p = Path(rel);
  EXPECT_TRUE(base::fs::MkdirAll(base::path::Dir(p)).has_value());
  auto st = base::fs::WriteFile(p, content);
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().Message());
  return p;
}

std::string TempDir::Mkdir(std::string_view rel) const {
  std::string p = Path(rel);
  EXPECT_TRUE(base::fs::MkdirAll(p).has_value());
  return p;
}

int Sh(const std::string& cmd) {
  // ShellQuote makes cmd a single bash argument, and stdout is sent to stderr so it lands in the
  // test log.
  std::string full = "bash -c " + base::ShellQuote(cmd) + " >&2";
  int rc = std::system(full.c_str());
  // Anything but a normal exit, including death by a signal or a failed system call, gives -1.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string ShOut(const std::string& cmd) {
  std::string out;
  // Only stdout is read; the command's exit status is discarded by pclose.
  FILE* f = ::popen(("bash -c " + base::ShellQuote(cmd)).c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return std::string(base::TrimSpace(out));
}

bool MakeSpecial(const std::string& path, std::string_view kind) {
  (void)base::fs::RemoveAll(path);
  if (kind == "fifo") return ::mkfifo(path.c_str(), 0644) == 0;
  if (kind == "devzero") return ::symlink("/dev/zero", path.c_str()) == 0;
  if (kind == "dir") return ::mkdir(path.c_str(), 0755) == 0;
  if (kind == "fifolink") {
    // The FIFO sits beside the link, e.g. "x" links to "x.fifo".
    std::string fifo = path + ".fifo";
    (void)base::fs::Remove(fifo);
    return ::mkfifo(fifo.c_str(), 0644) == 0 && ::symlink(fifo.c_str(), path.c_str()) == 0;
  }
  if (kind == "socket") {
    sockaddr_un addr{};
    // sun_path needs room for the terminating NUL, so a path of its full size is refused.
    if (path.size() >= sizeof addr.sun_path) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Left open on purpose: the socket file must stay bound for the test's whole run.
    return fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
           ::listen(fd, 1) == 0;
  }
  return false;
}

// Only the pointer is kept, so name must outlive this object.
ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  ::setenv(name, value, 1);
}

// The variable is removed, not restored to any earlier value.
ScopedEnv::~ScopedEnv() { ::unsetenv(name_); }

}  // namespace vantor::testutil
