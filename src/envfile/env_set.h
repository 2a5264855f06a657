#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace vantor::envfile {

// An env set: variable name to value. Built fresh by every load and owned by the caller.
using EnvSet = std::map<std::string, std::string>;

// Expansion passes over one set; references between keys settle within them.
inline constexpr int kMaxExpandPasses = 10;
// Bound on the total size of an expanded set. A self-multiplying cycle (A=${A}${A}) doubles on
// every pass; once the bound is reached the keys that would grow keep their previous value (or
// their raw text) and the passes end, leaving reference text in place as any cycle does.
inline constexpr size_t kMaxExpandedBytes = 64 * 1024 * 1024;

}  // namespace vantor::envfile
