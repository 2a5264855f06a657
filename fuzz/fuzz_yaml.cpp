// YAML text through the parse guard: duplicate keys, document count, yaml-cpp's exceptions.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/yaml_guard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  YAML::Node doc;
  std::string err =
      vantor::base::yaml::ParseDocument({reinterpret_cast<const char*>(data), size}, doc);
  if (!err.empty() && !err.starts_with("yaml: ")) __builtin_trap();
  // A parsed document answers the lookups the record decoders make.
  if (err.empty() && doc.IsMap()) {
    const YAML::Node& cdoc = doc;
    for (const char* key : {"name", "rootDir", "enabled", "repos"}) (void)cdoc[key].IsDefined();
  }
  return 0;
}
