#pragma once

#include <functional>
#include <string>

#include "base/result.h"

namespace vantor::velmorahost {

// Where the host API is and how the runner authenticates to it.
struct Config {
  std::string APIBase;  // trimmed
  std::string Token;    // trimmed
};

// Returns the value of an environment variable, or "" when it is unset.
using Getenv = std::function<std::string(const std::string& name)>;

// Reads VELMORA_API_BASE and the token from VELMORA_RUNNER_TOKEN or, only when that is empty,
// from the file named by VELMORA_RUNNER_TOKEN_FILE.
base::Result<Config> ConfigFromEnv(const Getenv& getenv);

}  // namespace vantor::velmorahost
