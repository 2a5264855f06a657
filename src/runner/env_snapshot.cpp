#include "runner/env_snapshot.h"

#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace vantor::runner {
namespace {

base::OJson MapJson(const EnvMap& m) {
  base::OJson o = base::OJson::object();
  o.get_ref<base::OJson::object_t&>().reserve(m.size());
  // std::map iterates in byte order without repeats, so members are appended unsearched.
  for (const auto& [k, v] : m) base::AppendNewMember(o, k, v);
  return o;
}

}  // namespace

base::OJson ToJson(const InjectedEnvsSnapshot& s) {
  base::OJson o = base::OJson::object();
  o["runId"] = s.RunID;
  o["updatedAt"] = base::FormatRFC3339Nano(s.UpdatedAt);
  if (s.Base && !s.Base->empty()) o["base"] = MapJson(*s.Base);
  if (!s.Processes.empty()) {
    base::OJson a = base::OJson::array();
    for (const auto& p : s.Processes) {
      base::OJson e = base::OJson::object();
      e["name"] = p.Name;
      if (p.Env && !p.Env->empty()) e["env"] = MapJson(*p.Env);
      a.push_back(std::move(e));
    }
    o["processes"] = std::move(a);
  }
  return o;
}

std::optional<EnvMap> envMapFromSlice(const std::vector<std::string>& env) {
  EnvMap m;
  for (const auto& entry : env) {
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string name = entry.substr(0, eq);
    if (base::TrimSpace(name).empty()) continue;
    m[name] = entry.substr(eq + 1);
  }
  if (m.empty()) return std::nullopt;
  return m;
}

std::optional<EnvMap> maskSensitiveEnvMap(const EnvMap& m) {
  if (m.empty()) return std::nullopt;
  EnvMap out = m;
  for (auto& [k, v] : out) {
    if (base::ToUpper(base::TrimSpace(k)).starts_with("SECRET_")) v = "<redacted>";
  }
  return out;
}

std::optional<EnvMap> maskSensitiveEnvMap(const std::optional<EnvMap>& m) {
  if (!m) return std::nullopt;
  return maskSensitiveEnvMap(*m);
}

InjectedEnvsSnapshot snapshotInjectedEnvs(const std::string& runID,
                                          const std::vector<std::string>& baseEnv,
                                          const std::vector<taskconfig::Process>& processes) {
  std::optional<EnvMap> base = envMapFromSlice(baseEnv);
  InjectedEnvsSnapshot s;
  s.RunID = runID;
  s.UpdatedAt = std::chrono::system_clock::now();
  s.Base = maskSensitiveEnvMap(base);
  for (const auto& p : processes) {
    EnvMap env = base.value_or(EnvMap{});
    for (const auto& [k, v] : p.Env) env[k] = v;
    s.Processes.push_back({p.Name, maskSensitiveEnvMap(env)});
  }
  return s;
}

std::optional<InjectedEnvsSnapshot> cloneInjectedSnapshot(
    const std::shared_ptr<const InjectedEnvsSnapshot>& s) {
  if (!s) return std::nullopt;
  return *s;
}

}  // namespace vantor::runner
