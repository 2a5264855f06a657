#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace vantor::envfile {

// An env set: variable name to value. Built fresh by every load and owned by the caller.
using EnvSet = std::map<std::string, std::string>;

// What one process may be given: a single NAME=value entry of at most kMaxValueBytes (the
// kernel refuses longer strings) and an environment of at most kMaxEnvBytes in all, well below
// the kernel's limit for arguments and environment together.
inline constexpr size_t kMaxValueBytes = 128 * 1024;
inline constexpr size_t kMaxEnvBytes = 1024 * 1024;

// Ceilings of one set expansion. A value never grows past kExpandValueCap, and all values
// together never grow more than kExpandGrowthCap past their raw text. Anything cut there is far
// over the budget above, so a task that would receive it cannot start; the cut only bounds the
// memory a hostile file can make us spend.
inline constexpr size_t kExpandValueCap = kMaxEnvBytes;
inline constexpr size_t kExpandGrowthCap = 16 * 1024 * 1024;

}  // namespace vantor::envfile
