#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "catalog/catalog.h"
#include "envplan/envplan.h"
#include "projectconfig/projectconfig.h"
#include "resources/document.h"
#include "taskconfig/task.h"

// Scanning: turns the configured project sources into the wanted state without touching the
// running one.
namespace vantor::scanning {

using PathSet = std::set<std::string>;
// A variable lookup: the value, or nullopt when not found.
using LookupFn = envplan::LookupFunc;

struct DesiredTask {
  std::string Key;
  std::string Project;
  taskconfig::Task Task;
  taskconfig::Defaults Defaults;
};

struct WorkspaceResourcesLoad {
  std::string WorkspaceKey;
  std::string RepoKey;
  std::string RootDir;
  std::optional<resources::LoadResult> Loaded;
};

struct ScanResult {
  std::unique_ptr<catalog::Catalog> Catalog = catalog::Catalog::New();
  std::map<std::string, DesiredTask> Tasks;
  std::vector<WorkspaceResourcesLoad> WorkspaceResources;
  PathSet ProjectConfigPaths;
  PathSet ResourceConfigPaths;
  PathSet RunnerConfigPaths;
  // Files that are there but no longer load, and workspaces whose project as a whole no longer
  // loads: their registered tasks stay on their last good definition (HeldTaskRefs).
  PathSet HeldTaskFiles;
  std::set<std::string> HeldWorkspaces;
  // From the runner config: where task files may put logs and control files beside their
  // project.
  std::vector<std::string> TrustedDirs;
  // The directories that hold a workspace's definitions (its .vantor directory, the tasks tree,
  // the env directory), each with its workspace key: a change there rescans that workspace.
  std::map<std::string, std::string> DefinitionDirs;
};

struct DiscoveredWorkspace {
  std::vector<catalog::ProjectSummary> Projects;  // empty or exactly one
  std::vector<catalog::TaskRef> TaskRefs;
  std::vector<DesiredTask> Tasks;
  std::optional<resources::LoadResult> Resources;
  std::string ProjectConfigPath;
  std::vector<catalog::Problem> Problems;   // files that failed to load
  std::vector<std::string> HeldTaskFiles;   // task files that are there but failed to load
  bool HeldProject = false;                 // the project is there but failed to load
  std::vector<std::string> DefinitionDirs;  // see ScanResult::DefinitionDirs
};

// Full scan of the runner config, the project directories and the projects root.
base::Result<ScanResult> scanAll(const base::Context& ctx, const catalog::Catalog* previous,
                                 const std::string& runner_config,
                                 const std::vector<std::string>& project_dirs,
                                 const std::string& projects_root);

// Loads one workspace root: its project, tasks and resources. Never fails; problems are listed
// in the result (the reconciler prints the new ones).
DiscoveredWorkspace discoverWorkspace(const std::string& workspace_key, const std::string& repo_key,
                                      const std::string& root, const std::string& name_override,
                                      const std::vector<std::string>& trusted_dirs = {});

// Folds one discovered workspace into a scan: path sets, resource entry, project, task refs and
// desired tasks; sets HasRunner on ws when the root has a project.
void applyDiscovered(ScanResult& r, catalog::WorkspaceSummary& ws, DiscoveredWorkspace&& d);

// The task references of `previous` that a scan leaves out only because their files failed to
// load (ScanResult::HeldTaskFiles, HeldWorkspaces). `source_of` gives a task's source path.
std::vector<catalog::TaskRef> HeldTaskRefs(
    const ScanResult& r, const std::vector<catalog::TaskRef>& previous,
    const std::function<std::string(const std::string& task_key)>& source_of);
// Files the held references (and the projects they belong to, when the scan has none) into
// r's catalog, so that applying r keeps those tasks as they are.
void KeepHeldTasks(ScanResult& r, const catalog::Catalog& previous,
                   const std::vector<catalog::TaskRef>& held);

// Writes each problem of `after` that its workspace did not have in `before` to standard
// error, once: a file that keeps failing is reported when it starts failing (or fails anew).
void ReportNewProblems(const std::vector<catalog::WorkspaceSummary>& before,
                       const std::vector<catalog::WorkspaceSummary>& after);

// Copies the repo whose cleaned root equals root, with everything below it.
bool copyRepoFromCatalog(const catalog::Catalog* previous, catalog::Catalog* next,
                         const std::string& root);

// Project roots (directories holding .vantor/project.yaml) under dir, in walk order.
base::Result<std::vector<std::string>> discoverProjectRoots(const std::string& dir);

// PROJECT_ROOT and PROJECT_VANTOR_DIR of a root; empty for an empty root.
taskconfig::EnvSet projectBuiltins(const std::string& root);
// "" -> root, "/x" -> unchanged, other -> joined to root.
std::string resolveProjectPath(const std::string& root, const std::string& p);
// Expands the references in TasksDir, LogsDir, CacheDir and EnvFiles in place.
void expandProjectFields(projectconfig::Project* p, const LookupFn& lookup);
// A reduced copy of t that carries what the catalog, the API and the manager's listing need.
taskconfig::Task summarizeTask(const taskconfig::Task& t);
// Lookup over maps, then the process environment.
LookupFn ChainLookup(std::vector<const taskconfig::EnvSet*> maps);

}  // namespace vantor::scanning
