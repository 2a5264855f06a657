#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "envfile/env_set.h"
#include "envfile/reference.h"

namespace vantor::envfile {

// Expands a whole set in passes: each pass expands every key's raw value (never a previous
// result) with lookup(result_so_far, name), and stores it when it differs from the key's entry
// (a missing entry counts as ""). Passes end after one without change or after
// kMaxExpandPasses, or early once the result would outgrow kMaxExpandedBytes.
template <class Lookup>
EnvSet ExpandSetInPasses(const EnvSet& raw, Lookup&& lookup, bool keep_unresolved) {
  EnvSet result;
  if (raw.empty()) return result;
  // Keys without references expand to themselves. Seeding them first gives every lookup the
  // same answer it would get from the raw set, so only keys with references need passes.
  std::vector<const EnvSet::value_type*> refs;
  size_t total = 0;
  for (const auto& kv : raw) {
    if (MayHoldReference(kv.second)) {
      refs.push_back(&kv);
    } else if (!kv.second.empty()) {
      result.emplace_hint(result.end(), kv.first, kv.second);
      total += kv.second.size();
    }
  }
  auto find = [&](std::string_view name) { return lookup(result, name); };
  std::string buf;
  bool over = false;
  for (int pass = 0; pass < kMaxExpandPasses && !refs.empty() && !over; ++pass) {
    bool changed = false;
    for (const auto* kv : refs) {
      auto it = result.find(kv->first);
      size_t old = it == result.end() ? 0 : it->second.size();
      size_t others = total - old;
      size_t room = others < kMaxExpandedBytes ? kMaxExpandedBytes - others : 0;
      buf.clear();
      if (!ExpandReferences(kv->second, find, keep_unresolved, room, buf)) {
        over = true;
        if (it != result.end()) continue;
        buf.assign(kv->second);
      }
      std::string_view cur = it == result.end() ? std::string_view() : it->second;
      if (buf == cur) continue;
      changed = true;
      total = others + buf.size();
      if (it == result.end()) {
        result.emplace(kv->first, buf);
      } else {
        it->second.swap(buf);
      }
    }
    if (!changed) break;
  }
  return result;
}

}  // namespace vantor::envfile
