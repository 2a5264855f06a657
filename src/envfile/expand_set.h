#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "envfile/env_set.h"

// Expansion of a whole set of env values against itself, in dependency order.
namespace vantor::envfile {

// A name to its value; nullopt when not found (an empty value is found).
using NameLookup = std::function<std::optional<std::string_view>(std::string_view)>;

struct ExpandMode {
  // Whether `outer` is asked before the set's own values (merged sets) or after them (one file).
  bool outer_first = false;
  // Whether an unresolved reference without default stays as written (one file) or becomes "".
  bool keep_unresolved = true;
  // Ceilings on one value and on the growth of all values together (tests lower them).
  size_t value_cap = kExpandValueCap;
  size_t growth_cap = kExpandGrowthCap;
};

// What an expansion had to leave unfinished.
struct ExpandIssues {
  std::vector<std::vector<std::string>> cycles;  // keys of each reference cycle, sorted
  std::vector<std::string> capped;               // keys cut at a ceiling of env_set.h
};

// Expands `set` in place: on entry it holds raw values, on return the expanded ones without
// empty values. A reference ${K} in the value of K itself means K's value before this
// definition: before(K), else outer(K), else the default, else "". A reference to another key
// resolves to that key's fully expanded value (looked up after or before `outer` as `mode`
// says), so chains resolve whatever their length and order. References between the keys of a
// cycle stay as written, so a cycle cannot grow. Work is linear in the input plus the output.
// Either lookup may be empty; `issues` may be null.
void ExpandSet(EnvSet& set, const NameLookup& outer, const NameLookup& before, ExpandMode mode,
               ExpandIssues* issues);

}  // namespace vantor::envfile
