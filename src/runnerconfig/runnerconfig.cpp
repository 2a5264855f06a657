/*
 * Parses the runner YAML file into a Config and normalises it. Load refuses files over the size
 * limit, then parses the text, and decode pulls out each section, with decodeRetention and
 * decodeRefs handling retention and the repos/projects lists. normalise then makes each root
 * absolute, relative to the file's directory, and fills in missing names. Trusted dirs are
 * resolved the same way, and a config with neither repos nor projects is rejected.
 */
#include "runnerconfig/runnerconfig.h"

#include <charconv>

#include "base/fs.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/yaml.h"

namespace vantor::runnerconfig {
namespace {

using base::Error;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;
namespace path = base::path;
namespace yaml = base::yaml;

// RepoRef and ProjectRef share their fields and rules.
template <class Ref>
Result<std::vector<Ref>> decodeRefs(const YAML::Node& doc, std::string_view key) {
  std::vector<YAML::Node> items;
  VANTOR_TRY(yaml::GetMappings(doc, key, items));
  // A null list entry still yields a default Ref with empty fields, so the test's bare "-" entry
  // reaches normalise and fails there as a missing rootDir.
  std::vector<Ref> refs(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    VANTOR_TRY(yaml::GetString(items[i], "name", refs[i].Name));
    VANTOR_TRY(yaml::GetString(items[i], "rootDir", refs[i].RootDir));
    VANTOR_TRY(yaml::GetOptBool(items[i], "enabled", refs[i].Enabled));
  }
  return refs;
}

Result<uint64_t> ParseCount(std::string_view text) {
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first non-digit, so requiring p to reach the end rejects "5x"; a
  // leading '-' is an error for an unsigned target, which is why "-1" fails.
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) {
    return Fail("expected a whole number, got " + base::Quote(text));
  }
  return n;
}

Status decodeRetention(const YAML::Node& doc, Retention& out) {
  YAML::Node r;
  VANTOR_TRY(yaml::GetMapping(doc, "retention", r));
  std::string runs, size;
  VANTOR_TRY(yaml::GetString(r, "keepRuns", runs));
  VANTOR_TRY(yaml::GetString(r, "keepSize", size));
  // An empty or absent value leaves the optional unset so the runner's default applies; both keys
  // are read as strings, so the test's unquoted 5 and quoted '2000' both arrive as text.
  if (!runs.empty()) {
    auto n = ParseCount(runs);
    // Wrapping prefixes the key path, giving messages such as "retention.keepRuns: expected a
    // whole number, got \"-1\"".
    if (!n) return Fail(Error::Wrap(n.error(), "retention.keepRuns"));
    out.KeepRuns = *n;
  }
  if (!size.empty()) {
    auto n = ParseSize(size);
    if (!n) return Fail(Error::Wrap(n.error(), "retention.keepSize"));
    out.KeepBytes = *n;
  }
  return Ok();
}

Result<Config> decode(const YAML::Node& doc) {
  Config cfg;
  VANTOR_TRY(yaml::CheckMapping(doc));
  YAML::Node runner, web;
  VANTOR_TRY(yaml::GetMapping(doc, "runner", runner));
  VANTOR_TRY(yaml::GetString(runner, "name", cfg.Runner.Name));
  VANTOR_TRY(yaml::GetMapping(doc, "web", web));
  VANTOR_TRY(yaml::GetString(web, "listen", cfg.Web.Listen));
  VANTOR_TRY(decodeRetention(doc, cfg.Retention));
  VANTOR_TRY(yaml::GetStrings(doc, "trustedDirs", cfg.TrustedDirs));
  // Repos are decoded before projects, so a malformed repos list is the error reported even when
  // projects is also bad.
  auto repos = decodeRefs<RepoRef>(doc, "repos");
  if (!repos) return Fail(repos.error());
  cfg.Repos = std::move(*repos);
  auto projects = decodeRefs<ProjectRef>(doc, "projects");
  if (!projects) return Fail(projects.error());
  cfg.Projects = std::move(*projects);
  return cfg;
}

template <class Ref>
Status normalise(std::vector<Ref>& refs, const std::string& base_dir, std::string_view list) {
  for (Ref& ref : refs) {
    // Checked for every entry, disabled or not.
    if (ref.RootDir.empty()) return Fail(std::string(list) + "[].rootDir missing");
    std::string root =
        path::IsAbs(ref.RootDir) ? path::Clean(ref.RootDir) : path::Join(base_dir, ref.RootDir);
    // A root naming a project's .vantor directory means the project itself.
    if (path::Base(root) == ".vantor") root = path::Dir(root);
    ref.RootDir = root;
    // The name comes from the root after the .vantor step, so "/p/.vantor" gives root "/p" and
    // name "p".
    if (ref.Name.empty()) ref.Name = path::Base(root);
  }
  return Ok();
}

}  // namespace

Result<uint64_t> ParseSize(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  size_t digits = 0;
  while (digits < t.size() && t[digits] >= '0' && t[digits] <= '9') ++digits;
  // The unit is whatever follows the digits, trimmed, so "10 kB" gives digits "10" and unit "kB",
  // scaling to 10000.
  std::string_view unit = base::TrimSpace(t.substr(digits));
  static const std::pair<std::string_view, uint64_t> kUnits[] = {
      {"", 1},         {"B", 1},         {"kB", 1000},       {"KB", 1000},     {"KiB", 1 << 10},
      {"MB", 1000000}, {"MiB", 1 << 20}, {"GB", 1000000000}, {"GiB", 1 << 30}, {"TiB", 1ull << 40}};
  auto bad = [&] { return Fail("expected a size such as 500MiB, got " + base::Quote(text)); };
  if (digits == 0) return bad();
  auto n = ParseCount(t.substr(0, digits));
  if (!n) return bad();
  for (const auto& [name, scale] : kUnits) {
    if (unit != name) continue;
    // Dividing first avoids overflowing the multiply: any count above UINT64_MAX / scale is
    // refused.
    if (*n > UINT64_MAX / scale) return bad();
    return *n * scale;
  }
  return bad();
}

Result<Config> Load(std::string_view config_path) {
  if (config_path.empty()) return Fail("runner config path missing");
  auto abs = path::Abs(config_path);
  if (!abs) return Fail(abs.error());
  auto text = base::fs::ReadFile(*abs, yaml::kMaxFileBytes);
  if (!text) return Fail(text.error());
  auto doc = yaml::Parse(*text);
  if (!doc) return Fail(doc.error());
  auto cfg = decode(*doc);
  if (!cfg) return Fail(cfg.error());

  const std::string base_dir = path::Dir(*abs);
  VANTOR_TRY(normalise(cfg->Repos, base_dir, "repos"));
  VANTOR_TRY(normalise(cfg->Projects, base_dir, "projects"));
  // Empty entries are dropped before resolving, so '' never turns into the config file's own
  // directory.
  std::erase_if(cfg->TrustedDirs, [](const std::string& d) { return d.empty(); });
  for (auto& d : cfg->TrustedDirs) d = path::IsAbs(d) ? path::Clean(d) : path::Join(base_dir, d);
  // Checked after normalising, so a missing rootDir is reported ahead of an empty config.
  if (cfg->Repos.empty() && cfg->Projects.empty()) return Fail("no repos/projects configured");
  return cfg;
}

}  // namespace vantor::runnerconfig
