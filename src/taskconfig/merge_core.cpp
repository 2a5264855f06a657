/*
 * Loads a task file with its includes and expands variable references in the merged result.
 * BuildMergedDocument recurses through each file's `include` list, merging the included documents
 * in order beneath the file's own content, then calls ExpandTree over the whole merged tree. One
 * MergeState is shared across the recursion: `chain` detects cycles, `files` caps how many files
 * are loaded, and `budget` limits total scalar growth. Errors are returned as text, with ""
 * meaning success.
 */
#include "taskconfig/merge_core.h"

#include <algorithm>

#include "base/strings.h"
#include "envfile/env_set.h"
#include "envfile/reference.h"

namespace vantor::taskconfig {
namespace {

// The plan lists keep their references: the env plan expands each entry later against the
// values it has built up so far.
bool IsPlanList(const std::vector<std::string_view>& path) {
  // Because sequences add no path element, both a plain string and each string item of these lists
  // match here.
  return path.size() == 2 && path[0] == "env" &&
         (path[1] == "autoDirs" || path[1] == "includeSets" || path[1] == "required");
}

// A value of a process's own env: processes[].env.NAME (sequences add no path element).
bool IsProcessEnvValue(const std::vector<std::string_view>& path) {
  return path.size() == 3 && path[0] == "processes" && path[1] == "env";
}

std::string KeyPath(const std::vector<std::string_view>& path) {
  std::string out;
  for (std::string_view k : path) {
    if (!out.empty()) out += '.';
    out += k;
  }
  return out.empty() ? "document" : out;
}

std::string ExpandString(YamlValue& v, const std::vector<std::string_view>& path, MergeState& st) {
  // The budget is checked while expanding: a text of many references to a large value must
  // fail before it is built.
  size_t before = v.text.size();
  // Clamped so an overspent budget leaves zero headroom instead of underflowing. For example, with
  // a maximum of 1000, 900 already used and 50 bytes of text, the limit is 150.
  size_t used = std::min(st.budget.scalar_bytes, st.limits.max_scalar_bytes);
  size_t limit = std::min(envfile::kMaxValueBytes, before + st.limits.max_scalar_bytes - used);
  // `find` returns a string_view, so the owned string it points into must outlive the call.
  std::optional<std::string> held;  // keeps the looked-up value alive while it is appended
  // A process's own variable that refers to itself, under marks: where that reference takes the
  // inherited value (or none), the mark goes in instead.
  const envfile::SelfReferenceMarks* marks = envfile::SelfReferenceMarks::Current();
  std::string_view own_name =
      marks != nullptr && IsProcessEnvValue(path) ? path[2] : std::string_view();
  std::string mark;
  auto find = [&](std::string_view name) -> std::optional<std::string_view> {
    std::optional<std::string_view> found;
    if (!st.lookup) {
      found = envfile::ProcessEnv(name);
    } else if ((held = st.lookup(name))) {
      found = *held;
    }
    // The mark replaces the reference only when the lookup found nothing or found exactly the
    // inherited value.
    if (!own_name.empty() && name == own_name && (!found || found == envfile::ProcessEnv(name))) {
      // Stored in `mark` rather than a local so the returned view stays valid.
      mark = marks->Mark(name);
      return mark;
    }
    return found;
  };
  std::string out;
  if (!envfile::ExpandReferences(v.text, find, /*keep_unresolved=*/false, limit, out)) {
    // A limit below kMaxValueBytes means the document-wide budget was the binding limit, not the
    // per-value cap.
    if (limit < envfile::kMaxValueBytes) return "task document too large after expansion";
    return KeyPath(path) + ": value over " + std::to_string(envfile::kMaxValueBytes) +
           " bytes after expansion";
  }
  v.text = std::move(out);
  // Only growth is charged; a value that shrinks gives nothing back to the budget.
  if (v.text.size() > before) st.budget.scalar_bytes += v.text.size() - before;
  return "";
}

std::string ExpandTree(YamlValue& v, std::vector<std::string_view>& path, MergeState& st) {
  switch (v.kind) {
    case YamlValue::Kind::String:
      if (IsPlanList(path) || !envfile::MayHoldReference(v.text)) return "";
      return ExpandString(v, path, st);
    case YamlValue::Kind::Sequence:
      for (auto& item : v.items) {
        if (auto err = ExpandTree(item, path, st); !err.empty()) return err;
      }
      return "";
    case YamlValue::Kind::Mapping:
      for (auto& [key, value] : v.entries) {
        path.push_back(key);
        auto err = ExpandTree(value, path, st);
        path.pop_back();
        if (!err.empty()) return err;
      }
      return "";
    default:
      return "";
  }
}

std::vector<std::string> IncludePaths(const YamlValue& inc) {
  std::vector<std::string> out;
  if (inc.IsString()) {
    if (!base::TrimSpace(inc.text).empty()) out.push_back(inc.text);
  } else if (inc.IsSequence()) {
    for (const auto& item : inc.items) {
      if (!item.IsString()) continue;
      auto t = base::TrimSpace(item.text);
      if (!t.empty()) out.emplace_back(t);
    }
  }
  return out;
}

}  // namespace

std::string ExpandDocument(YamlValue& doc, MergeState& st) {
  std::vector<std::string_view> path;
  return ExpandTree(doc, path, st);
}

std::string BuildMergedDocument(const std::string& path, const IncludeIO& io, MergeState& st,
                                YamlValue& out) {
  if (std::find(st.chain.begin(), st.chain.end(), path) != st.chain.end()) {
    return "include cycle detected: " + path;
  }
  // Counts every load, including the same file reached twice through different includes, and is
  // never decremented.
  if (++st.files > st.max_files) {
    return "too many included files (more than " + std::to_string(st.max_files) + ")";
  }
  st.chain.push_back(path);
  // Pops this path from `chain` on every return, so sibling includes may name the same file
  // without being reported as a cycle.
  struct Pop {
    std::vector<std::string>& chain;
    ~Pop() { chain.pop_back(); }
  } pop{st.chain};

  std::string text, err;
  if (!io.read(path, text, err)) return err;
  YamlValue doc;
  err = ParseYamlDocument(text, st.limits, st.budget, doc);
  if (!err.empty()) return path + ": " + err;
  // An empty file counts as an empty mapping.
  if (doc.IsNull()) doc = YamlValue::Mapping();
  if (!doc.IsMapping()) {
    return path + ": yaml: the top level must be a mapping, got " + DescribeYaml(doc);
  }

  std::vector<std::string> includes;
  if (auto it = doc.entries.find("include"); it != doc.entries.end()) {
    includes = IncludePaths(it->second);
    // Removed so the `include` key itself never reaches the merged result.
    doc.entries.erase(it);
  }

  YamlValue merged = YamlValue::Mapping();
  // Later includes are merged over earlier ones, and the file's own content (merged afterwards)
  // wins over all of them.
  for (const auto& inc : includes) {
    YamlValue sub;
    err = BuildMergedDocument(io.resolve(path, inc), io, st, sub);
    if (!err.empty()) return err;
    MergeYaml(merged, std::move(sub));
  }
  MergeYaml(merged, std::move(doc));
  // Each recursion level expands its own merged result, so an included document has already been
  // expanded before its parent merges it.
  err = ExpandDocument(merged, st);
  if (!err.empty()) return err;
  out = std::move(merged);
  return "";
}

}  // namespace vantor::taskconfig
