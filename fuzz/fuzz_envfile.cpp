// Env file text: line splitting, line syntax and the per-file expansion passes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "envfile/passes.h"
#include "envfile/reference.h"
#include "envfile/syntax.h"

using vantor::envfile::EnvSet;
using vantor::envfile::LineSplitter;

namespace {

// Parses `parts` in order; nullopt when a line is too long (with its number in *line).
std::optional<EnvSet> ParseParts(std::initializer_list<std::string_view> parts, size_t* line) {
  EnvSet set;
  LineSplitter lines;
  auto apply = [&set](std::string_view l) { vantor::envfile::ApplyLine(l, set); };
  for (std::string_view p : parts) {
    if (!lines.Feed(p, apply)) {
      *line = lines.LineNumber();
      return std::nullopt;
    }
  }
  lines.Finish(apply);
  return set;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t cut = size == 0 ? 0 : data[0] % size;
  size_t line_a = 0, line_b = 0;
  auto whole = ParseParts({in}, &line_a);
  auto split = ParseParts({in.substr(0, cut), in.substr(cut)}, &line_b);
  // Chunking must never change the outcome.
  if (whole.has_value() != split.has_value()) __builtin_trap();
  if (!whole) {
    if (line_a != line_b) __builtin_trap();
    return 0;
  }
  if (*whole != *split) __builtin_trap();

  const EnvSet& raw = *whole;
  EnvSet out = raw;
  auto no_env = [](std::string_view) -> std::optional<std::string_view> { return std::nullopt; };
  vantor::envfile::ExpandSetInPasses(out, no_env, /*outer_first=*/false, /*keep_unresolved=*/true);
  size_t raw_total = 0, total = 0;
  for (const auto& [k, v] : raw) raw_total += v.size();
  for (const auto& [k, v] : out) {
    if (v.empty() || raw.find(k) == raw.end()) __builtin_trap();
    total += v.size();
  }
  if (total > vantor::envfile::kMaxExpandedBytes + raw_total) __builtin_trap();
  return 0;
}
