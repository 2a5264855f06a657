#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runner/env_snapshot.h"

// `bash -lc` runs the login files before a task's command, and they may set any variable (on
// Debian /etc/profile sets PATH outright). So that the values of the task's env layers still
// reach the command, a run writes a file that sets them again, and bash reads it through
// BASH_ENV after the login files; the command line stays `bash -lc CMD`.
namespace vantor::runner {

// One piece of a value as the shell builds it again.
struct ShellPiece {
  // The variable's own value at that point (what the login files left) instead of text.
  bool inherited = false;
  std::string text;
};

struct LoginVar {
  std::string name;
  std::vector<ShellPiece> value;
};

// The file's text: each variable exported with its value, then BASH_ENV set back to what the
// command would have had without this file (`user_bash_env`, whose file is then read, as bash
// would have read it) or unset, so that nested shells do not read this file again.
std::string LoginEnvScript(const std::vector<LoginVar>& vars,
                           const std::optional<std::string>& user_bash_env);

// The BASH_ENV=... entry naming `path`. Bash expands the value as a double-quoted word before it
// opens the file, so the characters that expansion acts on are escaped.
std::string BashEnvEntry(std::string_view path);

// The value of `name` rebuilt from `marked`, its value loaded under envfile::SelfReferenceMarks
// with `nonce`: its own marks become inherited pieces, another variable's marks that variable's
// value in the daemon's environment. None unless that, with the daemon's value in place of its
// own marks too, is exactly `want`: a value the marks cannot explain is taken as it is.
std::optional<std::vector<ShellPiece>> RebuildMarked(std::string_view name, std::string_view marked,
                                                     std::string_view nonce, std::string_view want);

// The variables to set again for a shell started with `env` (NAME=value entries, a later one
// winning): those of `layered` the shell may assign, with their values in `env`, rebuilt from
// `marked` where RebuildMarked can. Sorted by name.
std::vector<LoginVar> LoginVars(const std::vector<std::string>& env,
                                const std::set<std::string>& layered, const EnvMap& marked,
                                std::string_view nonce);

// Whether a definition has variables the runner sets again after the login files: names of its
// env values, overrides or processes' env the shell may assign.
bool HasLoginVars(const taskconfig::Defaults& d, const std::vector<taskconfig::Process>& processes);

}  // namespace vantor::runner
