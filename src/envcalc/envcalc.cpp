/*
 * Builds environment sets from env files. LoadEnvFiles layers plain file values in order.
 * LoadProjectEnv validates and merges the explicit files, then the ordered files of .vantor/envs
 * that their selectors enable, into one raw set that is expanded lazily, and lists each
 * contributing path once. ValidateProjectEnvPath is the check each explicit path passes before it
 * is merged.
 */
#include "envcalc/envcalc.h"

#include <unordered_set>

#include "base/paths.h"
#include "base/strings.h"
#include "envfile/envfile.h"

namespace vantor::envcalc {

using base::Fail;
using base::Ok;
using base::Result;
using base::Status;
namespace path = base::path;

namespace {

bool Blank(const std::string& s) { return base::TrimSpace(s).empty(); }

// An ordered list of cleaned paths without repeats.
class PathList {
 public:
  // Dedupes on the cleaned form, so "a/./b" and "a/b" count once, and keeps the place of the first
  // occurrence.
  void Add(const std::string& p) {
    std::string clean = path::Clean(p);
    if (seen_.insert(clean).second) paths_.push_back(std::move(clean));
  }
  std::vector<std::string> Take() { return std::move(paths_); }

 private:
  std::vector<std::string> paths_;
  std::unordered_set<std::string> seen_;
};

}  // namespace

Result<EnvSet> LoadEnvFiles(const std::vector<std::string>& paths) {
  EnvSet out;
  for (const auto& p : paths) {
    if (Blank(p)) continue;
    auto loaded = envfile::Load(p, &out);  // a self-reference takes the earlier files' value
    if (!loaded) {
      // A missing file adds nothing; any other read error discards the values loaded so far.
      if (loaded.error().IsNotExist()) continue;
      return Fail(loaded.error());
    }
    // Later files replace keys wholesale, and values stay as the file loader returned them, with
    // no expansion over the combined set.
    for (auto& [k, v] : *loaded) out[k] = std::move(v);
  }
  return out;
}

Result<ProjectEnvLoadResult> LoadProjectEnv(const std::string& projectRoot,
                                            const std::vector<std::string>& envFiles,
                                            const EnvSet* builtins) {
  if (Blank(projectRoot)) return Fail("projectRoot missing");
  EnvSet raw;
  // The current values are the expanded raw values. They are only read by selectors and at the
  // end, so they are recomputed when read after a merge rather than after every file.
  EnvSet current;
  // Set whenever raw changes and cleared when current is rebuilt; it starts false, so a load that
  // merges nothing never expands.
  bool stale = false;
  auto current_values = [&]() -> EnvSet& {
    if (stale) current = envplan::ExpandValues(raw, builtins);
    stale = false;
    return current;
  };
  PathList paths;
  for (const auto& p : envFiles) {
    VANTOR_TRY(ValidateProjectEnvPath(projectRoot, p));
    VANTOR_TRY(envplan::MergeEnvFile(&raw, p, /*ignoreMissing=*/true));
    stale = true;
    // A missing explicit file is still listed, since MergeEnvFile skips it without failing.
    if (!Blank(p)) paths.Add(p);
  }
  auto ordered = envplan::DiscoverOrderedEnvFiles(path::Join({projectRoot, ".vantor", "envs"}));
  if (!ordered) return Fail(ordered.error());
  for (const auto& f : *ordered) {
    bool has_selector = !base::TrimSpace(f.SelectorKey).empty();
    // current_values() rebuilds current only if a merge happened since the last read, so a
    // selector sees every earlier file, explicit ones included, expanded with the builtins.
    if (has_selector && !envplan::OrderedEnvEnabled(f, &current_values(), builtins)) continue;
    VANTOR_TRY(envplan::MergeEnvFile(&raw, f.Path, /*ignoreMissing=*/true));
    stale = true;
    paths.Add(f.Path);
  }
  // The raw values are not needed any more: expand them in place.
  if (stale) current = envplan::ExpandValues(std::move(raw), builtins);
  return ProjectEnvLoadResult{paths.Take(), std::move(current)};
}

Status ValidateProjectEnvPath(const std::string& projectRoot, const std::string& path) {
  if (Blank(path)) return Ok();
  std::string root = path::Clean(projectRoot);
  std::string p = path::IsAbs(path) ? path::Clean(path) : path::Join(root, path);
  if (p == path::Join({root, ".vantor", ".env"}) ||
      p == path::Join({root, ".vantor", ".env.local"})) {
    return Fail("legacy env path no longer supported: " + p);
  }
  auto rel = path::Rel(path::Join({root, ".vantor", "envs"}), p);
  // Paths outside .vantor/envs (relative form "..", or starting "../"), and paths that cannot be
  // made relative to it, are accepted.
  if (!rel || *rel == ".." || rel->starts_with("../")) return Ok();
  if (rel->find('/') != std::string::npos) {
    return Fail("nested env path under .vantor/envs is not supported: " + p);
  }
  if (!envplan::IsOrderedEnvFileName(path::Base(p))) {
    return Fail("env files under .vantor/envs must use ordered names like 000-defaults.env: " + p);
  }
  return Ok();
}

}  // namespace vantor::envcalc
