#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "catalog/catalog.h"
#include "resources/hub.h"
#include "runner/manager.h"
#include "scanning/refresher.h"
#include "scanning/scan.h"
#include "velmorahost/client.h"

namespace vantor::scanning {

// The command-line project sources, read again by every full scan.
struct Sources {
  std::string RunnerConfig;
  std::vector<std::string> ProjectDirs;
  std::string ProjectsRoot;
};

// The live objects a scan is applied to; they outlive the reconciler.
struct Targets {
  runner::Manager& manager;
  catalog::Catalog& catalog;
  resources::Hub& hub;
};

// Applies scans to the running daemon and keeps the config files the scans read, so that a
// change to one of them can ask for a rescan.
//
// Lock order: reload_mu_ -> config_mu_ (the path sets are replaced or extended only while a
// scan is applied). Every apply runs under reload_mu_; scanning runs outside it.
class Reconciler : public Refresher {
 public:
  // host, when set, is the velmora host whose catalog stands in for the sources; it and
  // targets must outlive the reconciler.
  Reconciler(Targets targets, Sources sources, velmorahost::Client* host, base::Context shutdown);
  Reconciler(const Reconciler&) = delete;
  Reconciler& operator=(const Reconciler&) = delete;

  // Set before any thread applies a scan; null stops the notifications.
  void SetListener(CatalogListener* listener) { listener_ = listener; }

  // A fresh scan of the configured sources (standalone) or of the host catalog (velmora).
  base::Result<ScanResult> Scan();
  // Makes the manager, catalog, hub and path sets match r.
  base::Status reconcileAll(ScanResult* r);
  // Scans every source again (or fetches the host catalog) and applies the result.
  base::Status reloadAll() override;
  // Rescans one repo / one workspace and applies only that part.
  base::Status refreshRepo(const std::string& repo_key) override;
  base::Status refreshWorkspace(const std::string& workspace_key) override;

  // Every project, resource and runner config file the applied scans read.
  std::vector<std::string> ConfigPaths() const;
  // The directories holding the applied workspaces' definitions (ScanResult::DefinitionDirs).
  std::vector<std::string> DefinitionDirs() const;
  // The workspace whose definition directory the cleaned path `dir` is.
  std::optional<std::string> DefinitionWorkspace(const std::string& dir) const;
  // Whether the cleaned path p is one of them.
  bool IsConfigPath(const std::string& p) const;

 private:
  // Files into r the previous references whose tasks r leaves out only because their files
  // (or their project) no longer load: such a task keeps its last definition and its run.
  void keepHeldLocked(ScanResult& r, const std::vector<catalog::TaskRef>& previous);
  // Upserts the desired tasks, trying adoption for new ones; stops at the first error.
  base::Status upsertTasksLocked(const std::map<std::string, DesiredTask>& tasks);
  base::Status applyAll(ScanResult* r);
  base::Status applyRepo(const std::string& repo_key);
  base::Status applyWorkspace(const std::string& workspace_key);
  // Scans one repo or one workspace into a result of its own.
  base::Result<ScanResult> scanRepo(const std::string& key, const catalog::RepoSummary& repo);
  ScanResult scanWorkspace(catalog::WorkspaceSummary& ws);
  // Tells the listener that the catalog may have changed; with no lock held.
  base::Status announce(base::Status st);
  // Adds a private scan's path sets to the live ones.
  void addPathsLocked(const PathSet& project, const PathSet& resource);
  // Replaces the definition directories of the workspaces in `keys` by those of `dirs`.
  void replaceDefinitionDirsLocked(const std::set<std::string>& keys,
                                   const std::map<std::string, std::string>& dirs);

  runner::Manager& manager_;
  catalog::Catalog& catalog_;
  resources::Hub& hub_;
  const Sources sources_;
  velmorahost::Client* const host_;
  const base::Context shutdown_;
  CatalogListener* listener_ = nullptr;

  std::mutex reload_mu_;  // serialises every application of a scan
  // The runner config's trusted directories as the last full scan read them.
  std::vector<std::string> trustedDirs() const;

  mutable std::shared_mutex config_mu_;  // guards the three path sets and the trusted dirs below
  std::shared_ptr<const PathSet> project_config_paths_ = std::make_shared<PathSet>();
  std::shared_ptr<const PathSet> resource_config_paths_ = std::make_shared<PathSet>();
  std::shared_ptr<const PathSet> runner_config_paths_ = std::make_shared<PathSet>();
  std::vector<std::string> trusted_dirs_;
  std::shared_ptr<const std::map<std::string, std::string>> definition_dirs_ =
      std::make_shared<std::map<std::string, std::string>>();
};

}  // namespace vantor::scanning
