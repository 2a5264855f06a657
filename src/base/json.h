#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/timefmt.h"

namespace vantor::base {

using OJson = nlohmann::ordered_json;

// Encodes a JSON value the way every answer and file of ours is written: object keys in the
// order they were inserted (build records field by field; sort map keys before inserting),
// `<` `>` `&` U+2028 U+2029 escaped as \u003c..., invalid UTF-8 replaced by \ufffd (one per bad
// byte), integral numbers without a fraction. indent=true gives two-space indentation with
// "[]" / "{}" for empty containers; no trailing newline either way.
std::string EncodeJson(const OJson& v, bool indent = false);
// Appends a member to a JSON object without the search for an existing key that operator[] and
// emplace make, so an object built from an already sorted, duplicate-free map costs linear time.
// The key must not be in the object yet; `object` must be an object.
void AppendNewMember(OJson& object, std::string key, OJson value);
// Appends the quoted, escaped form of s.
void AppendJsonString(std::string& out, std::string_view s);
// Appends a number as the encoder writes it: shortest form, no exponent in the usual range, null
// for NaN and infinities.
void AppendJsonFloat(std::string& out, double f);
// Parses JSON text; the error carries the parser's position.
Result<nlohmann::json> ParseJson(std::string_view text);
// The string elements of j[key] when it is an array (other elements are skipped); empty otherwise.
std::vector<std::string> JsonStrings(const nlohmann::json& j, const char* key);

namespace json_detail {
inline bool IsSet(const std::string& v) { return !v.empty(); }
template <class T>
bool IsSet(const std::vector<T>& v) {
  return !v.empty();
}
template <class T>
bool IsSet(const std::optional<T>& v) {
  return v.has_value();
}
template <class T>
const T& ValueOf(const T& v) {
  return v;
}
template <class T>
const T& ValueOf(const std::optional<T>& v) {
  return *v;
}
}  // namespace json_detail

// Sets object[key] only when v is set: a non-empty string or list, an optional with a value
// (even an empty one: there "absent" and "empty" differ). The caller includes
// <nlohmann/json.hpp>.
template <class T, class J = OJson>
void PutIfSet(J& object, const char* key, const T& v) {
  if (json_detail::IsSet(v)) object[key] = json_detail::ValueOf(v);
}
// The same for a time, written in RFC 3339 with nanoseconds.
template <class J = OJson>
void PutTimeIfSet(J& object, const char* key, const std::optional<SysTime>& t) {
  if (t) object[key] = FormatRFC3339Nano(*t);
}

}  // namespace vantor::base
