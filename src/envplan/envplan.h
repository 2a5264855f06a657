#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "envfile/envfile.h"
#include "envplan/ordered_name.h"

// Expansion of `${NAME}` references against lookups and merged sets, and the ordered env files
// (numbered, optionally selected by a variable) that layer a project's environment.
namespace vantor::envplan {

using EnvSet = envfile::EnvSet;

// A lookup from a name to its value; std::nullopt when the name is not found (an empty value is
// found). An empty function means no lookup.
using LookupFunc = std::function<std::optional<std::string>(std::string_view)>;

// Replaces each reference in `s` in one left-to-right pass: by lookup's value when found, or,
// without a lookup, by the process environment's value when set; otherwise by the default text,
// which is empty for a reference without one.
std::string ExpandString(std::string_view s, const LookupFunc& lookup);

// ExpandString that gives up, with nullopt, once the result would pass `limit` bytes: the check
// runs while expanding, so a text of many references to large values never gets built.
std::optional<std::string> ExpandStringWithin(std::string_view s, const LookupFunc& lookup,
                                              size_t limit);

// Expands a set against itself: references resolve from `builtins` (may be null), then the
// process environment, then the set's expanded and raw values; unresolved ones become their
// default or "". Keys that expand to "" are not in the result.
// A key's reference to itself resolves like a reference from outside the set: its value before
// the set is the builtin's or the process environment's. References between the keys of a cycle
// stay as written.
EnvSet ExpandValues(const EnvSet& vars, const EnvSet* builtins);
// The same, reporting cycles and values cut at a ceiling to `issues` (may be null).
EnvSet ExpandValues(const EnvSet& vars, const EnvSet* builtins, envfile::ExpandIssues* issues);
// The same, expanding `vars` in place when the caller has no further use for the raw values.
EnvSet ExpandValues(EnvSet&& vars, const EnvSet* builtins, envfile::ExpandIssues* issues = nullptr);

// Loads one env file (with its per-file expansion) and copies its variables into `raw`, replacing
// existing entries. The file's references to its own keys take their values in `raw`. A null `raw`
// or blank path does nothing; a missing file is not an error when ignoreMissing is set.
base::Status MergeEnvFile(EnvSet* raw, const std::string& path, bool ignoreMissing);

// The ordered env files of a directory (non-directories; links count as files), sorted by Order
// and then Name. A missing directory gives an empty list; other failures are returned.
base::Result<std::vector<OrderedEnvFile>> DiscoverOrderedEnvFiles(const std::string& dir);

// Whether a file's selector holds: its key is looked up in `builtins`, then `current`, then the
// process environment (either map may be null); the first source that has it decides, by exact
// comparison. A file without a selector always applies.
bool OrderedEnvEnabled(const OrderedEnvFile& file, const EnvSet* current, const EnvSet* builtins);

// Checks the environment of one process against what the kernel takes: every NAME=value of
// `injected` and `own` (may be null) at most kMaxValueBytes with its NUL, and all variables
// together (`inherited`, then `injected`, then `own`, later ones replacing earlier names) at most
// kMaxEnvBytes. The error names the variable and its size.
base::Status CheckEnvBudget(const std::vector<std::string>& inherited,
                            const std::vector<std::string>& injected, const EnvSet* own);

// The same check for a run of several processes: the shared part is measured once and each
// process's own variables are laid over it. Views point into the measured lists, which must
// outlive the budget.
class EnvBudget {
 public:
  static base::Result<EnvBudget> Measure(const std::vector<std::string>& inherited,
                                         const std::vector<std::string>& injected);
  base::Status CheckWith(const EnvSet* own) const;

 private:
  struct Entry {
    std::string_view name;
    size_t size;  // NAME=value bytes
  };
  // The size of a measured name; 0 when it is not there.
  size_t SizeOf(std::string_view name) const;

  // One entry per name, sorted by name: a task env may hold hundreds of thousands of variables,
  // and a flat array costs a third of a hash table.
  std::vector<Entry> entries_;
  size_t total_ = 0;
};

}  // namespace vantor::envplan
