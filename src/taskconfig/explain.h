#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "taskconfig/task.h"

// Where each variable of a task's env comes from, and whether the task has what it requires.
namespace vantor::taskconfig {

struct EnvExplainSummary {
  std::string TaskName;
  std::string Description;
  bool Ready = false;
  std::string Status;
  std::vector<std::string> Reasons;
  int ProcessCount = 0;
  int SelectorCount = 0;
  int LayerCount = 0;
  int VariableCount = 0;
  int MissingCount = 0;
};

// The env plan as written (references not expanded).
struct EnvExplainContext {
  std::vector<std::string> AutoDirs;
  std::vector<std::string> IncludeSets;
  std::vector<std::string> ResolvedIncludeSets;  // include-set layer paths, in layer order
  std::vector<std::string> Required;
};

// One env file of the task's env, in load order.
struct EnvExplainLayer {
  std::string Kind;  // "include-set", "task-auto-dir", "project-env" or "env-file"
  std::string Path;
  bool Loaded = true;
};

// A variable on which the choice of layers depends.
struct EnvExplainSelector {
  std::string Name;
  std::string Value;
  std::string Source;
  std::string Kind;  // "ordered-env-selector" or "path-selector"
};

struct EnvExplainVariable {
  std::string Name;
  std::string Value;         // empty for a secret
  std::string DisplayValue;  // "<redacted>" for a secret
  bool Secret = false;
  bool Required = false;
  std::string FinalSource;           // "override", an env file path or "builtin"
  std::vector<std::string> History;  // env file paths, then "builtin", then "override"
  bool Overridden = false;
  // For a value the runner sets again after the login files: kLoginFilesVariableNote.
  std::string Note;
};

struct EnvExplainReport {
  std::string TaskName;
  std::string Description;
  std::string ConfigPath;
  bool Ready = false;
  std::string Status;  // "missing_secret", "missing_required", "warning" or "ready"
  std::vector<std::string> Reasons;
  EnvExplainSummary Summary;
  EnvExplainContext Context;
  std::vector<EnvExplainSelector> Selectors;
  std::vector<EnvExplainLayer> Layers;
  std::vector<EnvExplainVariable> Variables;
  std::vector<std::string> Missing;
  std::vector<std::string> MissingRequired;
  std::vector<std::string> MissingSecrets;
  std::vector<std::string> Warnings;
};

// The short form: the report's top-level fields.
struct EnvReadinessReport {
  std::string TaskName;
  std::string Description;
  std::string ConfigPath;
  bool Ready = false;
  std::string Status;
  std::vector<std::string> Reasons;
  std::vector<std::string> Missing;
  std::vector<std::string> MissingRequired;
  std::vector<std::string> MissingSecrets;
  std::vector<std::string> Warnings;
};

// True when the name, trimmed and upper-cased, begins with "SECRET_".
bool IsSecretName(std::string_view name);

// Explains the env of the task file at `path` from its project-level defaults (not prepared:
// the report prepares them itself). Load and preparation errors are returned as they are; env
// files that cannot be re-read become warnings.
base::Result<EnvExplainReport> ExplainTaskEnv(const std::string& path, const Defaults& defaults);
base::Result<EnvReadinessReport> ReadinessTaskEnv(const std::string& path,
                                                  const Defaults& defaults);
// Why a start of the task waits for the user: "missing required env: A, B" for the required
// variables that have no value, nullopt when none is missing. The UI asks before such a start;
// the API and the client refuse it unless forced, and the project check lists the task.
std::optional<std::string> MissingRequiredEnv(const EnvReadinessReport& r);

base::OJson ToJson(const EnvExplainReport& r);
base::OJson ToJson(const EnvReadinessReport& r);

}  // namespace vantor::taskconfig
