/*
 * Wraps the envfile expansion for callers: single strings against a LookupFunc or the process
 * environment, whole sets against builtins and the environment, and the merging of one loaded env
 * file into a layered set. ExpandValues takes one environment snapshot per call and puts these
 * outer sources before the set's own values.
 */
#include <limits>

#include "base/strings.h"
#include "envfile/reference.h"
#include "envplan/envplan.h"

namespace vantor::envplan {

using base::Fail;
using base::Ok;
using base::Status;
using envfile::ExpandReferences;
using envfile::ProcessEnv;

std::optional<std::string> ExpandStringWithin(std::string_view s, const LookupFunc& lookup,
                                              size_t limit) {
  std::string out;
  if (!envfile::MayHoldReference(s)) {
    // The path without references still honours the limit, inclusively: a 5-byte text fits a limit
    // of 5 but not 4.
    if (s.size() > limit) return std::nullopt;
    out.assign(s);
    return out;
  }
  std::optional<std::string> held;  // keeps the looked-up value alive while it is appended
  auto find = [&](std::string_view name) -> std::optional<std::string_view> {
    if (!lookup) return ProcessEnv(name);
    // Each lookup replaces `held`; this works because ExpandReferences appends a found value
    // before it looks up the next name.
    held = lookup(name);
    if (!held) return std::nullopt;
    return std::string_view(*held);
  };
  if (!ExpandReferences(s, find, /*keep_unresolved=*/false, limit, out)) return std::nullopt;
  return out;
}

std::string ExpandString(std::string_view s, const LookupFunc& lookup) {
  // With the largest size_t as limit the result is always present, so the dereference cannot fail.
  return *ExpandStringWithin(s, lookup, std::numeric_limits<size_t>::max());
}

EnvSet ExpandValues(const EnvSet& vars, const EnvSet* builtins) {
  return ExpandValues(vars, builtins, nullptr);
}

EnvSet ExpandValues(const EnvSet& vars, const EnvSet* builtins, envfile::ExpandIssues* issues) {
  return ExpandValues(EnvSet(vars), builtins, issues);
}

EnvSet ExpandValues(EnvSet&& vars, const EnvSet* builtins, envfile::ExpandIssues* issues) {
  EnvSet set = std::move(vars);
  envfile::ProcessEnvSnapshot env;
  envfile::NameLookup outer = [&](std::string_view name) -> std::optional<std::string_view> {
    if (builtins != nullptr) {
      if (auto it = builtins->find(std::string(name)); it != builtins->end()) return it->second;
    }
    return env(name);
  };
  envfile::ExpandSet(set, outer, {}, {.outer_first = true, .keep_unresolved = false}, issues);
  return set;
}

Status MergeEnvFile(EnvSet* raw, const std::string& path, bool ignoreMissing) {
  if (raw == nullptr || base::TrimSpace(path).empty()) return Ok();
  // The file's references to its own keys mean the values of the layers below it.
  auto loaded = envfile::Load(path, raw);
  if (!loaded) {
    if (ignoreMissing && loaded.error().IsNotExist()) return Ok();
    return Fail(loaded.error());
  }
  if (raw->empty()) {
    *raw = std::move(*loaded);
    return Ok();
  }
  // Keys new to `raw` move over with their nodes; only replaced values are copied.
  for (auto& [k, v] : *loaded) {
    // Assigning first matters: merge moves only the nodes whose keys `raw` lacks and leaves the
    // others in `loaded`, which is then discarded, so without this step replaced keys would keep
    // their old values.
    if (auto it = raw->find(k); it != raw->end()) it->second = std::move(v);
  }
  raw->merge(*loaded);
  return Ok();
}

}  // namespace vantor::envplan
