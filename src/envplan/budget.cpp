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

void Put(std::unordered_map<std::string_view, size_t>& sizes, std::string_view name, size_t n) {
  sizes.insert_or_assign(name, n);
}

}  // namespace

base::Status CheckEnvBudget(const std::vector<std::string>& inherited,
                            const std::vector<std::string>& injected, const EnvSet* own) {
  std::unordered_map<std::string_view, size_t> sizes;  // name to NAME=value bytes
  auto add_entries = [&](const std::vector<std::string>& list, bool check) -> base::Status {
    for (const std::string& entry : list) {
      size_t eq = entry.find('=');
      if (eq == std::string::npos) continue;
      std::string_view name = std::string_view(entry).substr(0, eq);
      if (check && entry.size() + 1 > envfile::kMaxValueBytes) {
        return base::Fail("env " + std::string(name) + " is " + SizeText(entry.size()) +
                          ", over the limit of " + std::to_string(envfile::kMaxValueBytes));
      }
      Put(sizes, name, entry.size());
    }
    return base::Ok();
  };
  VANTOR_TRY(add_entries(inherited, false));
  VANTOR_TRY(add_entries(injected, true));
  if (own != nullptr) {
    for (const auto& [name, value] : *own) {
      size_t n = name.size() + 1 + value.size();
      if (n + 1 > envfile::kMaxValueBytes) {
        return base::Fail("env " + name + " is " + SizeText(n) + ", over the limit of " +
                          std::to_string(envfile::kMaxValueBytes));
      }
      Put(sizes, name, n);
    }
  }
  size_t total = 0, largest = 0;
  std::string_view largest_name;
  for (const auto& [name, n] : sizes) {
    total += n + 1;  // each entry is stored with its terminating NUL
    if (n > largest) largest = n, largest_name = name;
  }
  if (total <= envfile::kMaxEnvBytes) return base::Ok();
  return base::Fail("environment is " + std::to_string(total) + " bytes, over the limit of " +
                    std::to_string(envfile::kMaxEnvBytes) +
                    " (largest: " + std::string(largest_name) + ", " + SizeText(largest) + ")");
}

}  // namespace vantor::envplan
