#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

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

}  // namespace vantor::base
