/*
 * Builds a report of where each variable of a task's environment comes from, which env files were
 * layered, which selectors chose them, and whether any required variable has no value.
 * ExplainTaskEnv loads the task twice and prepares the defaults. It then replays the prepared env
 * files one at a time to rebuild each variable's history and collect warnings. Finally it fills
 * selectors, variables, the readiness verdict and a summary from one shared ExplainInputs.
 * ReadinessTaskEnv cuts that report down to its top-level fields, MissingRequiredEnv turns those
 * into a message, and ToJson encodes either report.
 */
#include "taskconfig/explain.h"

#include <algorithm>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "base/paths.h"
#include "base/strings.h"
#include "envfile/envfile.h"
#include "envplan/envplan.h"
#include "taskconfig/defaults.h"
#include "taskconfig/load.h"
#include "taskconfig/login_files.h"

namespace vantor::taskconfig {

using base::Fail;
using base::OJson;
using base::Result;

// Trimming and upper-casing come first, so " secret_key" counts as a secret while "MY_SECRET" does
// not.
bool IsSecretName(std::string_view name) {
  return base::ToUpper(base::TrimSpace(name)).starts_with("SECRET_");
}

namespace {

// Only ASCII letters and '_' may start a name and digits may follow, so "${1X}" yields no name.
bool IsNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

// The names after each "${" in s (a closing brace is not needed).
std::vector<std::string> ReferencedNames(std::string_view s) {
  std::vector<std::string> out;
  // The search resumes two bytes after each "${", so in "${${A}" the first match is skipped and
  // the second gives A; "x${A}y${B" gives A and B.
  for (size_t i = s.find("${"); i != std::string_view::npos; i = s.find("${", i + 2)) {
    size_t j = i + 2;
    // A "${" at the very end or followed by a non-name character, as in "${ A}", contributes
    // nothing.
    if (j >= s.size() || !IsNameStart(s[j])) continue;
    size_t k = j;
    while (k < s.size() && IsNameChar(s[k])) ++k;
    out.emplace_back(s.substr(j, k - j));
  }
  return out;
}

// The checks run in this order, so a path under the auto dir that also contains "/envsets/" is an
// include-set. The trailing "/" keeps "/p/envsx/a" from matching auto dir "/p/envs".
std::string LayerKind(const std::string& path, const std::string& auto_dir) {
  if (path.find("/envsets/") != std::string::npos) return "include-set";
  if (path.starts_with(auto_dir + "/")) return "task-auto-dir";
  if (path.find("/.vantor/envs/") != std::string::npos) return "project-env";
  return "env-file";
}

// history maps a name to every file that set it, in load order; final_source keeps only the last
// such file.
struct Replay {
  std::map<std::string, std::vector<std::string>> history;
  std::map<std::string, std::string> final_source;
  std::vector<std::string> warnings;
};

std::string CycleText(const std::vector<std::string>& keys) { return base::Join(keys, ", "); }

// Warnings for what an expansion left unfinished: reference cycles (each listed once, with the
// file it lies in when `where` is given) and values cut at the expansion ceiling.
void WarnIssues(const envfile::ExpandIssues& issues, const std::string& where,
                std::set<std::vector<std::string>>& seen, std::vector<std::string>& warnings) {
  // With an empty `where` the text reads "env reference cycle: A, B" with no file.
  std::string in = where.empty() ? "" : " in " + where;
  for (const auto& cycle : issues.cycles) {
    // `seen` is shared by every call in one replay, so a cycle already reported for a file is not
    // reported again by the final merged expansion; only identical key sequences count as
    // duplicates.
    if (!seen.insert(cycle).second) continue;
    warnings.push_back("env reference cycle" + in + ": " + CycleText(cycle) + " (left as written)");
  }
  for (const auto& key : issues.capped) {
    warnings.push_back("env " + key + in + " cut at " + std::to_string(envfile::kExpandValueCap) +
                       " bytes while expanding");
  }
}

// Loads the files again one by one, as the layers were merged, for each variable's history and
// for warnings: files that cannot be read, cycles within a file or across the merged files,
// values past the expansion ceiling or the per-variable budget.
Replay ReplayEnvFiles(const std::vector<std::string>& paths, const EnvSet& builtins,
                      const EnvSet& final_values) {
  Replay r;
  EnvSet merged;
  std::set<std::vector<std::string>> seen;
  for (const auto& p : paths) {
    // Blank paths are skipped silently, with no warning.
    if (base::TrimSpace(p).empty()) continue;
    auto set = envfile::LoadRaw(p);
    if (!set) {
      r.warnings.push_back("failed to replay env file: " + p);
      continue;
    }
    envfile::ExpandIssues issues;
    // Each file's values are expanded against what earlier files merged, so a file can refer to
    // values set by the layers before it.
    envfile::ExpandFileValuesInPlace(*set, &merged, &issues);
    WarnIssues(issues, p, seen, r.warnings);
    // A later file replaces a name's merged value and becomes its final source, while history
    // keeps every file in order.
    for (auto& [name, value] : *set) {
      r.history[name].push_back(p);
      r.final_source[name] = p;
      merged[name] = std::move(value);
    }
  }
  // The full merge is expanded once more with builtins to find cycles that span files; the
  // expanded values are discarded and only the issues kept.
  envfile::ExpandIssues issues;
  (void)envplan::ExpandValues(merged, &builtins, &issues);
  WarnIssues(issues, "", seen, r.warnings);
  for (const auto& [name, value] : final_values) {
    // n is the length of NAME=VALUE; the check requires n + 1 to fit, so a 3-byte name with a
    // 10-byte value gives n = 14 and passes only when kMaxValueBytes is at least 15. These are the
    // prepared values, not the replayed ones.
    size_t n = name.size() + 1 + value.size();
    if (n + 1 <= envfile::kMaxValueBytes) continue;
    r.warnings.push_back("env " + name + " is " + std::to_string(n) + " bytes, over the limit of " +
                         std::to_string(envfile::kMaxValueBytes) + ": the task cannot start");
  }
  return r;
}

// Returns a pointer into the set, or nullptr when the key is absent; it stays valid only while the
// set is unchanged.
const std::string* Find(const EnvSet& s, const std::string& key) {
  auto it = s.find(key);
  return it == s.end() ? nullptr : &it->second;
}

}  // namespace

namespace {

// What one explanation reads: the definition, the defaults prepared for it, the replayed files.
struct ExplainInputs {
  // Every member is a reference, so an ExplainInputs must not outlive the objects ExplainTaskEnv
  // builds it from.
  const Defaults& defaults;
  const Defaults& prepared;
  const EnvSet& builtins;
  const Replay& replay;
};

// The names the plan requires, and those of them nothing provides (sorted, once each).
std::set<std::string> RequiredNames(const TaskEnvPlan& plan, const EnvLookupMaps& lookup,
                                    std::vector<std::string>& missing) {
  std::set<std::string> required;
  for (const auto& raw_name : plan.Required) {
    // Names are trimmed and blanks dropped; a name listed twice collapses in the set, and the sort
    // and unique below list it once in `missing`.
    std::string name(base::TrimSpace(raw_name));
    if (name.empty()) continue;
    required.insert(name);
    if (!lookup.Lookup(name)) missing.push_back(name);
  }
  std::sort(missing.begin(), missing.end());
  missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
  return required;
}

// Selector values come from what the task sees in its files, not from the process environment:
// a selector fed only by the environment shows as empty.
std::string SelectorValue(const ExplainInputs& in, const std::string& name) {
  // Same priority as a variable's value: overrides, then prepared env files, then builtins.
  if (auto v = Find(in.defaults.EnvOverrides, name)) return *v;
  if (auto v = Find(in.prepared.EnvFiles, name)) return *v;
  if (auto v = Find(in.builtins, name)) return *v;
  return "";
}

// The selectors of ordered env file names, then those the plan's paths refer to, by name.
std::vector<EnvExplainSelector> ExplainSelectors(const ExplainInputs& in, const TaskEnvPlan& plan) {
  std::vector<EnvExplainSelector> out;
  std::set<std::string> seen;
  // Only base names that parse as ordered env file names give a selector; the first path carrying
  // a key becomes its source.
  for (const auto& p : in.prepared.EnvFilePaths) {
    auto parsed = envplan::ParseOrderedEnvFileName(base::path::Base(p));
    if (!parsed) continue;
    std::string key(base::TrimSpace(parsed->SelectorKey));
    if (key.empty() || !seen.insert(key).second) continue;
    out.push_back({key, SelectorValue(in, key), p, "ordered-env-selector"});
  }
  // Names referenced through "${" in auto dirs and include sets follow; their source is the last
  // replayed file that set them, or empty when no file did.
  for (const auto* entries : {&plan.AutoDirs, &plan.IncludeSets}) {
    for (const auto& entry : *entries) {
      for (auto& name : ReferencedNames(entry)) {
        if (!seen.insert(name).second) continue;
        auto src = in.replay.final_source.find(name);
        out.push_back({name, SelectorValue(in, name),
                       src == in.replay.final_source.end() ? "" : src->second, "path-selector"});
      }
    }
  }
  // Names are unique because of `seen`, so sorting by name alone gives one fixed order.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return out;
}

// One variable: its final value and source, the layers that set it, and how it is shown.
EnvExplainVariable ExplainVariable(const ExplainInputs& in, const std::string& name,
                                   bool required) {
  EnvExplainVariable var;
  var.Name = name;
  std::string value;
  // A name found in none of the three keeps an empty value and source, as for a required variable
  // nothing provides.
  if (auto v = Find(in.defaults.EnvOverrides, name)) {
    value = *v;
    var.FinalSource = "override";
  } else if (auto v = Find(in.prepared.EnvFiles, name)) {
    value = *v;
    auto src = in.replay.final_source.find(name);
    if (src != in.replay.final_source.end()) var.FinalSource = src->second;
  } else if (auto v = Find(in.defaults.Builtins, name)) {
    value = *v;
    var.FinalSource = "builtin";
  }
  // History lists files, then "builtin" only when the builtin is the final value, then "override".
  // Set in two files, or in one file and overridden, gives two entries and Overridden; a lone
  // builtin gives one.
  if (auto h = in.replay.history.find(name); h != in.replay.history.end()) var.History = h->second;
  if (var.FinalSource == "builtin") var.History.push_back("builtin");
  if (in.defaults.EnvOverrides.contains(name)) var.History.push_back("override");
  var.Overridden = var.History.size() > 1;
  // Builtins are not the login files' business; env file and override values are.
  if (!var.FinalSource.empty() && var.FinalSource != "builtin" && SetAfterLoginFiles(name)) {
    var.Note = kLoginFilesVariableNote;
  }
  var.Secret = IsSecretName(name);
  var.Required = required;
  // A secret keeps Value empty, so its value reaches neither field nor the JSON.
  if (var.Secret) {
    var.DisplayValue = "<redacted>";
  } else {
    var.Value = value;
    var.DisplayValue = value;
  }
  return var;
}

// Every variable the task may see: required ones, those of its files, builtins and overrides.
std::vector<EnvExplainVariable> ExplainVariables(const ExplainInputs& in,
                                                 const std::set<std::string>& required) {
  // The set gives each name once, in name order, and the variables follow that order.
  std::set<std::string> names(required);
  for (const auto& [k, v] : in.prepared.EnvFiles) names.insert(k);
  for (const auto& [k, v] : in.defaults.Builtins) names.insert(k);
  for (const auto& [k, v] : in.defaults.EnvOverrides) names.insert(k);
  std::vector<EnvExplainVariable> out;
  for (const auto& name : names) out.push_back(ExplainVariable(in, name, required.contains(name)));
  return out;
}

// Missing names split into secrets and others, the reasons, readiness and status.
void JudgeReadiness(EnvExplainReport& r, std::vector<std::string> missing) {
  r.Missing = std::move(missing);
  for (const auto& name : r.Missing) {
    (IsSecretName(name) ? r.MissingSecrets : r.MissingRequired).push_back(name);
  }
  if (!r.MissingSecrets.empty()) r.Reasons.push_back("missing_secret");
  if (!r.MissingRequired.empty()) r.Reasons.push_back("missing_required");
  if (!r.Warnings.empty()) r.Reasons.push_back("env_load_warning");
  r.Ready = r.Missing.empty();
  if (!r.MissingSecrets.empty()) {
    r.Status = "missing_secret";
  } else if (!r.MissingRequired.empty()) {
    r.Status = "missing_required";
  } else if (!r.Warnings.empty()) {
    r.Status = "warning";
  } else {
    r.Status = "ready";
  }
}

// Must run after JudgeReadiness and after Layers, Selectors and Variables are filled, since the
// summary copies them.
void FillContextAndSummary(EnvExplainReport& r, const TaskEnvPlan& plan, size_t processes) {
  r.Context.AutoDirs = plan.AutoDirs;
  r.Context.IncludeSets = plan.IncludeSets;
  r.Context.Required = plan.Required;
  std::set<std::string> resolved;
  for (const auto& layer : r.Layers) {
    // An include-set path that appears in several layers is listed once, at its first place.
    if (layer.Kind == "include-set" && resolved.insert(layer.Path).second) {
      r.Context.ResolvedIncludeSets.push_back(layer.Path);
    }
  }
  r.Summary.TaskName = r.TaskName;
  r.Summary.Description = r.Description;
  r.Summary.Ready = r.Ready;
  r.Summary.Status = r.Status;
  r.Summary.Reasons = r.Reasons;
  r.Summary.ProcessCount = static_cast<int>(processes);
  r.Summary.SelectorCount = static_cast<int>(r.Selectors.size());
  r.Summary.LayerCount = static_cast<int>(r.Layers.size());
  r.Summary.VariableCount = static_cast<int>(r.Variables.size());
  r.Summary.MissingCount = static_cast<int>(r.Missing.size());
}

}  // namespace

Result<EnvExplainReport> ExplainTaskEnv(const std::string& path, const Defaults& defaults) {
  // The first load uses the unprepared project env files; its env plan is the one explained, as
  // written. A failure here ends the report before preparation.
  EnvSet builtins = builtinsForTask(defaults, path);
  EnvLookupMaps initial_lookup(&defaults.EnvOverrides, &builtins, &defaults.EnvFiles);
  auto initial = loadTask(path, &initial_lookup);
  if (!initial) return Fail(initial.error());
  auto prepared = PrepareDefaultsForTask(path, defaults);
  if (!prepared) return Fail(prepared.error());
  EnvLookupMaps lookup(&defaults.EnvOverrides, &builtins, &prepared->EnvFiles);
  // The second load sees the prepared env files and supplies the name, description, source path
  // and process count.
  auto loaded = loadTask(path, &lookup);
  if (!loaded) return Fail(loaded.error());

  const TaskEnvPlan& plan = initial->Env;
  std::vector<std::string> missing;
  std::set<std::string> required = RequiredNames(plan, lookup, missing);
  Replay replay = ReplayEnvFiles(prepared->EnvFilePaths, builtins, prepared->EnvFiles);
  ExplainInputs in{defaults, *prepared, builtins, replay};

  EnvExplainReport r;
  r.TaskName = loaded->Name;
  r.Description = loaded->Description;
  r.ConfigPath = loaded->SourcePath;
  r.Warnings = replay.warnings;
  // The auto dir is "<task dir>/envs"; layer paths are cleaned before LayerKind compares them, and
  // every layer is marked loaded.
  std::string auto_dir = base::path::Join(base::path::Dir(path), "envs");
  for (const auto& p : prepared->EnvFilePaths) {
    std::string clean = base::path::Clean(p);
    r.Layers.push_back({LayerKind(clean, auto_dir), clean, true});
  }
  r.Selectors = ExplainSelectors(in, plan);
  r.Variables = ExplainVariables(in, required);
  // Warnings must be in the report before this call, since they decide the "warning" status.
  JudgeReadiness(r, std::move(missing));
  FillContextAndSummary(r, plan, loaded->Processes.size());
  return r;
}

Result<EnvReadinessReport> ReadinessTaskEnv(const std::string& path, const Defaults& defaults) {
  // The full explanation is built, then its top-level fields are moved out of the local result.
  auto explain = ExplainTaskEnv(path, defaults);
  if (!explain) return Fail(explain.error());
  EnvReadinessReport r;
  r.TaskName = std::move(explain->TaskName);
  r.Description = std::move(explain->Description);
  r.ConfigPath = std::move(explain->ConfigPath);
  r.Ready = explain->Ready;
  r.Status = std::move(explain->Status);
  r.Reasons = std::move(explain->Reasons);
  r.Missing = std::move(explain->Missing);
  r.MissingRequired = std::move(explain->MissingRequired);
  r.MissingSecrets = std::move(explain->MissingSecrets);
  r.Warnings = std::move(explain->Warnings);
  return r;
}

std::optional<std::string> MissingRequiredEnv(const EnvReadinessReport& r) {
  // Only MissingRequired counts, so a task missing nothing but SECRET_ names gives nullopt.
  if (r.MissingRequired.empty()) return std::nullopt;
  return "missing required env: " + base::Join(r.MissingRequired, ", ");
}

namespace {

// The fields both reports share, in their order; `own_fields` adds the explain report's fields
// between the verdict and the missing lists.
template <class Report>
OJson EncodeReport(const Report& r, const std::function<void(OJson&)>& own_fields) {
  OJson j = OJson::object();
  j["taskName"] = r.TaskName;
  base::PutIfSet(j, "description", r.Description);
  base::PutIfSet(j, "configPath", r.ConfigPath);
  j["ready"] = r.Ready;
  j["status"] = r.Status;
  base::PutIfSet(j, "reasons", r.Reasons);
  // The readiness report passes nullptr and gets only the shared fields.
  if (own_fields) own_fields(j);
  base::PutIfSet(j, "missing", r.Missing);
  base::PutIfSet(j, "missingRequired", r.MissingRequired);
  base::PutIfSet(j, "missingSecrets", r.MissingSecrets);
  base::PutIfSet(j, "warnings", r.Warnings);
  return j;
}

OJson SummaryJson(const EnvExplainSummary& s) {
  OJson o = OJson::object();
  o["taskName"] = s.TaskName;
  base::PutIfSet(o, "description", s.Description);
  o["ready"] = s.Ready;
  o["status"] = s.Status;
  base::PutIfSet(o, "reasons", s.Reasons);
  // The counts are written even when zero.
  o["processCount"] = s.ProcessCount;
  o["selectorCount"] = s.SelectorCount;
  o["layerCount"] = s.LayerCount;
  o["variableCount"] = s.VariableCount;
  o["missingCount"] = s.MissingCount;
  return o;
}

OJson ContextJson(const EnvExplainContext& c) {
  OJson o = OJson::object();
  base::PutIfSet(o, "autoDirs", c.AutoDirs);
  base::PutIfSet(o, "includeSets", c.IncludeSets);
  base::PutIfSet(o, "resolvedIncludeSets", c.ResolvedIncludeSets);
  base::PutIfSet(o, "required", c.Required);
  return o;
}

OJson SelectorJson(const EnvExplainSelector& sel) {
  OJson o = OJson::object();
  o["name"] = sel.Name;
  base::PutIfSet(o, "value", sel.Value);
  base::PutIfSet(o, "source", sel.Source);
  base::PutIfSet(o, "kind", sel.Kind);
  return o;
}

OJson LayerJson(const EnvExplainLayer& layer) {
  OJson o = OJson::object();
  o["kind"] = layer.Kind;
  base::PutIfSet(o, "path", layer.Path);
  o["loaded"] = layer.Loaded;
  return o;
}

OJson VariableJson(const EnvExplainVariable& v) {
  OJson o = OJson::object();
  o["name"] = v.Name;
  base::PutIfSet(o, "value", v.Value);
  base::PutIfSet(o, "displayValue", v.DisplayValue);
  // secret, required and overridden are always written; value and displayValue go through
  // PutIfSet.
  o["secret"] = v.Secret;
  o["required"] = v.Required;
  base::PutIfSet(o, "finalSource", v.FinalSource);
  base::PutIfSet(o, "history", v.History);
  o["overridden"] = v.Overridden;
  base::PutIfSet(o, "note", v.Note);
  return o;
}

// key: [encode(item)...], left out when items is empty.
template <class T>
void PutList(OJson& j, const char* key, const std::vector<T>& items, OJson (*encode)(const T&)) {
  // An empty list leaves the key out entirely instead of writing an empty array.
  if (items.empty()) return;
  OJson list = OJson::array();
  for (const auto& item : items) list.push_back(encode(item));
  j[key] = std::move(list);
}

}  // namespace

OJson ToJson(const EnvExplainReport& r) {
  return EncodeReport(r, [&r](OJson& j) {
    // Summary and context are always written as objects, even when their fields are empty.
    j["summary"] = SummaryJson(r.Summary);
    j["context"] = ContextJson(r.Context);
    PutList(j, "selectors", r.Selectors, &SelectorJson);
    PutList(j, "layers", r.Layers, &LayerJson);
    PutList(j, "variables", r.Variables, &VariableJson);
  });
}

// The short report has no summary, context, selectors, layers or variables.
OJson ToJson(const EnvReadinessReport& r) { return EncodeReport(r, nullptr); }

}  // namespace vantor::taskconfig
