#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

// The project file .vantor/project.yaml.
namespace vantor::projectconfig {

// One project file with its defaults applied. TasksDir, LogsDir, CacheDir and EnvFiles are
// relative to RootDir unless absolute, and may hold unexpanded ${NAME} references.
struct Project {
  std::string Name;
  std::string RootDir;  // always the absolute project root, whatever the file says
  std::string TasksDir;
  std::string LogsDir;
  std::string CacheDir;
  std::vector<std::string> EnvFiles;
  std::optional<bool> Enabled;
  // Only an explicit `enabled: false` disables a project.
  bool IsEnabled() const { return Enabled.value_or(true); }
};

// Reads <projectRoot>/.vantor/project.yaml. A missing file is an error for which
// Error::IsNotExist() holds, so callers can tell a directory without a project.
base::Result<Project> LoadProjectFile(std::string_view projectRoot);

// Rewrites p->EnvFiles as cleaned absolute paths (relative to RootDir), dropping empty entries
// and keeping order and duplicates. Does nothing for a null p or an empty RootDir.
void ResolveEnvFiles(Project* p);

}  // namespace vantor::projectconfig
