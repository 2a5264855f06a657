/*
 * Turns the porcelain worktree listing into Worktree records. A "worktree <path>" line opens a
 * record, HEAD, branch and a bare "detached" line fill it, and a blank line or the next worktree
 * line closes it. Lines seen before any worktree line are ignored.
 */
#include "gitrepo/worktree.h"

#include "base/strings.h"

namespace vantor::gitrepo {

std::vector<Worktree> ParseWorktreeList(std::string_view out) {
  std::vector<Worktree> list;
  Worktree cur;
  bool open = false;
  auto close = [&] {
    if (open && !cur.RootDir.empty()) list.push_back(std::move(cur));
    cur = Worktree{};
    open = false;
  };
  for (const std::string& raw : base::Split(out, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty()) {
      close();
      continue;
    }
    const size_t blank = line.find(' ');
    if (blank == std::string_view::npos) {
      if (line == "detached" && open) cur.Detached = true;
      continue;
    }
    const std::string_view key = line.substr(0, blank), value = line.substr(blank + 1);
    if (key == "worktree") {
      close();
      cur.RootDir = value;
      open = true;
    } else if (!open) {
      continue;
    } else if (key == "HEAD") {
      cur.Head = value;
    } else if (key == "branch") {
      // Strips the 11-character refs/heads/ prefix, so "refs/heads/main" becomes "main"; any other
      // ref is kept whole.
      cur.Branch = value.starts_with("refs/heads/") ? value.substr(11) : value;
    }
  }
  close();
  return list;
}

}  // namespace vantor::gitrepo
