#pragma once

#include <string_view>

// Tasks run under `bash -lc`, so the login files (/etc/profile, ~/.profile, ...) run before the
// command and may set any variable: on Debian /etc/profile sets PATH outright. The runner sets
// the variables of a task's env layers again after them; the env views and explain say so.
namespace vantor::taskconfig {

// Whether the runner sets `name` again after the login files: a name the shell can assign, and
// not one bash keeps for itself (read-only ones, PWD and SHLVL, which it sets on start, and
// BASH_ENV, through which the runner does this).
bool SetAfterLoginFiles(std::string_view name);

// The line explain shows beside such a variable.
inline constexpr std::string_view kLoginFilesVariableNote =
    "bash -l runs the login files first; this value is set again after them, a reference to the "
    "variable itself taking the value they left";

// The line the injected env views show when a task has such variables.
inline constexpr std::string_view kLoginFilesViewNote =
    "bash -l runs the login files first; the values of the env files and of each process's env "
    "are set again after them, a variable's reference to itself taking the value they left";

}  // namespace vantor::taskconfig
