#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "base/result.h"

// Env files: lines of KEY=value, parsed into a set and expanded against the file itself.
namespace vantor::envfile {

// An env set: variable name to value. Built fresh by every load and owned by the caller.
using EnvSet = std::map<std::string, std::string>;

// The longest line, line end included, an env file may hold.
inline constexpr size_t kMaxLineBytes = 64 * 1024;
// Expansion passes over one set; references between keys settle within them.
inline constexpr int kMaxExpandPasses = 10;
// Bound on the total size of an expanded set. A self-multiplying cycle (A=${A}${A}) doubles on
// every pass; once the bound is reached the keys that would grow keep their previous value (or
// their raw text) and the passes end, leaving reference text in place as any cycle does.
inline constexpr size_t kMaxExpandedBytes = 64 * 1024 * 1024;

// Incremental parser of env-file text into raw (unexpanded) values; feed it chunks in order.
class Parser {
 public:
  // Consumes a chunk; fails with "line <n> too long" on a line over kMaxLineBytes.
  base::Status Feed(std::string_view chunk);
  // Ends the input: the last line needs no line end.
  base::Status Finish();
  EnvSet Take() { return std::move(set_); }

 private:
  base::Status EndLine(std::string_view line, bool had_end);
  void Line(std::string_view line);

  std::string pending_;  // a line split across chunks
  size_t line_no_ = 0;
  EnvSet set_;
};

// Parses env-file text into its raw values, later keys winning.
base::Result<EnvSet> ParseRaw(std::string_view data);

// Expands a file's raw set against itself: a reference resolves to the file's (partly expanded)
// value, then the process environment, then its default; otherwise it stays as written. Up to
// kMaxExpandPasses passes, each from the raw values; keys that expand to "" are left out.
EnvSet ExpandFileValues(const EnvSet& raw);

// ParseRaw followed by ExpandFileValues: the set Load gives for a file of this content.
base::Result<EnvSet> Parse(std::string_view data);

// Reads and parses one env file and returns its set after per-file expansion. Fails with
// "env file path missing" for a blank path; open and read errors pass through (Is-testable for
// "does not exist"); a too-long line fails the whole file. Never returns a partial set.
base::Result<EnvSet> Load(const std::string& path);

}  // namespace vantor::envfile
