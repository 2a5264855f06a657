/*
 * Loads .vantor/project.yaml under an absolute project root: the file is read with a size cap,
 * parsed, decoded key by key into a Project, then defaults are filled in. RootDir is always
 * overwritten with the resolved root, so a rootDir key in the file is read but never kept.
 * ResolveEnvFiles is a separate later step that turns EnvFiles into paths against that RootDir.
 */
#include "projectconfig/projectconfig.h"

#include "base/fs.h"
#include "base/paths.h"
#include "base/yaml.h"

namespace vantor::projectconfig {
namespace {

using base::Fail;
using base::Result;
namespace path = base::path;
namespace yaml = base::yaml;

Result<Project> decode(const YAML::Node& doc) {
  Project p;
  VANTOR_TRY(yaml::CheckMapping(doc));
  VANTOR_TRY(yaml::GetString(doc, "name", p.Name));
  VANTOR_TRY(yaml::GetString(doc, "rootDir", p.RootDir));
  VANTOR_TRY(yaml::GetString(doc, "tasksDir", p.TasksDir));
  VANTOR_TRY(yaml::GetString(doc, "logsDir", p.LogsDir));
  VANTOR_TRY(yaml::GetString(doc, "cacheDir", p.CacheDir));
  VANTOR_TRY(yaml::GetStrings(doc, "envFiles", p.EnvFiles));
  VANTOR_TRY(yaml::GetOptBool(doc, "enabled", p.Enabled));
  return p;
}

}  // namespace

Result<Project> LoadProjectFile(std::string_view projectRoot) {
  if (projectRoot.empty()) return Fail("projectRoot missing");
  auto root = path::Abs(projectRoot);
  if (!root) return Fail(root.error());
  auto text =
      base::fs::ReadFile(path::Join({*root, ".vantor", "project.yaml"}), yaml::kMaxFileBytes);
  if (!text) return Fail(text.error());
  auto doc = yaml::Parse(*text);
  if (!doc) return Fail(doc.error());
  auto p = decode(*doc);
  if (!p) return Fail(p.error());

  // An absent or empty name falls back to the root's last path component, and either kind of name
  // then goes through CheckPlainName, so "name: ../x" fails.
  if (p->Name.empty()) p->Name = path::Base(*root);
  VANTOR_TRY(path::CheckPlainName("name", p->Name));
  p->RootDir = *root;
  if (p->TasksDir.empty()) p->TasksDir = path::Join(".vantor", "tasks");
  if (p->LogsDir.empty()) p->LogsDir = path::Join(".vantor", "logs");
  if (p->CacheDir.empty()) p->CacheDir = path::Join(".vantor", "cache");
  return p;
}

void ResolveEnvFiles(Project* p) {
  if (p == nullptr || p->RootDir.empty()) return;
  std::vector<std::string> out;
  out.reserve(p->EnvFiles.size());
  for (const std::string& f : p->EnvFiles) {
    if (f.empty()) continue;
    // Absolute entries are only cleaned; relative ones are joined to RootDir, so "x/../c.env"
    // under "/p" gives "/p/c.env".
    out.push_back(path::IsAbs(f) ? path::Clean(f) : path::Join(p->RootDir, f));
  }
  p->EnvFiles = std::move(out);
}

}  // namespace vantor::projectconfig
