/*
 * Answers git repository questions by running `git -C dir ...` and trimming its output. Each
 * public query wraps one run in its own deadline below the caller's context; ListWorktrees
 * combines them, canonicalising the starting path, parsing the porcelain listing, canonicalising
 * and deduplicating each listed root, and filling a missing head or branch with two further runs.
 */
#include "gitrepo/gitrepo.h"

#include <chrono>
#include <map>

#include "base/paths.h"
#include "base/strings.h"
#include "base/subprocess.h"

namespace vantor::gitrepo {
namespace {

using namespace std::chrono_literals;
using base::Context;
using base::Fail;
using base::Result;
namespace path = base::path;

constexpr auto kRevParseLimit = 3s;
constexpr auto kListLimit = 5s;
constexpr auto kMetadataLimit = 2s;  // shared by the head and branch queries of one worktree

bool isBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

// Runs `git -C dir args...` under ctx; on success the trimmed standard output.
Result<std::string> runGit(const Context& ctx, std::string_view dir,
                           std::vector<std::string> args) {
  // The arguments joined by spaces head every error text, as in "git rev-parse --show-toplevel:
  // ...".
  const std::string what = base::Join(args, " ");
  base::Spawn s;
  s.argv = {"git", "-C", std::string(dir)};
  s.argv.insert(s.argv.end(), args.begin(), args.end());
  auto res = base::RunCapture(ctx, std::move(s));
  if (!res) return Fail("git " + what + ": " + res.error().Message());
  if (!res->exit.Success()) {
    std::string_view err = base::TrimSpace(res->err);
    // An empty standard error falls back to the exit status text, such as "exit status 3".
    return Fail("git " + what + ": " + (err.empty() ? res->exit.String() : std::string(err)));
  }
  return std::string(base::TrimSpace(res->out));
}

Result<std::string> runGitFor(const Context& parent, std::chrono::seconds limit,
                              std::string_view dir, std::vector<std::string> args) {
  auto [ctx, cancel] = Context::WithTimeout(parent, limit);
  auto out = runGit(ctx, dir, std::move(args));
  cancel();
  return out;
}

// Fills an empty head and branch from HEAD; a missing branch means detached.
void readMetadata(const Context& parent, Worktree& wt) {
  // Both runs below share one deadline, so a slow head query leaves less time for the branch
  // query.
  auto [ctx, cancel] = Context::WithTimeout(parent, kMetadataLimit);
  auto head = runGit(ctx, wt.RootDir, {"rev-parse", "HEAD"});
  auto branch = runGit(ctx, wt.RootDir, {"symbolic-ref", "-q", "--short", "HEAD"});
  cancel();
  if (wt.Head.empty() && head) wt.Head = *head;
  const bool on_branch = branch && !branch->empty();
  if (wt.Branch.empty() && on_branch) wt.Branch = *branch;
  // A failed branch query also counts as detached, like an empty answer.
  if (!on_branch) wt.Detached = true;
}

}  // namespace

Result<std::string> WorktreeRoot(const Context& ctx, std::string_view p) {
  if (isBlank(p)) return Fail("path missing");
  auto top = runGitFor(ctx, kRevParseLimit, p, {"rev-parse", "--show-toplevel"});
  if (!top) return Fail(top.error());
  // Abs also cleans the path, turning "/x/y/../top" into "/x/top".
  return path::Abs(*top);
}

Result<std::string> GitCommonDir(const Context& ctx, std::string_view worktreeRoot) {
  if (isBlank(worktreeRoot)) return Fail("worktreeRoot missing");
  auto dir = runGitFor(ctx, kRevParseLimit, worktreeRoot, {"rev-parse", "--git-common-dir"});
  if (!dir) return Fail(dir.error());
  // git answers relative to the directory it ran in (often just ".git").
  if (!path::IsAbs(*dir)) *dir = path::Join(worktreeRoot, *dir);
  return path::Abs(*dir);
}

Result<Resolved> Resolve(const Context& ctx, std::string_view p) {
  auto root = WorktreeRoot(ctx, p);
  if (!root) return Fail(root.error());
  auto key = GitCommonDir(ctx, *root);
  if (!key) return Fail(key.error());
  return Resolved{*key, *root};
}

Result<std::vector<Worktree>> ListWorktrees(const Context& ctx, std::string_view repoRoot) {
  if (isBlank(repoRoot)) return Fail("repoRoot missing");
  auto canonical = WorktreeRoot(ctx, repoRoot);
  if (!canonical) return Fail(canonical.error());
  auto listing = runGitFor(ctx, kListLimit, *canonical, {"worktree", "list", "--porcelain"});
  // A failed listing returns the containing worktree alone, with no metadata run, so its head and
  // branch stay empty.
  if (!listing) return std::vector<Worktree>{Worktree{*canonical, "", "", false}};

  // Keyed by root: sorted by byte order, and the first entry for a root wins.
  std::map<std::string, Worktree> by_root;
  // Inserted first, so a listed entry for the same root is dropped and this one has its head and
  // branch read below.
  by_root.emplace(*canonical, Worktree{*canonical, "", "", false});
  for (Worktree& wt : ParseWorktreeList(*listing)) {
    if (isBlank(wt.RootDir)) continue;
    auto root = WorktreeRoot(ctx, wt.RootDir);  // fails for a worktree whose directory is gone
    if (!root || by_root.contains(*root)) continue;
    wt.RootDir = *root;
    by_root.emplace(*root, std::move(wt));
  }

  std::vector<Worktree> out;
  out.reserve(by_root.size());
  for (auto& [root, wt] : by_root) {
    // Metadata is read only for entries missing a head or lacking both a branch and the detached
    // mark; values already parsed from the listing are kept.
    if (wt.Head.empty() || (wt.Branch.empty() && !wt.Detached)) readMetadata(ctx, wt);
    out.push_back(std::move(wt));
  }
  return out;
}

}  // namespace vantor::gitrepo
