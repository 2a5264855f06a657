#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "envfile/env_set.h"
#include "envfile/expand_set.h"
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
  EnvSet Take();

 private:
  void Add(std::string_view line);

  LineSplitter lines_;
  EnvSet set_;
};

// Parses env-file text into its raw values, later keys winning.
base::Result<EnvSet> ParseRaw(std::string_view data);

// Expands a file's raw set against itself: a reference to another key resolves to that key's
// expanded value, then the process environment, then its default; otherwise it stays as
// written. A key's reference to itself means its value before this file: from `before` (the
// layers below, may be null), else the process environment, else the default or "". Keys that
// expand to "" are left out; cycles and ceilings are reported to `issues` (may be null).
EnvSet ExpandFileValues(const EnvSet& raw);
// The same, turning the raw values of `set` into the expanded ones.
void ExpandFileValuesInPlace(EnvSet& set, const EnvSet* before = nullptr,
                             ExpandIssues* issues = nullptr);

// ParseRaw followed by ExpandFileValues: the set Load gives for a file of this content.
base::Result<EnvSet> Parse(std::string_view data, const EnvSet* before = nullptr);

// Reads and parses one env file and returns its set after per-file expansion, with `before` as
// the layers below it. Fails with "env file path missing" for a blank path; open and read errors
// pass through (Is-testable for "does not exist"); a too-long line fails the whole file. Never
// returns a partial set.
base::Result<EnvSet> Load(const std::string& path, const EnvSet* before = nullptr);

// Reads one env file's raw values without expanding them; fails as Load does.
base::Result<EnvSet> LoadRaw(const std::string& path);

// A lookup in a set, for ExpandSet; empty when the set is null.
NameLookup SetLookup(const EnvSet* set);

}  // namespace vantor::envfile
