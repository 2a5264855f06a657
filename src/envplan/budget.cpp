#include <string_view>
#include <unordered_map>

#include "envplan/envplan.h"

namespace vantor::envplan {
namespace {

std::string SizeText(size_t n) {
  // A value cut at the expansion ceiling has lost its true size.
  if (n >= envfile::kExpandValueCap) return "more than " + std::to_string(n) + " bytes";
  return std::to_string(n) + " bytes";
}

base::Status CheckOne(std::string_view name, size_t n) {
  if (n + 1 <= envfile::kMaxValueBytes) return base::Ok();
  return base::Fail("env " + std::string(name) + " is " + SizeText(n) + ", over the limit of " +
                    std::to_string(envfile::kMaxValueBytes));
}

}  // namespace

base::Result<EnvBudget> EnvBudget::Measure(const std::vector<std::string>& inherited,
                                           const std::vector<std::string>& injected) {
  EnvBudget b;
  b.sizes_.reserve(inherited.size() + injected.size());
  auto add = [&b](const std::vector<std::string>& list, bool check) -> base::Status {
    for (const std::string& entry : list) {
      size_t eq = entry.find('=');
      if (eq == std::string::npos) continue;
      std::string_view name = std::string_view(entry).substr(0, eq);
      if (check) VANTOR_TRY(CheckOne(name, entry.size()));
      auto [it, added] = b.sizes_.try_emplace(name, entry.size());
      if (!added) {
        b.total_ -= it->second + 1;
        it->second = entry.size();
      }
      b.total_ += entry.size() + 1;  // each entry is stored with its terminating NUL
    }
    return base::Ok();
  };
  VANTOR_TRY(add(inherited, false));
  VANTOR_TRY(add(injected, true));
  return b;
}

base::Status EnvBudget::CheckWith(const EnvSet* own) const {
  size_t total = total_;
  std::string_view largest_name;
  size_t largest = 0;
  if (own != nullptr) {
    for (const auto& [name, value] : *own) {
      size_t n = name.size() + 1 + value.size();
      VANTOR_TRY(CheckOne(name, n));
      if (auto it = sizes_.find(name); it != sizes_.end()) total -= it->second + 1;
      total += n + 1;
      if (n > largest) largest = n, largest_name = name;
    }
  }
  if (total <= envfile::kMaxEnvBytes) return base::Ok();
  // The largest variable, for the message; only a failing check pays for the search.
  for (const auto& [name, n] : sizes_) {
    bool replaced = own != nullptr && own->find(std::string(name)) != own->end();
    if (!replaced && n > largest) largest = n, largest_name = name;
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
