#pragma once

#include <string>

#include "base/result.h"
#include "velmorahost/wire.h"

namespace vantor::web {

// Moves the runtime's registration to another host (host mode): the one thing the
// re-register endpoint needs from the daemon's host client and its registration record.
class HostReregister {
 public:
  virtual ~HostReregister() = default;
  // Switches to the host at api_base with token and registers there once; the record sent.
  virtual base::Result<velmorahost::RuntimeRegistration> Reregister(const std::string& api_base,
                                                                    const std::string& token) = 0;
};

}  // namespace vantor::web
