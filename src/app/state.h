#pragma once

#include <memory>
#include <string>

#include "app/cli.h"
#include "app/task_source.h"
#include "base/context.h"
#include "catalog/catalog.h"
#include "resources/hub.h"
#include "runner/manager.h"
#include "scanning/reconciler.h"
#include "velmorahost/client.h"

namespace vantor::app {

using DaemonSources = scanning::Sources;

// The daemon's long-lived shared objects.
//
// Lock order, everywhere in the program: the reconciler's own (see scanning::Reconciler), then
// hub -> catalog or manager (the hub reads them while resolving; never the reverse).
// Manager, Catalog, Hub and the host Client each hold their own lock only for in-memory work.
struct Shared {
  Shared(StartupModeOptions o, DaemonSources s, base::Context c)
      : opts(std::move(o)),
        sources(std::move(s)),
        shutdown(std::move(c)),
        host(NewHostClient(opts)),
        reconciler({manager, catalog, hub}, sources, host.get(), shutdown) {}

  const StartupModeOptions opts;
  const DaemonSources sources;
  const base::Context shutdown;

  runner::Manager manager;
  catalog::Catalog catalog;
  resources::Hub hub;
  ManagerTaskSource tasks{&manager};
  const std::unique_ptr<velmorahost::Client> host;  // velmora mode only
  // Scans the sources (or the host's catalog) and applies them to the three above.
  scanning::Reconciler reconciler;

  bool velmora() const { return opts.Mode == "velmora"; }

 private:
  static std::unique_ptr<velmorahost::Client> NewHostClient(const StartupModeOptions& o) {
    if (o.Mode != "velmora" || !o.Host) return nullptr;
    return std::make_unique<velmorahost::Client>(o.Host->APIBase, o.Host->Token);
  }
};

}  // namespace vantor::app
