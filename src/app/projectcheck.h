#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/result.h"

// The one-shot env convention check (--check-project-envs).
namespace vantor::app {

struct ProjectCheckIssue {
  std::string Level;  // "error" or "warn"
  std::string Path;
  std::string Message;
  std::string Fix;
};

struct ProjectCheckReport {
  std::string ProjectRoot;
  std::string Status;  // "ok", "warn" or "error"
  std::vector<ProjectCheckIssue> Issues;
};

// Writes the report for every root the sources name; returns 0 (no error), 1 (errors found) or
// 2 (the roots could not be collected, none found, or the JSON could not be written).
int runProjectChecks(const std::string& mode, const std::string& runner_config,
                     const std::vector<std::string>& project_dirs, const std::string& projects_root,
                     std::ostream& out);

// Absolute, cleaned, de-duplicated and sorted roots to check.
base::Result<std::vector<std::string>> collectProjectRootsForCheck(
    const std::string& runner_config, const std::vector<std::string>& project_dirs,
    const std::string& projects_root);

// The findings for one root, sorted; an error when the project file or env directory fails.
base::Result<std::vector<ProjectCheckIssue>> checkProjectEnvConventions(const std::string& root);

// The fix text for a misplaced or misnamed env file.
std::string suggestedFixForPath(const std::string& project_root, const std::string& path);

}  // namespace vantor::app
