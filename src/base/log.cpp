#include "base/log.h"

#include <chrono>
#include <exception>
#include <thread>

#include "base/fd.h"

namespace vantor::base {

void WriteLine(int fd, std::string_view line) {
  std::string buf(line);
  buf += '\n';
  (void)WriteAll(fd, buf);
}

bool RunGuarded(std::string_view what, const std::function<void()>& body) noexcept {
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    Diag(std::string(what) + ":", e.what());
  } catch (...) {
    Diag(std::string(what) + ":", "unknown exception");
  }
  return false;
}

void RunUntilReturns(std::string_view what, const std::function<void()>& body) {
  while (!RunGuarded(what, body)) {
    // A body that throws at once every time must not spin a core.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace vantor::base
