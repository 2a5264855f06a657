#include "envfile/expand_set.h"

#include <algorithm>
#include <cstdint>

#include "envfile/reference.h"

namespace vantor::envfile {
namespace {

constexpr uint32_t kNone = UINT32_MAX;

class SetExpander {
 public:
  SetExpander(EnvSet& set, const NameLookup& outer, const NameLookup& before, ExpandMode mode,
              ExpandIssues* issues)
      : set_(set),
        outer_(outer),
        before_(before),
        mode_(mode),
        issues_(issues),
        growth_left_(mode.growth_cap) {}

  void Run() {
    Index();
    BuildEdges();
    Components();
    EraseEmpty();
  }

 private:
  // Kept small: a set may hold hundreds of thousands of keys, most without references.
  struct Slot {
    EnvSet::iterator it;
    uint32_t comp = kNone;   // component once its expansion started
    uint32_t order = kNone;  // visit order of the component search
    uint32_t low = 0;
    bool has_refs = false;
    bool on_stack = false;
  };

  std::optional<std::string_view> Outer(std::string_view name) const {
    if (!outer_) return std::nullopt;
    return outer_(name);
  }

  void Index() {
    slots_.reserve(set_.size());
    size_t cap = 1;
    while (cap < 2 * set_.size()) cap <<= 1;
    table_.assign(cap, kNone);
    mask_ = cap - 1;
    for (auto it = set_.begin(); it != set_.end(); ++it) {
      size_t h = hash_(it->first) & mask_;
      while (table_[h] != kNone) h = (h + 1) & mask_;
      table_[h] = static_cast<uint32_t>(slots_.size());
      Slot s;
      s.it = it;
      s.has_refs = MayHoldReference(it->second);
      slots_.push_back(s);
    }
  }

  uint32_t Find(std::string_view name) const {
    for (size_t h = hash_(name) & mask_; table_[h] != kNone; h = (h + 1) & mask_) {
      if (slots_[table_[h]].it->first == name) return table_[h];
    }
    return kNone;
  }

  // An edge from a key to each other key with references whose value it takes.
  void BuildEdges() {
    edge_begin_.assign(slots_.size() + 1, 0);
    for (uint32_t i = 0; i < slots_.size(); ++i) {
      edge_begin_[i] = static_cast<uint32_t>(edges_.size());
      if (!slots_[i].has_refs) continue;
      std::string_view raw = slots_[i].it->second;
      ReferenceScanner scanner(raw);
      size_t pos = 0;
      while (auto ref = scanner.Next(pos)) {
        pos = ref->end;
        uint32_t j = Find(ref->name);
        if (j == kNone || j == i || !slots_[j].has_refs) continue;
        if (mode_.outer_first && Outer(ref->name)) continue;
        edges_.push_back(j);
      }
    }
    edge_begin_[slots_.size()] = static_cast<uint32_t>(edges_.size());
  }

  // Tarjan's search without recursion: chains may be hundreds of thousands of keys long. A
  // component is complete, and expanded, only after every component it refers to.
  void Components() {
    struct Frame {
      uint32_t node;
      uint32_t next_edge;
    };
    std::vector<Frame> frames;
    std::vector<uint32_t> stack;
    uint32_t counter = 0;
    auto visit = [&](uint32_t v) {
      slots_[v].order = slots_[v].low = counter++;
      slots_[v].on_stack = true;
      stack.push_back(v);
      frames.push_back({v, edge_begin_[v]});
    };
    for (uint32_t root = 0; root < slots_.size(); ++root) {
      if (!slots_[root].has_refs || slots_[root].order != kNone) continue;
      visit(root);
      while (!frames.empty()) {
        Frame& f = frames.back();
        uint32_t v = f.node;
        if (f.next_edge < edge_begin_[v + 1]) {
          uint32_t w = edges_[f.next_edge++];
          if (slots_[w].order == kNone) {
            visit(w);
          } else if (slots_[w].on_stack) {
            slots_[v].low = std::min(slots_[v].low, slots_[w].order);
          }
          continue;
        }
        frames.pop_back();
        if (!frames.empty()) {
          Slot& parent = slots_[frames.back().node];
          parent.low = std::min(parent.low, slots_[v].low);
        }
        if (slots_[v].low != slots_[v].order) continue;
        auto first = std::find(stack.rbegin(), stack.rend(), v).base() - 1;
        std::vector<uint32_t> members(first, stack.end());
        stack.erase(first, stack.end());
        ExpandComponent(members);
      }
    }
  }

  void ExpandComponent(const std::vector<uint32_t>& members) {
    uint32_t comp = next_comp_++;
    for (uint32_t m : members) {
      slots_[m].on_stack = false;
      slots_[m].comp = comp;
    }
    if (members.size() > 1 && issues_ != nullptr) {
      std::vector<std::string> keys;
      for (uint32_t m : members) keys.push_back(slots_[m].it->first);
      std::sort(keys.begin(), keys.end());
      issues_->cycles.push_back(std::move(keys));
    }
    for (uint32_t m : members) ExpandOne(m);
  }

  std::string_view Resolve(uint32_t self, std::string_view raw, const Reference& ref) const {
    std::string_view as_written = raw.substr(ref.begin, ref.end - ref.begin);
    std::string_view fallback = ref.has_default ? ref.default_text : std::string_view();
    if (ref.name == slots_[self].it->first) {
      if (before_) {
        if (auto v = before_(ref.name)) return *v;
      }
      // Under marks, the inherited value (or none, when nothing else stands in) is marked
      // rather than taken.
      const SelfReferenceMarks* marks = SelfReferenceMarks::Current();
      if (auto v = Outer(ref.name)) return marks ? Marked(*marks, ref.name) : *v;
      if (marks && !ref.has_default) return Marked(*marks, ref.name);
      return fallback;
    }
    if (mode_.outer_first) {
      if (auto v = Outer(ref.name)) return *v;
    }
    if (uint32_t j = Find(ref.name); j != kNone) {
      if (slots_[j].comp == slots_[self].comp) return as_written;  // within a cycle
      // Expanded before this component: components finish in reference order.
      return slots_[j].it->second;
    }
    if (!mode_.outer_first) {
      if (auto v = Outer(ref.name)) return *v;
    }
    if (ref.has_default || !mode_.keep_unresolved) return fallback;
    return as_written;
  }

  // The mark lives until the next one is made: the caller appends it at once.
  std::string_view Marked(const SelfReferenceMarks& marks, std::string_view name) const {
    mark_ = marks.Mark(name);
    return mark_;
  }

  void ExpandOne(uint32_t i) {
    Slot& s = slots_[i];
    std::string_view raw = s.it->second;
    // A value may always keep its own length; only growth is limited.
    size_t limit = std::max(raw.size(), std::min(mode_.value_cap, raw.size() + growth_left_));
    std::string out;
    bool cut = false;
    auto append = [&](std::string_view piece) {
      if (cut) return;
      if (out.size() + piece.size() > limit) {
        out.append(piece.substr(0, limit - out.size()));
        cut = true;
        return;
      }
      out.append(piece);
    };
    ReferenceScanner scanner(raw);
    size_t last = 0;
    while (auto ref = scanner.Next(last)) {
      append(raw.substr(last, ref->begin - last));
      append(Resolve(i, raw, *ref));
      last = ref->end;
      if (cut) break;
    }
    append(raw.substr(last));
    if (cut && issues_ != nullptr) issues_->capped.push_back(s.it->first);
    if (out.size() > raw.size()) growth_left_ -= std::min(growth_left_, out.size() - raw.size());
    // Only this key's own expansion reads its raw value: the keys that refer to it come later
    // and take the result, the other keys of its cycle keep their references as written.
    s.it->second = std::move(out);
  }

  void EraseEmpty() {
    for (Slot& s : slots_) {
      if (s.it->second.empty()) set_.erase(s.it);
    }
  }

  EnvSet& set_;
  const NameLookup& outer_;
  const NameLookup& before_;
  ExpandMode mode_;
  ExpandIssues* issues_;
  std::vector<Slot> slots_;
  std::vector<uint32_t> table_;  // open addressing from name to slot
  size_t mask_ = 0;
  std::hash<std::string_view> hash_;
  std::vector<uint32_t> edge_begin_;
  std::vector<uint32_t> edges_;
  uint32_t next_comp_ = 0;
  size_t growth_left_;
  mutable std::string mark_;
};

}  // namespace

void ExpandSet(EnvSet& set, const NameLookup& outer, const NameLookup& before, ExpandMode mode,
               ExpandIssues* issues) {
  // Sets without references (expanded ones, at every task start) need no index. Empty values
  // still count as found while references resolve, so they go only at the end.
  bool any_refs = std::any_of(set.begin(), set.end(),
                              [](const auto& kv) { return MayHoldReference(kv.second); });
  if (!any_refs) {
    std::erase_if(set, [](const auto& kv) { return kv.second.empty(); });
    return;
  }
  SetExpander(set, outer, before, mode, issues).Run();
}

}  // namespace vantor::envfile
