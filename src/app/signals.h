#pragma once

#include "base/fd.h"
#include "base/result.h"

namespace vantor::app {

// Turns SIGINT and SIGTERM into a readable descriptor. Construct it before any thread starts so
// every thread inherits the blocked mask (children get a clean mask from the spawner). Signals
// after the first stay pending and are thereby absorbed until the hook is released.
class SignalHook {
 public:
  static base::Result<SignalHook> Install();
  SignalHook(SignalHook&&) = default;
  SignalHook& operator=(SignalHook&&) = default;
  ~SignalHook();

  int Fd() const { return fd_.Get(); }
  // Consumes one pending signal; true when one was pending.
  bool Take();

 private:
  explicit SignalHook(base::Fd fd) : fd_(std::move(fd)) {}
  base::Fd fd_;
};

}  // namespace vantor::app
