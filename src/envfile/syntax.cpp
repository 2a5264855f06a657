/*
 * Parses one env-file line into KEY=value views and applies it to a set; the views point into the
 * given line, so ApplyLine copies them into owned strings before storing.
 */
#include "envfile/syntax.h"

#include "base/strings.h"

namespace vantor::envfile {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string_view Unquote(std::string_view v) {
  // A lone quote character, or outer quotes that differ, is kept as written.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

}  // namespace

std::optional<KeyValue> ParseLine(std::string_view line) {
  std::string_view t = base::TrimSpace(line);
  if (t.empty() || t.front() == '#') return std::nullopt;
  if (t.starts_with("export ")) t = base::TrimSpace(t.substr(7));
  // The split is at the first "=", so a value may itself hold "=".
  size_t eq = t.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view key = base::TrimSpace(t.substr(0, eq));
  if (key.empty()) return std::nullopt;
  std::string_view value = base::TrimSpace(t.substr(eq + 1));
  // The mark is dropped after trimming and before unquoting, so a quoted value behind it is still
  // unquoted.
  if (value.starts_with(kBom)) value.remove_prefix(kBom.size());
  return KeyValue{key, Unquote(value)};
}

void ApplyLine(std::string_view line, EnvSet& set) {
  auto kv = ParseLine(line);
  if (!kv) return;
  // One tree walk for both the replace and the insert case.
  std::string key(kv->key);
  auto it = set.lower_bound(key);
  if (it != set.end() && it->first == key) {
    it->second.assign(kv->value);
  } else {
    set.emplace_hint(it, std::move(key), std::string(kv->value));
  }
}

}  // namespace vantor::envfile
