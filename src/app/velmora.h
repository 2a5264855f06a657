#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "app/scan.h"
#include "base/context.h"
#include "base/fd.h"
#include "base/result.h"
#include "catalog/catalog.h"
#include "velmorahost/client.h"
#include "velmorahost/wire.h"

// Host mode: the host's catalog as a scan, and the runtime registration loop.
namespace vantor::app {

// The host catalog turned into the same result as a standalone scan. Never fails.
ScanResult scanVelmoraCatalog(const catalog::Catalog* previous, const velmorahost::Catalog& host);

// Delay before the next attempt after `failures_before` failures in a row: 1, 2, 5, 10, 30 s.
std::chrono::seconds velmoraRuntimeRetryDelay(int failures_before);

using RegisterFn = std::function<base::Status(const velmorahost::RuntimeRegistration&)>;

// A one-slot wake-up queue: Post never blocks, and posts while one is pending collapse.
class WakeSignal {
 public:
  WakeSignal();
  void Post();
  int Fd() const { return fd_.Get(); }
  // Consumes a pending wake-up; true when there was one.
  bool Take();

 private:
  base::Fd fd_;  // eventfd
};

// Registers now and then every `interval` (15 s when not positive), backing off on failure and
// re-registering at once on a wake-up, until ctx ends.
void runVelmoraRuntimeRegistration(const base::Context& ctx, const RegisterFn& reg,
                                   const velmorahost::RuntimeRegistration& record,
                                   std::chrono::milliseconds interval, WakeSignal* wake);

using ReregisterFn = std::function<base::Result<velmorahost::RuntimeRegistration>(
    const std::string& api_base, const std::string& token)>;
// Switches the client to a new host and registers there once.
ReregisterFn newVelmoraReregisterCallback(velmorahost::Client* client,
                                          const velmorahost::RuntimeRegistration& record,
                                          RegisterFn reg);

}  // namespace vantor::app
