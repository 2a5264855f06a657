#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/fd.h"
#include "base/result.h"
#include "velmorahost/client.h"
#include "velmorahost/wire.h"
#include "web/host_reregister.h"

// Host mode: the runtime registration loop and the switch to another host.
namespace vantor::app {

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

// Switches the client to a new host and registers the record there once.
class VelmoraReregistrar : public web::HostReregister {
 public:
  VelmoraReregistrar(velmorahost::Client* client, velmorahost::RuntimeRegistration record,
                     RegisterFn reg);
  base::Result<velmorahost::RuntimeRegistration> Reregister(const std::string& api_base,
                                                            const std::string& token) override;

 private:
  velmorahost::Client* const client_;
  const velmorahost::RuntimeRegistration record_;
  const RegisterFn reg_;
};

}  // namespace vantor::app
