#pragma once

#include "resources/hub.h"
#include "runner/manager.h"

namespace vantor::app {

// The task manager as the resource hub reads it.
class ManagerTaskSource : public resources::TaskStateSource {
 public:
  explicit ManagerTaskSource(const runner::Manager* m) : m_(m) {}
  std::optional<resources::TaskView> SnapshotTask(const std::string& task_key) const override;

 private:
  const runner::Manager* m_;
};

}  // namespace vantor::app
