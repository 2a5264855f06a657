#pragma once

#include <string>
#include <string_view>
#include <vector>

// The worktree record and git's porcelain worktree list. Kept free of base/result.h so the
// parser also builds where <expected> does not (the fuzz targets).
namespace vantor::gitrepo {

struct Worktree {
  std::string RootDir;  // absolute, cleaned top level
  std::string Head;     // commit id; empty when unknown
  std::string Branch;   // short name; empty when detached or unknown
  bool Detached = false;
};

// Parses `git worktree list --porcelain` output. Entries without a root are dropped; roots are
// taken as written.
std::vector<Worktree> ParseWorktreeList(std::string_view out);

}  // namespace vantor::gitrepo
