/*
 * Finds the ordered env files of a directory, keeping non-directory entries whose names parse,
 * sorted by order then name, and decides whether one file's selector lets it apply.
 */
#include <algorithm>

#include "base/fs.h"
#include "base/paths.h"
#include "base/strings.h"
#include "envfile/reference.h"
#include "envplan/envplan.h"

namespace vantor::envplan {

using base::Fail;
using base::Result;

Result<std::vector<OrderedEnvFile>> DiscoverOrderedEnvFiles(const std::string& dir) {
  std::vector<OrderedEnvFile> out;
  auto entries = base::fs::ReadDir(dir);
  if (!entries) {
    // A missing directory gives an empty list; other read failures are returned.
    if (entries.error().IsNotExist()) return out;
    return Fail(entries.error());
  }
  for (const auto& e : *entries) {
    if (e.is_dir) continue;
    auto f = ParseOrderedEnvFileName(e.name);
    if (!f) continue;
    f->Path = base::path::Join(dir, e.name);
    out.push_back(std::move(*f));
  }
  std::stable_sort(out.begin(), out.end(), [](const OrderedEnvFile& a, const OrderedEnvFile& b) {
    // Ties fall back to the whole name: "010-a.env" precedes "10-x.env", both order 10.
    if (a.Order != b.Order) return a.Order < b.Order;
    return a.Name < b.Name;
  });
  return out;
}

bool OrderedEnvEnabled(const OrderedEnvFile& file, const EnvSet* current, const EnvSet* builtins) {
  std::string key(base::TrimSpace(file.SelectorKey));
  if (key.empty()) return true;
  // Builtins shadow current; the first source holding the key decides even on a mismatch, so the
  // process environment is asked only when neither holds it.
  for (const EnvSet* src : {builtins, current}) {
    if (src == nullptr) continue;
    if (auto it = src->find(key); it != src->end()) return it->second == file.SelectorValue;
  }
  auto v = envfile::ProcessEnv(key);
  return v && *v == file.SelectorValue;
}

}  // namespace vantor::envplan
