#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

// File-system helpers with error texts of the form "<op> <path>: <reason>".
namespace vantor::base::fs {

// Reads the whole file. `limit` bounds the size read (0 = no bound); a larger file fails with
// "read <path>: file too large".
Result<std::string> ReadFile(const std::string& path, size_t limit = 0);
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
  bool is_dir = false;      // as seen by lstat: links are not directories
  bool is_symlink = false;
};
// Entries of a directory sorted by name, without "." and "..".
Result<std::vector<DirEntry>> ReadDir(const std::string& path);
// Creates a fresh directory under $TMPDIR (or /tmp) named prefix + random suffix.
Result<std::string> MakeTempDir(std::string_view prefix);

}  // namespace vantor::base::fs
