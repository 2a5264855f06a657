// Reference expansion over a whole task document: every string but the env plan lists expands,
// nothing else changes, and the size budget holds while expanding.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "envfile/env_set.h"
#include "envfile/reference.h"
#include "taskconfig/merge_core.h"

namespace {

using vantor::taskconfig::YamlValue;

bool IsPlanList(const std::vector<std::string_view>& path) {
  return path.size() == 2 && path[0] == "env" &&
         (path[1] == "autoDirs" || path[1] == "includeSets" || path[1] == "required");
}

// Same shape, same keys and same non-string values; strings equal where they held no reference
// or sit in a plan list.
void Compare(const YamlValue& before, const YamlValue& after, std::vector<std::string_view>& path) {
  if (before.kind != after.kind) __builtin_trap();
  switch (before.kind) {
    case YamlValue::Kind::String:
      if ((IsPlanList(path) || !vantor::envfile::MayHoldReference(before.text)) &&
          before.text != after.text) {
        __builtin_trap();
      }
      if (after.text.size() > std::max(before.text.size(), vantor::envfile::kMaxValueBytes)) {
        __builtin_trap();
      }
      return;
    case YamlValue::Kind::Sequence:
      if (before.items.size() != after.items.size()) __builtin_trap();
      for (size_t i = 0; i < before.items.size(); ++i)
        Compare(before.items[i], after.items[i], path);
      return;
    case YamlValue::Kind::Mapping: {
      if (before.entries.size() != after.entries.size()) __builtin_trap();
      auto a = after.entries.begin();
      for (const auto& [key, value] : before.entries) {
        if (a->first != key) __builtin_trap();
        path.push_back(key);
        Compare(value, a->second, path);
        path.pop_back();
        ++a;
      }
      return;
    }
    default:
      if (!(before == after)) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vantor::taskconfig::MergeState st;
  st.limits.max_depth = 32;
  st.limits.max_nodes = 4000;
  st.limits.max_scalar_bytes = 512 * 1024;
  // Names resolve by their first letter: empty, short, self-referring text, or large.
  st.lookup = [](std::string_view name) -> std::optional<std::string> {
    switch (name[0]) {
      case 'E':
        return "";
      case 'S':
        return "s";
      case 'R':
        return "${" + std::string(name) + "}";
      case 'L':
        return std::string(30000, 'l');
      default:
        return std::nullopt;
    }
  };
  YamlValue doc;
  std::string err = vantor::taskconfig::ParseYamlDocument(
      {reinterpret_cast<const char*>(data), size}, st.limits, st.budget, doc);
  if (!err.empty()) return 0;
  const YamlValue before = doc;
  size_t parsed_bytes = st.budget.scalar_bytes;
  err = vantor::taskconfig::ExpandDocument(doc, st);
  if (st.budget.scalar_bytes > std::max(parsed_bytes, st.limits.max_scalar_bytes)) __builtin_trap();
  if (!err.empty()) {
    if (err != "task document too large after expansion" &&
        err.find(": value over 131072 bytes after expansion") == std::string::npos) {
      __builtin_trap();
    }
    return 0;
  }
  std::vector<std::string_view> path;
  Compare(before, doc, path);
  return 0;
}
