/*
 * Wraps the string-returning YAML core in Result types, and decodes YamlValue nodes into plain C++
 * values. Each decoder takes a path that starts its error messages. The list and map decoders add
 * "[i]" or ".key" for each element and stop at the first element that fails. A null node decodes
 * to the empty value of each type (0, false, "", an empty list or map, or nullopt for a duration),
 * so blank fields act as defaults.
 */
#include "taskconfig/yaml_value.h"

#include <climits>
#include <cmath>

#include "base/strings.h"

namespace vantor::taskconfig {

using base::Error;
using base::Fail;
using base::Result;

// Without a budget, a fresh local one is used, so the limits apply to this text alone. With a
// budget, usage adds up across calls.
Result<YamlValue> ParseYaml(std::string_view text, const YamlLimits& limits, YamlBudget* budget) {
  YamlBudget local;
  YamlValue out;
  std::string err = ParseYamlDocument(text, limits, budget ? *budget : local, out);
  if (!err.empty()) return Fail(std::move(err));
  return out;
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  int64_t ns = 0;
  std::string err = ParseDurationNs(s, ns);
  if (!err.empty()) return Fail(std::move(err));
  return std::chrono::nanoseconds(ns);
}

namespace {

// An empty path prints as "document". Example: "timeout: expected a duration string, got integer
// 5".
std::unexpected<Error> Mismatch(const std::string& path, std::string_view want,
                                const YamlValue& got) {
  return Fail((path.empty() ? std::string("document") : path) + ": expected " + std::string(want) +
              ", got " + DescribeYaml(got));
}

}  // namespace

Result<std::string> DecodeString(const YamlValue& v, const std::string& path) {
  // Any scalar is accepted through ScalarText: 8080 gives "8080", 1.0 gives "1", true gives
  // "true", and null gives "".
  if (!v.IsScalar()) return Mismatch(path, "a string", v);
  return ScalarText(v);
}

Result<int> DecodeInt(const YamlValue& v, const std::string& path) {
  switch (v.kind) {
    case YamlValue::Kind::Null:
      return 0;
    case YamlValue::Kind::Int:
      // The range is checked before narrowing, so values beyond int are refused instead of being
      // truncated.
      if (v.integer < INT_MIN || v.integer > INT_MAX) {
        return Fail(path + ": integer " + std::to_string(v.integer) + " out of range");
      }
      return static_cast<int>(v.integer);
    case YamlValue::Kind::Float:
      // An integral float (8080.0) is the same number; a fraction would be silently lost.
      if (std::trunc(v.number) == v.number && v.number >= INT_MIN && v.number <= INT_MAX) {
        return static_cast<int>(v.number);
      }
      return Mismatch(path, "an integer", v);
    default:
      return Mismatch(path, "an integer", v);
  }
}

Result<bool> DecodeBool(const YamlValue& v, const std::string& path) {
  if (v.IsNull()) return false;
  if (v.kind == YamlValue::Kind::Bool) return v.boolean;
  if (v.IsString()) {
    // These older spellings are accepted only as strings, since core resolution leaves "yes" and
    // "off" as strings; quoted "yes" is accepted too.
    static constexpr std::string_view kTrue[] = {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
    static constexpr std::string_view kFalse[] = {"n", "N", "no", "No", "NO", "off", "Off", "OFF"};
    for (auto w : kTrue) {
      if (v.text == w) return true;
    }
    for (auto w : kFalse) {
      if (v.text == w) return false;
    }
  }
  return Mismatch(path, "a boolean", v);
}

Result<std::optional<std::chrono::nanoseconds>> DecodeDuration(const YamlValue& v,
                                                               const std::string& path) {
  // nullopt keeps an unset duration apart from "0".
  if (v.IsNull()) return std::nullopt;
  if (!v.IsString()) return Mismatch(path, "a duration string", v);
  auto d = ParseDuration(v.text);
  // The duration parser's error is wrapped with the path.
  if (!d) return Fail(Error::Wrap(d.error(), path));
  return *d;
}

Result<std::vector<std::string>> DecodeStringList(const YamlValue& v, const std::string& path) {
  std::vector<std::string> out;
  if (v.IsNull()) return out;
  if (!v.IsSequence()) return Mismatch(path, "a sequence", v);
  out.reserve(v.items.size());
  for (size_t i = 0; i < v.items.size(); ++i) {
    // Element paths read like "ports[2]".
    auto s = DecodeString(v.items[i], path + "[" + std::to_string(i) + "]");
    if (!s) return Fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

Result<std::vector<int>> DecodeIntList(const YamlValue& v, const std::string& path) {
  std::vector<int> out;
  if (v.IsNull()) return out;
  if (!v.IsSequence()) return Mismatch(path, "a sequence", v);
  out.reserve(v.items.size());
  for (size_t i = 0; i < v.items.size(); ++i) {
    auto n = DecodeInt(v.items[i], path + "[" + std::to_string(i) + "]");
    if (!n) return Fail(n.error());
    out.push_back(*n);
  }
  return out;
}

Result<std::map<std::string, std::string>> DecodeStringMap(const YamlValue& v,
                                                           const std::string& path) {
  std::map<std::string, std::string> out;
  if (v.IsNull()) return out;
  if (!v.IsMapping()) return Mismatch(path, "a mapping", v);
  for (const auto& [key, value] : v.entries) {
    // Entry paths read like "env.HOME".
    auto s = DecodeString(value, path + "." + key);
    if (!s) return Fail(s.error());
    out.emplace(key, std::move(*s));
  }
  return out;
}

base::Status CheckRecord(const YamlValue& v, const std::string& path) {
  // A null counts as an empty record.
  if (v.IsNull() || v.IsMapping()) return base::Ok();
  return Mismatch(path, "a mapping", v);
}

}  // namespace vantor::taskconfig
