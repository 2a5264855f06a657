#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/result.h"

// File-system helpers with error texts of the form "<op> <path>: <reason>".
namespace vantor::base::fs {

// Files we read may come from a cloned repository: they are opened without blocking, must be
// regular files, and are read up to a cap. A FIFO, device, socket or directory fails with
// "open <path>: not a regular file" (or the open error) at once.
inline constexpr size_t kDefaultReadLimit = 16 << 20;

// Opens path read-only, close-on-exec, without blocking; fails unless it is a regular file.
// Links are followed unless follow_links is false (then a link fails with ELOOP).
Result<Fd> OpenRegular(const std::string& path, bool follow_links = true);
// Opens `name` relative to the directory `dirfd` the same way, never following a link as its
// last element; `shown` is the path used in error texts.
Result<Fd> OpenRegularAt(int dirfd, const std::string& name, const std::string& shown);
// Reads fd to its end; more than `limit` bytes fail with "read <shown>: file too large".
Result<std::string> ReadAll(int fd, const std::string& shown, size_t limit = kDefaultReadLimit);
// Reads a whole regular file (see above). `limit` bounds the size read; a larger file fails
// with "read <path>: file too large".
Result<std::string> ReadFile(const std::string& path, size_t limit = kDefaultReadLimit);
// Creates or truncates the file and writes data.
Status WriteFile(const std::string& path, std::string_view data, int mode = 0644);
// Writes data to a temporary file in the same directory and renames it over path, so readers
// never see a partial file.
Status WriteFileAtomic(const std::string& path, std::string_view data, int mode = 0644);
Status AppendFile(const std::string& path, std::string_view data, int mode = 0644);
// stat(2) / lstat(2); errors read "stat <path>: <reason>" / "lstat <path>: <reason>".
Result<struct stat> Stat(const std::string& path);
Result<struct stat> Lstat(const std::string& path);
bool Exists(const std::string& path);
bool IsDir(const std::string& path);
// mkdir -p with the given mode.
Status MkdirAll(const std::string& path, int mode = 0755);
Status Remove(const std::string& path);  // a missing file is not an error
// Removes a tree; a missing tree is not an error.
Status RemoveAll(const std::string& path);
Status Rename(const std::string& from, const std::string& to);
Status Symlink(const std::string& target, const std::string& link);
Result<std::string> ReadLink(const std::string& path);

struct DirEntry {
  std::string name;
  bool is_dir = false;  // as seen by lstat: links are not directories
  bool is_symlink = false;
};
// Entries of a directory sorted by name, without "." and "..".
Result<std::vector<DirEntry>> ReadDir(const std::string& path);
// Creates a fresh directory under $TMPDIR (or /tmp) named prefix + random suffix.
Result<std::string> MakeTempDir(std::string_view prefix);

}  // namespace vantor::base::fs
