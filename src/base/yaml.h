#pragma once

#include <yaml-cpp/yaml.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

// Guarded YAML parsing and small, non-strict record decoding helpers on top of yaml-cpp.
//
// Every error reads "yaml: line L, column C: <what>" (1-based), e.g.
//   yaml: line 3, column 7: cannot decode !!seq into string for key "name"
// Decoding is non-strict: keys a record does not ask for are ignored. A wrong YAML type is an
// error naming the key. An absent key or a null value leaves the output untouched.
namespace vantor::base::yaml {

// Size bound for the YAML files we read; config files are small, and parsing a huge one would
// only burn memory.
inline constexpr size_t kMaxFileBytes = 16 << 20;

// Parses text that must hold at most one document. Empty or comment-only text gives a Null
// node. Duplicate keys in any mapping are an error (yaml-cpp would silently keep the first), as
// is a second document (yaml-cpp would silently drop it). Never throws.
Result<YAML::Node> Parse(std::string_view text);

// "yaml: line L, column C: msg" at the node's position ("yaml: msg" when it has none).
Error ErrorAt(const YAML::Node& n, std::string_view msg);

// The YAML type of a node for messages: "!!map", "!!seq", "!!null", "!!str", "!!bool", "!!int",
// "!!float", or an explicit tag as written.
std::string KindName(const YAML::Node& n);

// A boolean from a plain scalar (true/false, yes/no, on/off, y/n in lower, Capitalised or UPPER
// case) or a scalar tagged !!bool; nullopt otherwise (a quoted "true" is a string).
std::optional<bool> DecodeBool(const YAML::Node& n);

// Succeeds for a mapping or a null node (an empty record); `key` names the node in the error
// ("cannot decode !!seq into mapping for key \"web\""), empty for a document root.
Status CheckMapping(const YAML::Node& n, std::string_view key = {});

// The field `key` of mapping `m` (checked with CheckMapping first) decoded into `out`.
// A string accepts any scalar as its text.
Status GetString(const YAML::Node& m, std::string_view key, std::string& out);
Status GetBool(const YAML::Node& m, std::string_view key, bool& out);
// Three states: absent/null leaves nullopt, otherwise true or false.
Status GetOptBool(const YAML::Node& m, std::string_view key, std::optional<bool>& out);
// A sequence of scalars; null items become "". Items are named "key[i]" in errors.
Status GetStrings(const YAML::Node& m, std::string_view key, std::vector<std::string>& out);
// A nested mapping (or null); use the Get* helpers on `out`.
Status GetMapping(const YAML::Node& m, std::string_view key, YAML::Node& out);
// A sequence of mappings (null items are empty mappings), e.g. a list of records.
Status GetMappings(const YAML::Node& m, std::string_view key, std::vector<YAML::Node>& out);

}  // namespace vantor::base::yaml
