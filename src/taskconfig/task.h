#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "envfile/envfile.h"

// Task definitions: the records of one task file and the per-task defaults a project hands down.
namespace vantor::taskconfig {

// A set of variables: name to value, both strings.
using EnvSet = envfile::EnvSet;

// The task's own env plan; its lists keep their ${NAME} references until the plan runs.
struct TaskEnvPlan {
  std::vector<std::string> AutoDirs;     // directories of ordered env files
  std::vector<std::string> IncludeSets;  // env files or directories of ordered env files
  std::vector<std::string> Required;     // names that must be present for the task to be ready
};

// Control files other tools write to steer the task.
struct Watch {
  std::string StopFile;
  std::string StateFile;
  std::vector<std::string> RestartFiles;
};

struct Logs {
  std::string RootDir;  // default ".vantor/logs"
};

struct Workspace {
  std::string Workdir;  // default "."
};

struct Cleanup {
  std::vector<std::string> Cmds;
};

struct Run {
  std::vector<std::string> Cmds;
};

struct Process {
  std::string Name;
  std::string Cmd;
  std::map<std::string, std::string> Env;  // extra variables for this process only
  std::vector<int> Ports;                  // must accept connections before the task is ready
  int StartupTimeoutSeconds = 0;           // below 1: the runner's default
};

struct HTTPProbe {
  std::string Name;
  std::string URL;
  int TimeoutSeconds = 0;  // below 1: the runner's default
};

struct Health {
  std::vector<HTTPProbe> HTTP;
};

struct Failure {
  std::optional<std::chrono::nanoseconds> KeepAliveFor;
  bool KeepAliveForever = false;
};

// How a stop treats the task's processes.
struct StopSettings {
  // How long processes get after SIGTERM before SIGKILL; none means the runner's default.
  std::optional<std::chrono::nanoseconds> GracePeriod;
};

// One task file after includes, expansion, normalisation and defaults.
struct Task {
  std::string Name;
  std::string Description;
  std::vector<std::string> Tags;
  std::string Version;
  TaskEnvPlan Env;
  std::vector<std::string> Runners;  // falls back to Targets when empty
  std::vector<std::string> Targets;
  taskconfig::Watch Watch;
  taskconfig::Logs Logs;
  taskconfig::Workspace Workspace;
  taskconfig::Cleanup Cleanup;
  std::vector<Process> Processes;
  taskconfig::Health Health;
  taskconfig::Run Run;
  taskconfig::Failure Failure;
  StopSettings Stop;

  std::string SourcePath;          // the path the task was loaded from
  bool LogsRootSpecified = false;  // the file itself has logs.rootDir (even empty)
  // Control and log paths refused because they lead outside the project; the task loads
  // without them ("stopFile outside the project: /x").
  std::vector<std::string> PathProblems;
};

// Per-task defaults: filled by the project scan, then prepared for each task.
struct Defaults {
  std::string RootDir;                       // absolute project root
  std::string LogsDir;                       // project logs dir, may be relative to RootDir
  std::vector<std::string> ProjectEnvFiles;  // absolute
  std::vector<std::string> EnvFilePaths;     // every env file of the task env, load order, unique
  EnvSet EnvFiles;                           // the task's env values from files
  EnvSet Builtins;                           // PROJECT_ROOT, PROJECT_VANTOR_DIR
  EnvSet EnvOverrides;                       // win over everything else
  // Directories beyond RootDir where the task's logs and control files may be (the user's own
  // runner config names them; a checkout cannot).
  std::vector<std::string> TrustedDirs;
};

// The directories a task's logs and control files must lie in: its project root and the trusted
// directories. Empty when the task has no project root.
std::vector<std::string> AllowedDirs(const Defaults& d);

// Loads the task's env plan and returns `defaults` with EnvFiles replaced by the task's complete
// env values and EnvFilePaths extended. On failure the error is returned (callers that want the
// unchanged input keep their own copy).
base::Result<Defaults> PrepareDefaultsForTask(const std::string& path, const Defaults& defaults);
// The same, taking over the env values of `defaults` instead of copying them (they may be large).
base::Result<Defaults> PrepareDefaultsForTask(const std::string& path, Defaults&& defaults);

// Loads the final task against prepared defaults, resolving its paths against the project root.
base::Result<Task> LoadTaskWithPreparedDefaults(const std::string& path, const Defaults& defaults);

// Checks that every process of `task`, and its commands, can be given the environment list `env`
// (with the daemon's own environment below it and each process's env over it) within the size
// limits of env_set.h. The error names the process, the variable and its size.
base::Status CheckTaskEnvBudget(const std::vector<std::string>& env, const Task& task);

}  // namespace vantor::taskconfig
