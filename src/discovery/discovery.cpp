/*
 * Collects task file paths under a root and returns them sorted. FindTaskConfigs settles the
 * root's kind with Lstat, then Walk either walks a directory depth-first or takes any other root
 * as one entry. Walk keeps the cleaned root to recognise files lying directly in it, and found
 * gathers matches in walk order until the final sort.
 */
#include "discovery/discovery.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/fs.h"
#include "base/paths.h"
#include "base/strings.h"

namespace vantor::discovery {
namespace {

using base::Fail;
using base::Ok;
using base::Status;
namespace fs = base::fs;
namespace path = base::path;

struct Walk {
  std::string clean_root;
  std::vector<std::string> found;

  void visitFile(const std::string& p) {
    const std::string base = path::Base(p);
    if (base == "task.yaml" || base == "task.local.yaml") {
      found.push_back(p);
      return;
    }
    // Other names count only directly in the root: the file's directory is compared with the
    // cleaned root, so "svc/extra.yaml" is passed over.
    if (path::Dir(p) != clean_root || base.starts_with("_")) return;
    const std::string ext = base::ToLower(path::Ext(base));
    if (ext == ".yaml" || ext == ".yml") found.push_back(p);
  }

  // Depth-first, entries in lexical order; the first failure stops the walk.
  Status visitDir(const std::string& dir) {
    auto entries = fs::ReadDir(dir);
    if (!entries) return Fail(entries.error());
    for (const fs::DirEntry& e : *entries) {
      const std::string p = path::Join(dir, e.name);
      if (!e.is_dir) {
        visitFile(p);
      } else if (!e.name.starts_with("_")) {
        VANTOR_TRY(visitDir(p));
      }
    }
    return Ok();
  }
};

}  // namespace

base::Result<std::vector<std::string>> FindTaskConfigs(std::string_view root_in) {
  if (root_in.empty()) return std::vector<std::string>{};
  const std::string root(root_in);
  auto st = fs::Lstat(root);
  if (!st) {
    if (st.error().IsNotExist()) return std::vector<std::string>{};
    return Fail(st.error());
  }
  Walk walk{path::Clean(root), {}};
  if (S_ISDIR(st->st_mode)) {
    VANTOR_TRY(walk.visitDir(root));
  } else {
    walk.visitFile(root);
  }
  // Walk order is not byte order: entry "a" comes before "a.yaml", yet "tasks/a.yaml" sorts before
  // "tasks/a/task.yaml" because '.' is below '/'.
  std::sort(walk.found.begin(), walk.found.end());
  return std::move(walk.found);
}

}  // namespace vantor::discovery
