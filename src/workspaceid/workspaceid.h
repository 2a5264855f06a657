#pragma once

#include <string>
#include <string_view>

// Stable keys of workspaces (one per worktree of a repository).
namespace vantor::workspaceid {

// The first 12 lower-case hex digits of SHA-256 over repoKey, "\n" and worktreeRoot. Inputs are
// used as given (callers pass cleaned absolute paths), so one directory written two ways gives
// two keys.
std::string Derive(std::string_view repoKey, std::string_view worktreeRoot);

}  // namespace vantor::workspaceid
