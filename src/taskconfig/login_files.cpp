#include "taskconfig/login_files.h"

#include <algorithm>
#include <array>

namespace vantor::taskconfig {
namespace {

bool IsNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

// Assigning these fails (read-only), undoes what bash set on start, or is our own channel.
constexpr std::array<std::string_view, 11> kShellOwned = {
    "BASHOPTS",  "BASH_ENV", "BASH_VERSINFO", "EUID", "PPID",   "PWD",
    "SHELLOPTS", "SHLVL",    "UID",           "_",    "BASHPID"};

}  // namespace

bool SetAfterLoginFiles(std::string_view name) {
  if (name.empty() || !IsNameStart(name[0])) return false;
  for (char c : name) {
    if (!IsNameStart(c) && !(c >= '0' && c <= '9')) return false;
  }
  return std::find(kShellOwned.begin(), kShellOwned.end(), name) == kShellOwned.end();
}

}  // namespace vantor::taskconfig
