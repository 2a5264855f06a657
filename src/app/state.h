#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "app/cli.h"
#include "app/scan.h"
#include "app/task_source.h"
#include "base/context.h"
#include "catalog/catalog.h"
#include "resources/hub.h"
#include "runner/manager.h"
#include "velmorahost/client.h"

namespace vantor::app {

// The command-line project sources, read again by every full scan.
struct DaemonSources {
  std::string RunnerConfig;
  std::vector<std::string> ProjectDirs;
  std::string ProjectsRoot;
};

// The daemon's long-lived shared objects.
//
// Lock order, everywhere in the program:
//   reloadMu -> configMu        (path sets are replaced or extended only while applying a scan)
//   hub -> catalog or manager   (the hub reads them while resolving; never the reverse)
// Manager, Catalog, Hub and the host Client each hold their own lock only for in-memory work.
struct Shared {
  Shared(StartupModeOptions o, DaemonSources s, base::Context c)
      : opts(std::move(o)), sources(std::move(s)), shutdown(std::move(c)) {}

  const StartupModeOptions opts;
  const DaemonSources sources;
  const base::Context shutdown;

  runner::Manager manager;
  catalog::Catalog catalog;
  resources::Hub hub;
  ManagerTaskSource tasks{&manager};
  std::unique_ptr<velmorahost::Client> host;  // velmora mode only

  std::mutex reloadMu;         // serialises every application of a scan
  std::shared_mutex configMu;  // guards the three path sets below
  std::shared_ptr<const PathSet> projectConfigPaths = std::make_shared<PathSet>();
  std::shared_ptr<const PathSet> resourceConfigPaths = std::make_shared<PathSet>();
  std::shared_ptr<const PathSet> runnerConfigPaths = std::make_shared<PathSet>();

  // Called after every scan was applied (the web server's catalog event). Set before the
  // threads that apply scans start.
  std::function<void()> catalogApplied;

  bool velmora() const { return opts.Mode == "velmora"; }
};

}  // namespace vantor::app
