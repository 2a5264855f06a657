#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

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

// The entry of a long-lived thread: runs body, and when an exception escapes it, writes
// "vantor: <what>: <exception text>" and runs body again after a short pause, until body
// returns normally. Bodies end by returning when their owner stops them. Our code does not throw;
// this keeps a stray exception from a library from ending the daemon.
void RunUntilReturns(std::string_view what, const std::function<void()>& body);

// Runs body once; an escaping exception is written as above and gives false.
bool RunGuarded(std::string_view what, const std::function<void()>& body) noexcept;

}  // namespace vantor::base
