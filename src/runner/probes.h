#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/result.h"

// Readiness checks of a run: a TCP port that accepts connections, an HTTP URL that answers 2xx.
namespace vantor::runner {

// Judges a port that accepted a connection: an error means "not ready yet" (someone else's
// listener, for example).
using PortCheck = std::function<base::Status()>;

// Tries to connect to host:port every 300 ms (500 ms per attempt) until it succeeds and `accept`
// (when given) agrees, timeout has passed (the last error) or ctx ends (its error). A zero timeout
// makes one attempt. An IPv6 host is written in brackets.
base::Status waitPort(const base::Context& ctx, const std::string& host, int port,
                      std::chrono::milliseconds timeout, const PortCheck& accept = nullptr);

// One GET of url limited to timeout overall; success for a 2xx status, otherwise the status
// line ("503 Service Unavailable") or the transport error.
// A refused connection fails with the code connection_refused.
base::Status httpProbe(const base::Context& ctx, const std::string& url,
                       std::chrono::milliseconds timeout);

// httpProbe, asked again while the connection is refused (the server has not bound its port
// yet), 10 ms after the first try and up to 200 ms apart, until `timeout` has passed overall. Any
// answer, or any other error, ends it at once.
base::Status awaitHttpReady(const base::Context& ctx, const std::string& url,
                            std::chrono::milliseconds timeout);

}  // namespace vantor::runner
