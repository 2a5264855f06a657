#pragma once

#include <optional>
#include <string>
#include <string_view>

// Ordered env file names, kept free of the error types so fuzz targets can build them alone.
namespace vantor::envplan {

// One ordered env file: NN[N]-desc[@KEY=value].env.
struct OrderedEnvFile {
  std::string Path;  // directory joined with Name; empty when only a name was parsed
  std::string Name;  // the whole file name
  int Order = 0;
  std::string SelectorKey;  // empty when the file has no selector
  std::string SelectorValue;
};

// Parses an ordered env file name: two or three digits, "-" or "_", a descriptive part, an
// optional "@KEY=value" selector (KEY of A-Z, 0-9, "_"; value without "/") and ".env".
std::optional<OrderedEnvFile> ParseOrderedEnvFileName(std::string_view name);
bool IsOrderedEnvFileName(std::string_view name);

}  // namespace vantor::envplan
