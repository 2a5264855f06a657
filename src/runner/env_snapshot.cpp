#include "runner/env_snapshot.h"

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "runner/login_env.h"
#include "runner/manager.h"
#include "runner/proc_scan.h"
#include "taskconfig/login_files.h"

namespace vantor::runner {
namespace {

constexpr std::string_view kRedacted = "<redacted>";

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
  base::PutIfSet(o, "loginNote", s.LoginNote);
  return o;
}

namespace {

// Whether a name, trimmed and in any case, starts with SECRET_.
bool IsSensitiveName(std::string_view name) {
  std::string_view n = base::TrimSpace(name);
  constexpr std::string_view kPrefix = "SECRET_";
  if (n.size() < kPrefix.size()) return false;
  for (size_t i = 0; i < kPrefix.size(); ++i) {
    char c = n[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != kPrefix[i]) return false;
  }
  return true;
}

// Sets name to value in `m`, a later entry replacing an earlier one. `hint` follows the last
// insertion, so runs of names in order (the env files' values) are inserted without a search.
void Put(EnvMap& m, EnvMap::iterator& hint, std::string_view name, std::string_view value) {
  size_t before = m.size();
  auto it = m.try_emplace(hint, std::string(name), value);
  if (m.size() == before) it->second.assign(value);
  hint = std::next(it);
}

// envMapFromSlice, with the values of sensitive names masked when `mask` is set.
EnvMap MapFromSlice(const std::vector<std::string>& env, bool mask) {
  EnvMap m;
  auto hint = m.end();
  for (const auto& entry : env) {
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string_view name = std::string_view(entry).substr(0, eq);
    if (base::TrimSpace(name).empty()) continue;
    std::string_view value = std::string_view(entry).substr(eq + 1);
    Put(m, hint, name, mask && IsSensitiveName(name) ? kRedacted : value);
  }
  return m;
}

}  // namespace

namespace {

// The bytes of a map's members in compact JSON, before escapes: for the output's reservation.
size_t MembersSize(const EnvMap& m) {
  size_t n = 2;
  for (const auto& [k, v] : m) n += k.size() + v.size() + 6;
  return n;
}

void AppendMap(std::string& out, const EnvMap& m) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ',';
    first = false;
    base::AppendJsonString(out, k);
    out += ':';
    base::AppendJsonString(out, v);
  }
  out += '}';
}

}  // namespace

std::string EncodeJson(const InjectedEnvsSnapshot& s) {
  bool has_base = s.Base && !s.Base->empty();
  size_t reserve = 128 + s.LoginNote.size() + (has_base ? MembersSize(*s.Base) : 0);
  for (const auto& p : s.Processes) {
    reserve += 32 + p.Name.size() + (p.Env ? MembersSize(*p.Env) : 0);
  }
  std::string out;
  out.reserve(reserve);
  out += "{\"runId\":";
  base::AppendJsonString(out, s.RunID);
  out += ",\"updatedAt\":";
  base::AppendJsonString(out, base::FormatRFC3339Nano(s.UpdatedAt));
  if (has_base) {
    out += ",\"base\":";
    AppendMap(out, *s.Base);
  }
  if (!s.Processes.empty()) {
    out += ",\"processes\":[";
    bool first = true;
    for (const auto& p : s.Processes) {
      if (!first) out += ',';
      first = false;
      out += "{\"name\":";
      base::AppendJsonString(out, p.Name);
      if (p.Env && !p.Env->empty()) {
        out += ",\"env\":";
        AppendMap(out, *p.Env);
      }
      out += '}';
    }
    out += ']';
  }
  if (!s.LoginNote.empty()) {
    out += ",\"loginNote\":";
    base::AppendJsonString(out, s.LoginNote);
  }
  out += '}';
  return out;
}

std::optional<EnvMap> envMapFromSlice(const std::vector<std::string>& env) {
  EnvMap m = MapFromSlice(env, /*mask=*/false);
  if (m.empty()) return std::nullopt;
  return m;
}

std::optional<EnvMap> maskSensitiveEnvMap(const EnvMap& m) {
  if (m.empty()) return std::nullopt;
  EnvMap out = m;
  for (auto& [k, v] : out) {
    if (IsSensitiveName(k)) v = kRedacted;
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
  // Masking goes name by name, so the masked base with a process's own entries masked over it
  // equals the masked whole: the base is built once, and each process copies it once.
  EnvMap masked = MapFromSlice(baseEnv, /*mask=*/true);
  InjectedEnvsSnapshot s;
  s.RunID = runID;
  s.UpdatedAt = std::chrono::system_clock::now();
  for (const auto& p : processes) {
    EnvMap env = masked;
    auto hint = env.begin();
    for (const auto& [k, v] : p.Env) {
      Put(env, hint, k, IsSensitiveName(k) ? kRedacted : std::string_view(v));
    }
    std::optional<EnvMap> e;
    if (!env.empty()) e = std::move(env);
    s.Processes.push_back({p.Name, std::move(e)});
  }
  if (!masked.empty()) s.Base = std::move(masked);
  return s;
}

std::optional<InjectedEnvsSnapshot> cloneInjectedSnapshot(
    const std::shared_ptr<const InjectedEnvsSnapshot>& s) {
  if (!s) return std::nullopt;
  return *s;
}

// ---- views of the next run and env reports, read through the manager

std::optional<InjectedEnvsSnapshot> SnapshotTaskInjectedEnvsNext(const Manager& m,
                                                                 const std::string& name) {
  auto state = m.SnapshotTask(name);
  if (!state) return std::nullopt;
  auto loaded = m.LoadNextRun(name);
  if (!loaded) return std::nullopt;
  const std::string& run_id = state->RunID;
  std::string label = run_id.empty() ? "next" : run_id + " (next)";
  // The next run's ID is not known yet; its marker is shown with "next" in its place.
  loaded->second.push_back(runMarkerEntry(name, "next"));
  auto snapshot = snapshotInjectedEnvs(label, loaded->second, loaded->first.task.Processes);
  if (HasLoginVars(loaded->first.defaults, loaded->first.task.Processes)) {
    snapshot.LoginNote = taskconfig::kLoginFilesViewNote;
  }
  return snapshot;
}

namespace {

template <class Report>
base::Result<Report> EnvReport(const Manager& m, const std::string& name,
                               base::Result<Report> (*report)(const std::string&,
                                                              const taskconfig::Defaults&)) {
  auto source = m.DefinitionSourceOf(name);
  if (!source) return base::Fail("task not found");
  // The reports read the task file against fresh env values.
  if (base::TrimSpace(source->CfgPath).empty()) return base::Fail("task config path missing");
  VANTOR_TRY(refreshEnvValues(source->Defaults));
  return report(source->CfgPath, source->Defaults);
}

}  // namespace

base::Result<taskconfig::EnvExplainReport> ExplainTaskEnv(const Manager& m,
                                                          const std::string& name) {
  return EnvReport(m, name, &taskconfig::ExplainTaskEnv);
}

base::Result<taskconfig::EnvReadinessReport> ReadinessTaskEnv(const Manager& m,
                                                              const std::string& name) {
  return EnvReport(m, name, &taskconfig::ReadinessTaskEnv);
}

}  // namespace vantor::runner
