#include "envplan/ordered_name.h"

#include "base/strings.h"

namespace vantor::envplan {

namespace {

bool IsSelectorKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Matches "@KEY=value" exactly (value non-empty, no "/"); fills key and value.
bool MatchSelector(std::string_view s, size_t last_slash_plus1, size_t offset,
                   std::string_view& key, std::string_view& value) {
  if (s.empty() || s[0] != '@') return false;
  size_t k = 1;
  while (k < s.size() && IsSelectorKeyChar(s[k])) ++k;
  if (k == 1 || k >= s.size() || s[k] != '=') return false;
  size_t v = k + 1;
  // The value must be non-empty and hold no "/": it starts after the last "/" of the whole part.
  if (v >= s.size() || offset + v < last_slash_plus1) return false;
  key = s.substr(1, k - 1);
  value = s.substr(v);
  return true;
}

}  // namespace

std::optional<OrderedEnvFile> ParseOrderedEnvFileName(std::string_view name) {
  constexpr std::string_view kSuffix = ".env";
  size_t d = 0;
  while (d < name.size() && name[d] >= '0' && name[d] <= '9') ++d;
  if (d < 2 || d > 3) return std::nullopt;
  if (d >= name.size() || (name[d] != '-' && name[d] != '_')) return std::nullopt;
  if (!name.ends_with(kSuffix) || name.size() < d + 1 + kSuffix.size()) return std::nullopt;
  std::string_view rest = name.substr(d + 1, name.size() - (d + 1) - kSuffix.size());
  if (rest.empty()) return std::nullopt;
  size_t slash = rest.rfind('/');
  size_t last_slash_plus1 = slash == std::string_view::npos ? 0 : slash + 1;

  OrderedEnvFile f;
  f.Name = std::string(name);
  f.Order = 0;
  for (size_t i = 0; i < d; ++i) f.Order = f.Order * 10 + (name[i] - '0');
  // The descriptive part is the shortest (at least one character, no line feed) after which
  // either a selector or nothing remains.
  for (size_t len = 1; len <= rest.size(); ++len) {
    if (rest[len - 1] == '\n') return std::nullopt;
    std::string_view tail = rest.substr(len);
    std::string_view key, value;
    if (MatchSelector(tail, last_slash_plus1, len, key, value)) {
      f.SelectorKey = std::string(base::TrimSpace(key));
      f.SelectorValue = std::string(base::TrimSpace(value));
      return f;
    }
    if (tail.empty()) return f;
  }
  return std::nullopt;
}

bool IsOrderedEnvFileName(std::string_view name) {
  return ParseOrderedEnvFileName(name).has_value();
}

}  // namespace vantor::envplan
