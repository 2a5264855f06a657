#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "gitrepo/worktree.h"

// Worktrees and identity of git repositories, asked of the `git` program on every call.
// Each git run is bounded by its own time limit (and by ctx); nothing is cached or shared, so
// the functions are safe to call from several threads.
namespace vantor::gitrepo {

struct Resolved {
  std::string RepoKey;       // absolute, cleaned common git directory
  std::string WorktreeRoot;  // absolute, cleaned top level containing the path
};

// The worktrees of the repository containing repoRoot, sorted by RootDir. Fails only when
// repoRoot is not inside a worktree; a failing listing degrades to the containing worktree,
// and listed worktrees whose directory is gone are left out.
base::Result<std::vector<Worktree>> ListWorktrees(const base::Context& ctx,
                                                  std::string_view repoRoot);
// The repository key and worktree root of any path inside a worktree.
base::Result<Resolved> Resolve(const base::Context& ctx, std::string_view path);
// The top-level directory of the worktree containing path.
base::Result<std::string> WorktreeRoot(const base::Context& ctx, std::string_view path);
// The repository key (common git directory) of a worktree; the same for all its worktrees.
base::Result<std::string> GitCommonDir(const base::Context& ctx, std::string_view worktreeRoot);

}  // namespace vantor::gitrepo
