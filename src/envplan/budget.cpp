/*
 * Measures a process environment against the kernel's limits. Measure collects the inherited and
 * injected NAME=value entries into a name-sorted array holding one entry per name, judging only
 * injected entries one by one; CheckWith then lays a set of own variables over that total,
 * replacing measured sizes of the same names, and on failure names the largest variable. The
 * measured entries hold views into the caller's strings.
 */
#include <algorithm>
#include <string_view>

#include "envplan/envplan.h"

namespace vantor::envplan {
namespace {

std::string SizeText(size_t n) {
  // A value cut at the expansion ceiling has lost its true size.
  if (n >= envfile::kExpandValueCap) return "more than " + std::to_string(n) + " bytes";
  return std::to_string(n) + " bytes";
}

base::Status CheckOne(std::string_view name, size_t n) {
  // n is NAME=value without its NUL: "A=" with a value three bytes under the limit gives n+1 equal
  // to the limit and fits; one more byte fails, and the message reports n, which then equals the
  // limit.
  if (n + 1 <= envfile::kMaxValueBytes) return base::Ok();
  return base::Fail("env " + std::string(name) + " is " + SizeText(n) + ", over the limit of " +
                    std::to_string(envfile::kMaxValueBytes));
}

}  // namespace

base::Result<EnvBudget> EnvBudget::Measure(const std::vector<std::string>& inherited,
                                           const std::vector<std::string>& injected) {
  EnvBudget b;
  b.entries_.reserve(inherited.size() + injected.size());
  auto add = [&b](const std::vector<std::string>& list, bool check) -> base::Status {
    for (const std::string& entry : list) {
      size_t eq = entry.find('=');
      // An entry without "=" defines no variable and is neither checked nor counted.
      if (eq == std::string::npos) continue;
      std::string_view name = std::string_view(entry).substr(0, eq);
      if (check) VANTOR_TRY(CheckOne(name, entry.size()));
      b.entries_.push_back({name, entry.size()});
    }
    return base::Ok();
  };
  VANTOR_TRY(add(inherited, false));
  VANTOR_TRY(add(injected, true));
  // Stable, so that of equal names the later entry, the one the process gets, stays last.
  std::stable_sort(b.entries_.begin(), b.entries_.end(),
                   [](const Entry& x, const Entry& y) { return x.name < y.name; });
  size_t w = 0;
  for (size_t r = 0; r < b.entries_.size(); ++r) {
    // Of a run of equal names only the last is kept and counted.
    if (r + 1 < b.entries_.size() && b.entries_[r + 1].name == b.entries_[r].name) continue;
    b.entries_[w++] = b.entries_[r];
    b.total_ += b.entries_[r].size + 1;  // each entry is stored with its terminating NUL
  }
  b.entries_.resize(w);
  b.entries_.shrink_to_fit();
  return b;
}

size_t EnvBudget::SizeOf(std::string_view name) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), name,
                             [](const Entry& e, std::string_view n) { return e.name < n; });
  return it != entries_.end() && it->name == name ? it->size : 0;
}

base::Status EnvBudget::CheckWith(const EnvSet* own) const {
  size_t total = total_;
  std::string_view largest_name;
  size_t largest = 0;
  if (own != nullptr) {
    for (const auto& [name, value] : *own) {
      size_t n = name.size() + 1 + value.size();
      VANTOR_TRY(CheckOne(name, n));
      // A measured size is never 0, since each entry holds at least its "=", so 0 only means the
      // name was not measured.
      if (size_t old = SizeOf(name); old != 0) total -= old + 1;
      total += n + 1;
      if (n > largest) largest = n, largest_name = name;
    }
  }
  if (total <= envfile::kMaxEnvBytes) return base::Ok();
  // The largest variable, for the message; only a failing check pays for the search.
  for (const Entry& e : entries_) {
    bool replaced = own != nullptr && own->find(std::string(e.name)) != own->end();
    if (!replaced && e.size > largest) largest = e.size, largest_name = e.name;
  }
  return base::Fail("environment is " + std::to_string(total) + " bytes, over the limit of " +
                    std::to_string(envfile::kMaxEnvBytes) +
                    " (largest: " + std::string(largest_name) + ", " + SizeText(largest) + ")");
}

base::Status CheckEnvBudget(const std::vector<std::string>& inherited,
                            const std::vector<std::string>& injected, const EnvSet* own) {
  auto budget = EnvBudget::Measure(inherited, injected);
  if (!budget) return base::Fail(budget.error());
  return budget->CheckWith(own);
}

}  // namespace vantor::envplan
