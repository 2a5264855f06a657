#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "envplan/envplan.h"

// A project's environment: its listed env files followed by the ordered files of .vantor/envs.
namespace vantor::envcalc {

using EnvSet = envplan::EnvSet;

struct ProjectEnvLoadResult {
  std::vector<std::string> Paths;  // cleaned env file paths in load order, without repeats
  EnvSet Values;                   // the final expanded values
};

// Loads each non-blank path and copies its values over the previous ones; missing files are
// skipped, any other failure ends the load. No expansion across files.
base::Result<EnvSet> LoadEnvFiles(const std::vector<std::string>& paths);

// Loads a project's env: the explicit env files (already expanded and absolute) in order, then the
// ordered files of <root>/.vantor/envs whose selectors hold, later files winning. The merged set is
// expanded with `builtins` (may be null) after every file, so each file sees all earlier ones.
// Missing files are listed but contribute nothing; any other failure ends the load.
base::Result<ProjectEnvLoadResult> LoadProjectEnv(const std::string& projectRoot,
                                                  const std::vector<std::string>& envFiles,
                                                  const EnvSet* builtins);

// Rejects the legacy .vantor/.env and .vantor/.env.local and, inside .vantor/envs, nested paths
// and names that are not ordered env file names. Blank paths and paths elsewhere are valid.
base::Status ValidateProjectEnvPath(const std::string& projectRoot, const std::string& path);

}  // namespace vantor::envcalc
