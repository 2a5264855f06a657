#include "taskconfig/task.h"

namespace vantor::taskconfig {

base::Result<Defaults> PrepareDefaultsForTask(const std::string&, const Defaults&) {
  return base::Fail("taskconfig: not implemented yet");
}

base::Result<Task> LoadTaskWithPreparedDefaults(const std::string&, const Defaults&) {
  return base::Fail("taskconfig: not implemented yet");
}

}  // namespace vantor::taskconfig
