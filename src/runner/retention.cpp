/*
 * Deletes a task's old run directories until what is left fits a count and a byte budget.
 * pruneRunDirs takes TaskLogDir::RunIDs newest first and sizes each run with TreeSize. It keeps
 * runs until the first one breaks either limit, and after that only the caller's names and the
 * latest markers survive.
 */
#include "runner/retention.h"

#include <sys/stat.h>

#include <vector>

#include "base/fs.h"
#include "base/log.h"
#include "base/paths.h"

namespace vantor::runner {
namespace {

namespace fs = base::fs;
namespace path = base::path;

// Bytes of the regular files under dir; links are not followed.
uint64_t TreeSize(const std::string& dir) {
  uint64_t total = 0;
  auto entries = fs::ReadDir(dir);
  // An unreadable directory counts as zero bytes.
  if (!entries) return 0;
  for (const auto& e : *entries) {
    std::string p = path::Join(dir, e.name);
    if (e.is_dir) {
      total += TreeSize(p);
    } else if (auto st = fs::Lstat(p); st && S_ISREG(st->st_mode)) {
      total += static_cast<uint64_t>(st->st_size);
    }
  }
  return total;
}

}  // namespace

size_t pruneRunDirs(const std::string& taskLogDir, const RetentionPolicy& policy,
                    const std::set<std::string>& keep) {
  TaskLogDir task(taskLogDir);
  std::set<std::string> protect = keep;
  protect.merge(task.LatestNames());
  std::vector<std::string> runs = task.RunIDs();  // newest first
  size_t kept = 0, removed = 0;
  uint64_t bytes = 0;
  bool full = false;  // once a run does not fit, no older one is kept either
  for (const auto& name : runs) {
    std::string dir = task.Run(name).Path();
    uint64_t size = TreeSize(dir);
    // With 100-byte runs and keepBytes 250, the first two fit (200) and the third would make 300,
    // so full is set and that run and every older unprotected one go.
    full = full || kept >= policy.keepRuns || bytes + size > policy.keepBytes;
    // A protected run kept past the limit still adds to kept and bytes.
    if (!full || protect.count(name)) {
      ++kept;
      bytes += size;
      continue;
    }
    // A run that cannot be removed is neither counted as removed nor added to kept.
    if (auto st = fs::RemoveAll(dir); !st) {
      base::Diag("prune runs:", st.error().Message());
      continue;
    }
    ++removed;
  }
  return removed;
}

}  // namespace vantor::runner
