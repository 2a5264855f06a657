#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "envfile/env_set.h"
#include "envfile/reference.h"

namespace vantor::envfile {

// Expands a whole set in place, in passes. On entry `set` holds the raw values, on return the
// expanded ones without empty values. Each pass expands every key's raw value (never a previous
// result); a reference resolves from the set itself — the key's result so far, else its raw
// value — and from `outer`, consulted before the set when outer_first and after it otherwise. A
// new value is stored when it differs from the key's entry (a missing entry counts as ""). Passes
// end after one without change or after kMaxExpandPasses, or early once the results would outgrow
// kMaxExpandedBytes.
template <class Outer>
void ExpandSetInPasses(EnvSet& set, Outer&& outer, bool outer_first, bool keep_unresolved) {
  if (set.empty()) return;
  struct Slot {
    EnvSet::iterator it;
    bool has_refs = false;
    bool stored = false;  // `value` holds the key's result
    std::string value;
  };
  std::vector<Slot> slots;
  slots.reserve(set.size());
  // Open-addressing index from name to slot: the lookups of one expansion are its hot path, and
  // a flat table needs no allocation per key.
  size_t mask = 1;
  while (mask < 2 * set.size()) mask <<= 1;
  std::vector<size_t> table(mask, 0);  // slot index + 1; 0 = empty
  --mask;
  std::hash<std::string_view> hash;
  std::vector<size_t> refs;
  size_t total = 0;
  for (auto it = set.begin(); it != set.end(); ++it) {
    size_t h = hash(it->first) & mask;
    while (table[h] != 0) h = (h + 1) & mask;
    table[h] = slots.size() + 1;
    Slot s;
    s.it = it;
    // Keys without references expand to themselves; their raw value serves as their result.
    s.has_refs = MayHoldReference(it->second);
    if (s.has_refs) refs.push_back(slots.size());
    total += s.has_refs ? 0 : it->second.size();
    slots.push_back(std::move(s));
  }
  auto own = [&](std::string_view name) -> std::optional<std::string_view> {
    for (size_t h = hash(name) & mask; table[h] != 0; h = (h + 1) & mask) {
      const Slot& s = slots[table[h] - 1];
      if (s.it->first != name) continue;
      if (s.stored) return std::string_view(s.value);
      return std::string_view(s.it->second);
    }
    return std::nullopt;
  };
  auto find = [&](std::string_view name) -> std::optional<std::string_view> {
    if (outer_first) {
      if (auto v = outer(name)) return v;
      return own(name);
    }
    if (auto v = own(name)) return v;
    return outer(name);
  };
  std::string buf;
  bool over = false;
  for (int pass = 0; pass < kMaxExpandPasses && !refs.empty() && !over; ++pass) {
    bool changed = false;
    for (size_t i : refs) {
      Slot& s = slots[i];
      size_t others = total - s.value.size();
      size_t room = others < kMaxExpandedBytes ? kMaxExpandedBytes - others : 0;
      buf.clear();
      if (!ExpandReferences(s.it->second, find, keep_unresolved, room, buf)) {
        over = true;
        if (s.stored) continue;
        buf.assign(s.it->second);
      }
      if (buf == s.value) continue;  // an unstored slot has an empty value
      changed = true;
      total = others + buf.size();
      s.value.swap(buf);
      s.stored = true;
    }
    if (!changed) break;
  }
  for (Slot& s : slots) {
    if (s.has_refs) {
      if (s.stored)
        s.it->second = std::move(s.value);
      else
        s.it->second.clear();
    }
    if (s.it->second.empty()) set.erase(s.it);
  }
}

}  // namespace vantor::envfile
