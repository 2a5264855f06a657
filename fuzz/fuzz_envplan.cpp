// Ordered env file names and reference expansion of arbitrary text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "envfile/reference.h"
#include "envplan/ordered_name.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto f = vantor::envplan::ParseOrderedEnvFileName(in)) {
    if (f->Name != in || f->Order < 0 || f->Order > 999 || !f->Path.empty()) __builtin_trap();
    if (!in.ends_with(".env")) __builtin_trap();
    if (!f->SelectorKey.empty() && in.find("@" + f->SelectorKey + "=") == std::string_view::npos) {
      __builtin_trap();
    }
  }

  // Expansion against a fixed lookup: names of one letter resolve, everything else does not.
  auto lookup = [](std::string_view name) -> std::optional<std::string_view> {
    if (name.size() == 1) return "<v>";
    return std::nullopt;
  };
  for (bool keep : {false, true}) {
    std::string out;
    if (!vantor::envfile::ExpandReferences(in, lookup, keep, std::string::npos, out)) {
      __builtin_trap();
    }
    if (!vantor::envfile::MayHoldReference(in) && out != in) __builtin_trap();
  }
  // A bounded expansion may stop short, but never writes past its bound.
  std::string bounded;
  vantor::envfile::ExpandReferences(in, lookup, false, 16, bounded);
  if (bounded.size() > 16) __builtin_trap();
  return 0;
}
