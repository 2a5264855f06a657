/*
 * File-system helpers over POSIX calls that return Result or Status with errors of the form "<op>
 * <path>: <reason>". OpenRegular, OpenRegularAt and OpenRegularInside hand each opened descriptor
 * to CheckRegular before the caller reads it, and ReadAll reads under a size cap. ResolveExisting
 * gives the real path of a path's longest existing prefix plus the tail that does not exist yet.
 * ResolvesInside and OpenRegularInside compare such paths with IsWithin against roots resolved the
 * same way. WriteFileAtomic writes a uniquely named sibling and renames it over the target.
 */
#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <random>

#include "base/fd.h"
#include "base/paths.h"

namespace vantor::base::fs {

namespace {

// Takes ownership of fd and returns it only when fstat shows a regular file; on any failure the Fd
// is destroyed, which closes the descriptor. A directory gets EISDIR so its error reads like a
// failed read, and other kinds get a plain text error with no errno.
Result<Fd> CheckRegular(Fd fd, const std::string& shown) {
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Fail(Error::Errno("stat " + shown, errno));
  if (S_ISDIR(st.st_mode)) return Fail(Error::Errno("read " + shown, EISDIR));
  if (!S_ISREG(st.st_mode)) return Fail("open " + shown + ": not a regular file");
  return fd;
}

}  // namespace

Result<Fd> OpenRegular(const std::string& path, bool follow_links) {
  // O_NONBLOCK keeps open from waiting on a FIFO with no writer before CheckRegular can reject it.
  int flags = O_RDONLY | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW);
  auto fd = OpenFile(path, flags);
  if (!fd) return Fail(fd.error());
  return CheckRegular(std::move(*fd), path);
}

Result<Fd> OpenRegularAt(int dirfd, const std::string& name, const std::string& shown) {
  int fd;
  do {
    // Same flags as OpenRegular with links always refused, retried while a signal interrupts the
    // call.
    fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(Error::Errno("open " + shown, errno));
  return CheckRegular(Fd(fd), shown);
}

namespace {
// Carries EFBIG so that callers can tell a file past the cap from one that cannot be read.
Error TooLarge(const std::string& shown) {
  return Error::New("read " + shown + ": file too large", std::errc::file_too_large);
}
}  // namespace

Result<std::string> ReadAll(int fd, const std::string& shown, size_t limit) {
  std::string out;
  struct stat st {};
  // The fstat size is only a hint: it rejects a file already known to be too large and reserves
  // space, but the loop still enforces the limit, since the file can grow. A failed fstat or a
  // size of 0 skips both steps, and a limit of 0 means no cap.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    if (limit > 0 && static_cast<size_t>(st.st_size) > limit) {
      return Fail(TooLarge(shown));
    }
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Errno("read " + shown, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Checked after each append, so the string can reach one buffer past the limit before failing;
    // for example, with a limit of 100, a 150-byte read fails here.
    if (limit > 0 && out.size() > limit) return Fail(TooLarge(shown));
  }
  return out;
}

Result<std::string> ReadFile(const std::string& path, size_t limit) {
  // The Fd closes when this returns, after ReadAll has used its raw descriptor.
  auto fd = OpenRegular(path);
  if (!fd) return Fail(fd.error());
  return ReadAll(fd->Get(), path, limit);
}

Status WriteFile(const std::string& path, std::string_view data, int mode) {
  auto fd = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!fd) return Fail(fd.error());
  if (auto st = WriteAll(fd->Get(), data); !st) {
    return Fail(Error::Wrap(st.error(), "write " + path));
  }
  return Ok();
}

Status AppendFile(const std::string& path, std::string_view data, int mode) {
  auto fd = OpenFile(path, O_WRONLY | O_CREAT | O_APPEND, mode);
  if (!fd) return Fail(fd.error());
  if (auto st = WriteAll(fd->Get(), data); !st) {
    return Fail(Error::Wrap(st.error(), "write " + path));
  }
  return Ok();
}

Status WriteFileAtomic(const std::string& path, std::string_view data, int mode) {
  // The pid keeps names apart between processes and the static counter keeps them apart between
  // calls, giving "x.tmp-4242-0" and then "x.tmp-4242-1", so concurrent writers never share a
  // temporary file.
  static std::atomic<unsigned> counter{0};
  std::string tmp =
      path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  // On failure the partial temporary file is removed and path is left untouched.
  if (auto st = WriteFile(tmp, data, mode); !st) {
    ::unlink(tmp.c_str());
    return st;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // errno is saved before unlink can overwrite it.
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(Error::Errno("rename " + tmp + " " + path, e));
  }
  return Ok();
}

Result<struct stat> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(Error::Errno("stat " + path, errno));
  return st;
}

Result<struct stat> Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(Error::Errno("lstat " + path, errno));
  return st;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// stat follows links, so a link to a directory counts as a directory.
bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status MkdirAll(const std::string& path, int mode) {
  // An existing directory ends the recursion at once.
  if (IsDir(path)) return Ok();
  std::string clean = path::Clean(path);
  std::string parent = path::Dir(clean);
  // Parents are made first, stopping at "." or "/" or when Dir no longer shortens the path;
  // "a/b/c" creates "a", then "a/b", then "a/b/c".
  if (parent != clean && parent != "." && parent != "/") {
    if (auto st = MkdirAll(parent, mode); !st) return st;
  }
  // EEXIST is tolerated so that a concurrent creator is not an error, but the IsDir check below
  // catches a non-directory in the way and reports it as ENOTDIR.
  if (::mkdir(clean.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
    return Fail(Error::Errno("mkdir " + clean, errno));
  }
  if (!IsDir(clean)) return Fail(Error::Errno("mkdir " + clean, ENOTDIR));
  return Ok();
}

Status Remove(const std::string& path) {
  // EISDIR and EPERM, the codes unlink can give for a directory, fall back to rmdir; ENOENT at
  // either step counts as already removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    if (errno == EISDIR || errno == EPERM) {
      if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return Ok();
    }
    return Fail(Error::Errno("remove " + path, errno));
  }
  return Ok();
}

Status RemoveAll(const std::string& path) {
  // Lstat rather than Stat, so a link to a directory is removed as a link and its target is left
  // alone.
  auto st = Lstat(path);
  if (!st) return st.error().IsNotExist() ? Ok() : Fail(st.error());
  if (S_ISDIR(st->st_mode)) {
    auto entries = ReadDir(path);
    if (!entries) return Fail(entries.error());
    for (const auto& e : *entries) {
      // The first child that fails stops the walk and its error is returned; children already
      // removed stay removed.
      if (auto r = RemoveAll(path + "/" + e.name); !r) return r;
    }
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) {
      return Fail(Error::Errno("remove " + path, errno));
    }
    return Ok();
  }
  return Remove(path);
}

Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Fail(Error::Errno("rename " + from + " " + to, errno));
  }
  return Ok();
}

Status Symlink(const std::string& target, const std::string& link) {
  if (::symlink(target.c_str(), link.c_str()) != 0) {
    return Fail(Error::Errno("symlink " + target + " " + link, errno));
  }
  return Ok();
}

Result<std::string> ReadLink(const std::string& path) {
  // readlink writes no terminating NUL, so the buffer is cut to the n bytes it reports.
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0) return Fail(Error::Errno("readlink " + path, errno));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

Result<std::vector<DirEntry>> ReadDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return Fail(Error::Errno("open " + path, errno));
  std::vector<DirEntry> out;
  // readdir returns null both at the end and on error, so errno is cleared first and checked after
  // the loop.
  errno = 0;
  while (struct dirent* de = ::readdir(d)) {
    std::string name = de->d_name;
    if (name == "." || name == "..") continue;
    DirEntry e;
    e.name = name;
    unsigned char type = de->d_type;
    // Some file systems leave d_type unset, and lstat fills it in; anything that is neither a
    // directory nor a link counts as regular. If lstat fails, the entry is marked as neither.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat((path + "/" + name).c_str(), &st) == 0) {
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
    }
    e.is_dir = type == DT_DIR;
    e.is_symlink = type == DT_LNK;
    out.push_back(std::move(e));
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(Error::Errno("readdirent " + path, err));
  // Sorting makes the order independent of how the directory stores its entries.
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Result<std::string> MakeTempDir(std::string_view prefix) {
  const char* tmp = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp.
  std::string base = (tmp && *tmp) ? tmp : "/tmp";
  std::string templ = path::Join(base, std::string(prefix) + "XXXXXX");
  if (::mkdtemp(templ.data()) == nullptr) return Fail(Error::Errno("mkdtemp " + templ, errno));
  return templ;
}

Result<std::string> ResolveExisting(const std::string& path) {
  // Not cleaned first: "link/.." means the link's parent to the kernel, not the directory
  // holding the link.
  std::string head = path;
  // A relative path is joined to the absolute working directory before resolving.
  if (!path::IsAbs(head)) {
    auto cwd = path::Abs(".");
    if (!cwd) return Fail(cwd.error());
    head = *cwd + "/" + head;
  }
  while (head.size() > 1 && head.back() == '/') head.pop_back();
  std::string rest;
  while (true) {
    char buf[PATH_MAX];
    if (::realpath(head.c_str(), buf) != nullptr) {
      // What is left does not exist yet: created later as real directories, its ".." is
      // lexical.
      return rest.empty() ? std::string(buf) : path::Clean(path::Join(buf, rest));
    }
    // Only a missing component lets the climb go on; other errors such as EACCES fail at once.
    if (errno != ENOENT && errno != ENOTDIR) return Fail(Error::Errno("resolve " + path, errno));
    // There, yet unresolvable: a link to nowhere, which a later mkdir or create would follow.
    struct stat st {};
    if (::lstat(head.c_str(), &st) == 0) {
      return Fail(Error::New("resolve " + path + ": dangling link", std::errc::no_link));
    }
    // Each round moves the last component of head to the front of rest. For "/srv/new/x" where
    // only "/srv" exists, rest becomes "x", then "new/x", and realpath("/srv") then succeeds.
    size_t slash = head.find_last_of('/');
    if (slash == std::string::npos || head == "/") return Fail("resolve " + path + ": no root");
    std::string last = head.substr(slash + 1);
    rest = rest.empty() ? last : path::Join(last, rest);
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
}

bool IsWithin(std::string_view p, std::string_view root) {
  // A plain prefix is not enough: "/srv/ab" starts with "/srv/a", but the next character must be
  // '/'; root "/" contains every path that starts with it.
  if (root.empty() || !p.starts_with(root)) return false;
  if (p.size() == root.size() || root == "/") return true;
  return p[root.size()] == '/';
}

namespace {

bool WithinAny(std::string_view p, const std::vector<std::string>& roots) {
  for (const auto& root : roots) {
    if (root.empty()) continue;
    // Each root is resolved again on every call; a root that cannot be resolved is skipped rather
    // than failing the check.
    auto real_root = ResolveExisting(root);
    if (real_root && IsWithin(p, *real_root)) return true;
  }
  return false;
}

}  // namespace

bool ResolvesInside(const std::string& path, const std::vector<std::string>& roots) {
  auto real = ResolveExisting(path);
  return real && WithinAny(*real, roots);
}

Result<Fd> OpenRegularInside(const std::string& path, const std::vector<std::string>& roots,
                             int flags) {
  // O_NOFOLLOW makes a link as the last component fail, and O_NONBLOCK keeps a FIFO from blocking
  // before CheckRegular rejects it.
  auto fd = OpenFile(path, flags | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return Fail(fd.error());
  auto checked = CheckRegular(std::move(*fd), path);
  if (!checked) return Fail(checked.error());
  // The kernel's name for what was opened: no link or ".." on the way can hide where it is.
  auto real = ReadLink("/proc/self/fd/" + std::to_string(checked->Get()));
  // The check applies to the opened descriptor, so relinking the path after the open does not
  // change which file was checked; a failed readlink counts as outside.
  if (!real || !WithinAny(*real, roots)) {
    return Fail(Error::New("open " + path + ": outside the allowed directories",
                           std::errc::operation_not_permitted));
  }
  return checked;
}

}  // namespace vantor::base::fs
