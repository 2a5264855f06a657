#include "base/log.h"

#include "base/fd.h"

namespace vantor::base {

void WriteLine(int fd, std::string_view line) {
  std::string buf(line);
  buf += '\n';
  (void)WriteAll(fd, buf);
}

}  // namespace vantor::base
