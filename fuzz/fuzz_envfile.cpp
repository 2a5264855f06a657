// Whole env files: line splitting (the line limit included), line syntax and the expansion of the
// file's set.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "envfile/expand_set.h"
#include "envfile/syntax.h"

using vantor::envfile::EnvSet;
using vantor::envfile::kMaxLineBytes;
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

// Grows the first line of `rest` to within a few bytes of the line limit, so that the limit is
// reached without inputs of 64 KiB. Returns whether that line must be refused.
bool StretchFirstLine(std::string_view rest, uint8_t delta, std::string& out) {
  size_t nl = rest.find('\n');
  std::string_view first = rest.substr(0, nl);
  std::string_view tail = nl == std::string_view::npos ? std::string_view() : rest.substr(nl);
  size_t want = kMaxLineBytes - 3 + delta % 6;
  out.assign(first.substr(0, want));
  std::string_view fill = first.empty() ? std::string_view("x") : first;
  while (out.size() < want) out.append(fill.substr(0, want - out.size()));
  out.append(tail);
  return want + (tail.empty() ? 0 : 1) > kMaxLineBytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::string_view in(reinterpret_cast<const char*>(data + 2), size - 2);
  std::string stretched;
  std::optional<bool> first_too_long;
  // One input in eight: a 64 KiB line costs far more than a typical input.
  if ((data[0] & 0x38) == 0x38) {
    first_too_long = StretchFirstLine(in, data[1], stretched);
    in = stretched;
  }
  size_t cut = in.empty() ? 0 : data[1] % in.size();
  size_t line_a = 0, line_b = 0;
  auto whole = ParseParts({in}, &line_a);
  auto split = ParseParts({in.substr(0, cut), in.substr(cut)}, &line_b);
  // Chunking must never change the outcome.
  if (whole.has_value() != split.has_value()) __builtin_trap();
  if (first_too_long && *first_too_long != (!whole && line_a == 1)) __builtin_trap();
  if (!whole) {
    if (line_a != line_b) __builtin_trap();
    return 0;
  }
  if (*whole != *split) __builtin_trap();
  // A stretched line only tests the limit; expanding 64 KiB of repeats would slow every run.
  if (first_too_long) return 0;

  // Small ceilings keep each input fast and still reach them.
  vantor::envfile::ExpandMode mode{.outer_first = (data[0] & 2) != 0,
                                   .keep_unresolved = (data[0] & 4) != 0,
                                   .value_cap = 4096,
                                   .growth_cap = 64 * 1024};
  vantor::envfile::NameLookup outer = [](std::string_view name) -> std::optional<std::string_view> {
    if (name == "HOME") return "/home/u";
    if (name == "A") return "";
    return std::nullopt;
  };
  vantor::envfile::NameLookup below = [](std::string_view name) -> std::optional<std::string_view> {
    if (name == "A") return "${B}a";
    if (name == "PATH") return "/bin";
    return std::nullopt;
  };
  const EnvSet& raw = *whole;
  EnvSet out = raw;
  vantor::envfile::ExpandIssues issues;
  vantor::envfile::ExpandSet(out, outer, below, mode, &issues);
  size_t growth = 0;
  for (const auto& [k, v] : out) {
    auto it = raw.find(k);
    if (v.empty() || it == raw.end()) __builtin_trap();
    if (v.size() > std::max(it->second.size(), mode.value_cap)) __builtin_trap();
    if (v.size() > it->second.size()) growth += v.size() - it->second.size();
  }
  if (growth > mode.growth_cap) __builtin_trap();
  for (const auto& cycle : issues.cycles) {
    if (cycle.size() < 2) __builtin_trap();
    for (const auto& k : cycle) {
      if (raw.find(k) == raw.end()) __builtin_trap();
    }
  }
  // The result depends on nothing but the input.
  EnvSet again = raw;
  vantor::envfile::ExpandSet(again, outer, below, mode, nullptr);
  if (again != out) __builtin_trap();
  return 0;
}
