#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "taskconfig/yaml_core.h"

// Parsing and typed decoding of record fields on top of the YAML value tree.
namespace vantor::taskconfig {

// ParseYamlDocument as a Result; `budget` may be shared by several documents (a task and its
// includes) or null.
base::Result<YamlValue> ParseYaml(std::string_view text, const YamlLimits& limits = {},
                                  YamlBudget* budget = nullptr);

base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// Typed decoding of one field. `path` names the field in error messages
// ("processes[0].ports[1]: expected an integer, got string \"8080\""). Null decodes to the
// zero value of each type.
base::Result<std::string> DecodeString(const YamlValue& v, const std::string& path);
base::Result<int> DecodeInt(const YamlValue& v, const std::string& path);
// Booleans, and also the words y/yes/on and n/no/off (lower, Capitalised or UPPER case) even
// when quoted; the strings "true"/"false" are not booleans.
base::Result<bool> DecodeBool(const YamlValue& v, const std::string& path);
// A duration must be a string; a bare number is an error.
base::Result<std::optional<std::chrono::nanoseconds>> DecodeDuration(const YamlValue& v,
                                                                     const std::string& path);
base::Result<std::vector<std::string>> DecodeStringList(const YamlValue& v,
                                                        const std::string& path);
base::Result<std::vector<int>> DecodeIntList(const YamlValue& v, const std::string& path);
base::Result<std::map<std::string, std::string>> DecodeStringMap(const YamlValue& v,
                                                                 const std::string& path);
// Fails unless v is a mapping or null (a record's own value).
base::Status CheckRecord(const YamlValue& v, const std::string& path);

}  // namespace vantor::taskconfig
