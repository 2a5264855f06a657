#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vantor::base {

// Writes line + "\n" to fd in a single write(2), so concurrent lines never interleave.
void WriteLine(int fd, std::string_view line);

// "vantor: <parts joined by single spaces>" on standard error, e.g.
// Diag("git worktrees:", root, err.Message()).
template <class... A>
void Diag(const A&... parts) {
  std::string line = "vantor:";
  ((line += ' ', line += fmt::format("{}", parts)), ...);
  WriteLine(2, line);
}

}  // namespace vantor::base
