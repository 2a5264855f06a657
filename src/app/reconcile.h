#pragma once

#include <string>

#include "app/state.h"
#include "base/result.h"

namespace vantor::app {

// Applies scans to the running daemon. Every apply runs under reloadMu; scanning runs outside.
class Reconciler {
 public:
  explicit Reconciler(Shared& s) : s_(s) {}

  // Makes the manager, catalog, hub and path sets match r.
  base::Status reconcileAll(ScanResult* r);
  // Scans every source again (or fetches the host catalog) and applies the result.
  base::Status reloadAll();
  // Rescans one repo / one workspace and applies only that part.
  base::Status refreshRepo(const std::string& repo_key);
  base::Status refreshWorkspace(const std::string& workspace_key);

  // A fresh scan of the configured sources (standalone) or of the host catalog (velmora).
  base::Result<ScanResult> Scan();

 private:
  // Upserts the desired tasks, trying adoption for new ones; stops at the first error.
  base::Status upsertTasksLocked(const std::map<std::string, DesiredTask>& tasks);
  base::Status applyAll(ScanResult* r);
  base::Status applyRepo(const std::string& repo_key);
  base::Status applyWorkspace(const std::string& workspace_key);
  // Tells the web server that the catalog may have changed; with no lock held.
  base::Status announce(base::Status st);
  // Adds a private scan's path sets to the live ones.
  void addPathsLocked(const PathSet& project, const PathSet& resource);

  Shared& s_;
};

}  // namespace vantor::app
