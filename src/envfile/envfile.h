#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "envfile/env_set.h"
#include "envfile/syntax.h"

// Env files: lines of KEY=value, parsed into a set and expanded against the file itself.
namespace vantor::envfile {

// Incremental parser of env-file text into raw (unexpanded) values; feed it chunks in order and
// stop at the first error.
class Parser {
 public:
  // Consumes a chunk; fails with "line <n> too long" on a line over kMaxLineBytes.
  base::Status Feed(std::string_view chunk);
  // Ends the input: the last line needs no line end.
  void Finish();
  EnvSet Take() { return std::move(set_); }

 private:
  LineSplitter lines_;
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
