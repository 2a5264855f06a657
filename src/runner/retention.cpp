#include "runner/retention.h"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "base/fs.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"

namespace vantor::runner {
namespace {

namespace fs = base::fs;
namespace path = base::path;

bool Digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Bytes of the regular files under dir; links are not followed.
uint64_t TreeSize(const std::string& dir) {
  uint64_t total = 0;
  auto entries = fs::ReadDir(dir);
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

bool looksLikeRunID(std::string_view n) {
  return n.size() == 25 && Digits(n.substr(0, 8)) && n[8] == '-' && Digits(n.substr(9, 6)) &&
         n[15] == '.' && Digits(n.substr(16, 9));
}

size_t pruneRunDirs(const std::string& taskLogDir, const RetentionPolicy& policy,
                    const std::set<std::string>& keep) {
  auto entries = fs::ReadDir(taskLogDir);
  if (!entries) return 0;
  std::set<std::string> protect = keep;
  if (auto latest = fs::ReadFile(path::Join(taskLogDir, "latest.txt"), 4096)) {
    protect.insert(std::string(base::TrimSpace(*latest)));
  }
  if (auto link = fs::ReadLink(path::Join(taskLogDir, "latest"))) protect.insert(*link);

  std::vector<std::string> runs;  // real directories only: ReadDir reports links as links
  for (const auto& e : *entries) {
    if (e.is_dir && looksLikeRunID(e.name)) runs.push_back(e.name);
  }
  // Run IDs are local start times: their byte order is their age.
  std::sort(runs.rbegin(), runs.rend());
  size_t kept = 0, removed = 0;
  uint64_t bytes = 0;
  bool full = false;  // once a run does not fit, no older one is kept either
  for (const auto& name : runs) {
    std::string dir = path::Join(taskLogDir, name);
    uint64_t size = TreeSize(dir);
    full = full || kept >= policy.keepRuns || bytes + size > policy.keepBytes;
    if (!full || protect.count(name)) {
      ++kept;
      bytes += size;
      continue;
    }
    if (auto st = fs::RemoveAll(dir); !st) {
      base::Diag("prune runs:", st.error().Message());
      continue;
    }
    ++removed;
  }
  return removed;
}

}  // namespace vantor::runner
