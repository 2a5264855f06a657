#pragma once

#include <string>

#include "base/result.h"
#include "taskconfig/explain.h"

// The env explain and readiness reports of a registered task, asked of the task manager.
// The manager's report operations are reached through these two adapters so that the web module
// builds against a manager that does not offer them yet; such a manager answers with the error
// "env reports not available".
namespace vantor::web {

template <class M>
base::Result<taskconfig::EnvExplainReport> explainTaskEnv(M& mgr, const std::string& key) {
  if constexpr (requires { mgr.ExplainTaskEnv(key); }) {
    return mgr.ExplainTaskEnv(key);
  } else {
    return base::Fail("env reports not available");
  }
}

template <class M>
base::Result<taskconfig::EnvReadinessReport> readinessTaskEnv(M& mgr, const std::string& key) {
  if constexpr (requires { mgr.ReadinessTaskEnv(key); }) {
    return mgr.ReadinessTaskEnv(key);
  } else {
    return base::Fail("env reports not available");
  }
}

}  // namespace vantor::web
