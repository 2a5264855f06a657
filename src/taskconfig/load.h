#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/yaml.h"
#include "envplan/envplan.h"
#include "taskconfig/task.h"
#include "taskconfig/yaml_value.h"

namespace vantor::taskconfig {

// Bounds on what one task load reads: a task file may be as large as any YAML file we read,
// and the include count keeps a fan of includes from costing more than a moment.
inline constexpr size_t kMaxTaskFileBytes = base::yaml::kMaxFileBytes;
inline constexpr size_t kMaxIncludedFiles = 256;

// The source of values for ${NAME} references in task files.
class EnvLookup {
 public:
  virtual ~EnvLookup() = default;
  virtual std::optional<std::string> Lookup(std::string_view name) const = 0;
};

// The standard lookup: overrides, then builtins, then the process environment, then the values
// from env files. Any map may be absent; the maps must outlive the lookup.
class EnvLookupMaps : public EnvLookup {
 public:
  EnvLookupMaps(const EnvSet* overrides, const EnvSet* builtins, const EnvSet* files)
      : Overrides(overrides), Builtins(builtins), Files(files) {}
  std::optional<std::string> Lookup(std::string_view name) const override;

  const EnvSet* Overrides;
  const EnvSet* Builtins;
  const EnvSet* Files;
};

// Replaces the ${NAME} / ${NAME:-default} references of s: the lookup's value, else the default,
// else "". Without a lookup, names come from the process environment.
std::string ExpandEnvString(std::string_view s, const envplan::LookupFunc& lookup);

// Loads a task file: resolves includes, expands references (through `lookup`, or the process
// environment when it is null), decodes, normalises, validates and fills defaults. Paths in the
// result are as written; LoadTaskWithPreparedDefaults resolves them.
base::Result<Task> loadTask(const std::string& path, const EnvLookup* lookup);

// The merged, expanded document of a task file: its includes merged in order, the file itself
// over them. `include` keys are consumed.
base::Result<YamlValue> mergedTaskDocument(const std::string& path, const EnvLookup* lookup);

// Decodes a merged document into a Task (no normalisation or validation).
base::Result<Task> decodeTask(const YamlValue& doc);

// root joined with path and cleaned; an empty or absolute path comes back unchanged.
std::string resolvePath(std::string_view root, std::string_view path);

// TASK_CONFIG_PATH / TASK_YAML_PATH (the task file made absolute, against root when relative)
// and TASK_CONFIG_DIR / TASK_YAML_DIR; empty for a blank path.
EnvSet taskBuiltins(std::string_view root, std::string_view task_path);

}  // namespace vantor::taskconfig
