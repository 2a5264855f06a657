#include "runner/adoption.h"

#include <fcntl.h>

#include "base/fd.h"
#include "base/fs.h"
#include "base/paths.h"
#include "base/strings.h"

namespace vantor::runner {

namespace fs = base::fs;
namespace path = base::path;

namespace {

// State records are small; a bound keeps a planted file from costing memory.
constexpr size_t kMaxStateBytes = 4 << 20;

// A run ID names one directory beside latest.txt, nothing else.
bool PlainName(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

// dir/state.json when dir is a real directory (not a link) holding a regular state.json.
bool HasStateRecord(const std::string& dir) {
  auto st = fs::Lstat(path::Join(dir, "state.json"));
  auto d = fs::Lstat(dir);
  return st && d && S_ISREG(st->st_mode) && S_ISDIR(d->st_mode);
}

}  // namespace

std::string latestStateJSONPath(const std::string& logsRootDir, const std::string& taskName) {
  if (logsRootDir.empty() || taskName.empty()) return "";
  std::string base_dir = path::Join(logsRootDir, taskName);
  // The latest link is followed only to the run directory beside it, as the runner makes it.
  if (auto target = fs::ReadLink(path::Join(base_dir, "latest")); target && PlainName(*target)) {
    std::string dir = path::Join(base_dir, *target);
    if (HasStateRecord(dir)) return path::Join(dir, "state.json");
  }
  auto latest = fs::ReadFile(path::Join(base_dir, "latest.txt"), 4096);
  if (!latest) return "";
  std::string_view run_id = base::TrimSpace(*latest);
  if (!PlainName(run_id)) return "";
  std::string dir = path::Join(base_dir, run_id);
  return HasStateRecord(dir) ? path::Join(dir, "state.json") : "";
}

base::Result<TaskState> readTaskStateJSON(const std::string& path) {
  if (base::TrimSpace(path).empty()) return base::Fail("path missing");
  // Inside a run directory no link is followed and nothing blocks.
  auto dir = base::OpenFile(path::Dir(path), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!dir) return base::Fail(dir.error());
  auto fd = fs::OpenRegularAt(dir->Get(), path::Base(path), path);
  if (!fd) return base::Fail(fd.error());
  auto data = fs::ReadAll(fd->Get(), path, kMaxStateBytes);
  if (!data) return base::Fail(data.error());
  return DecodeTaskState(*data);
}

}  // namespace vantor::runner
