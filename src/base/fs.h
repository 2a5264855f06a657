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
// Reads fd to its end; more than `limit` bytes fail with "read <shown>: file too large"
// (std::errc::file_too_large).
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

// Where path leads once every link of its existing part is resolved: the real path of its
// longest existing prefix, with the rest (which does not exist yet) appended after cleaning.
// The path is made absolute first.
Result<std::string> ResolveExisting(const std::string& path);
// Whether the cleaned absolute path `p` is `root` or lies below it (component-wise).
bool IsWithin(std::string_view p, std::string_view root);
// Whether path, after ResolveExisting, lies within one of `roots` (each resolved the same
// way). Empty roots are skipped; with none left, nothing is inside.
bool ResolvesInside(const std::string& path, const std::vector<std::string>& roots);
// Opens an existing regular file without following a link as its last element and without
// blocking, and only when the file it names lies within one of `roots` (its real path, as the
// kernel reports it for the descriptor). `flags` adds to O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC
// (O_RDONLY or O_WRONLY; never O_CREAT or O_TRUNC). A file outside fails with
// "open <path>: outside the allowed directories" (code operation_not_permitted); a link fails
// with too_many_symbolic_link_levels.
Result<Fd> OpenRegularInside(const std::string& path, const std::vector<std::string>& roots,
                             int flags = 0);

}  // namespace vantor::base::fs
