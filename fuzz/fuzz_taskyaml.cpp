// Task file YAML through the value model: parse guards and limits, scalar resolution, the text a
// number carries into a string field, deep merge and durations.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "taskconfig/yaml_core.h"

namespace {

using vantor::taskconfig::YamlValue;

// A number written in its shortest form must read back as the same number.
void CheckNumberText(const YamlValue& v) {
  std::string text = vantor::taskconfig::ScalarText(v);
  YamlValue back = vantor::taskconfig::ResolvePlainScalar(text);
  if (v.kind == YamlValue::Kind::Int) {
    if (back.kind != YamlValue::Kind::Int || back.integer != v.integer) __builtin_trap();
    return;
  }
  double want = v.number;
  double got = back.kind == YamlValue::Kind::Int ? static_cast<double>(back.integer) : back.number;
  if (back.kind != YamlValue::Kind::Int && back.kind != YamlValue::Kind::Float) __builtin_trap();
  if (std::isnan(want) ? !std::isnan(got) : got != want) __builtin_trap();
}

void Walk(const YamlValue& v, int depth) {
  if (depth > 64) __builtin_trap();  // the limit below must hold for aliases too
  switch (v.kind) {
    case YamlValue::Kind::Int:
    case YamlValue::Kind::Float:
      CheckNumberText(v);
      break;
    case YamlValue::Kind::String: {
      int64_t ns = 0;
      std::string err = vantor::taskconfig::ParseDurationNs(v.text, ns);
      if (err.empty() && v.text.empty()) __builtin_trap();
      break;
    }
    case YamlValue::Kind::Sequence:
      for (const auto& item : v.items) Walk(item, depth + 1);
      break;
    case YamlValue::Kind::Mapping:
      for (const auto& [key, value] : v.entries) Walk(value, depth + 1);
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vantor::taskconfig::YamlLimits limits;
  limits.max_depth = 64;
  limits.max_nodes = 20000;
  limits.max_scalar_bytes = 1 << 20;
  vantor::taskconfig::YamlBudget budget;
  YamlValue doc;
  std::string err = vantor::taskconfig::ParseYamlDocument(
      {reinterpret_cast<const char*>(data), size}, limits, budget, doc);
  if (!err.empty()) {
    if (!err.starts_with("yaml: ")) __builtin_trap();
    return 0;
  }
  if (budget.nodes > limits.max_nodes || budget.scalar_bytes > limits.max_scalar_bytes) {
    __builtin_trap();
  }
  Walk(doc, 1);
  // Merging a document over itself changes nothing.
  YamlValue merged = doc;
  vantor::taskconfig::MergeYaml(merged, doc);
  if (!(merged == doc)) __builtin_trap();
  (void)vantor::taskconfig::yamlHasPath(doc, {"logs", "rootDir"});
  return 0;
}
