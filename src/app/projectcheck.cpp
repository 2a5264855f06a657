/*
 * Checks project roots against the env file conventions and prints a report. runProjectChecks
 * gathers roots from a runner config, explicit directories and a scanned projects root through
 * collectProjectRootsForCheck, then runs checkProjectEnvConventions on each root. That check
 * covers legacy env files, the entries of .vantor/envs, the env files listed in the project file,
 * value sizes and reference cycles in env files, and the required env of each discovered task,
 * then sorts the findings. Each root yields one ProjectCheckReport, written as text lines or as
 * one JSON document.
 */
#include "app/projectcheck.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"
#include "envcalc/envcalc.h"
#include "envfile/envfile.h"
#include "gitrepo/gitrepo.h"
#include "projectconfig/projectconfig.h"
#include "runnerconfig/runnerconfig.h"
#include "scanning/scan.h"
#include "taskconfig/explain.h"

namespace vantor::app {
namespace {

bool EndsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

class RootSet {
 public:
  // Blank text is skipped. A relative path is made absolute when Abs succeeds and kept relative
  // otherwise, then cleaned, so two spellings of one directory collapse into one root. The first
  // occurrence keeps its place in roots_.
  void Add(const std::string& text) {
    std::string t(base::TrimSpace(text));
    if (t.empty()) return;
    if (!base::path::IsAbs(t)) {
      if (auto abs = base::path::Abs(t); abs) t = *abs;
    }
    t = base::path::Clean(t);
    if (seen_.insert(t).second) roots_.push_back(t);
  }
  std::vector<std::string> Sorted() {
    std::sort(roots_.begin(), roots_.end());
    return roots_;
  }

 private:
  std::set<std::string> seen_;
  std::vector<std::string> roots_;
};

base::OJson IssueJson(const ProjectCheckIssue& i) {
  base::OJson j = base::OJson::object();
  j["level"] = i.Level;
  j["path"] = i.Path;
  j["message"] = i.Message;
  base::PutIfSet(j, "fix", i.Fix);
  return j;
}

}  // namespace

std::string suggestedFixForPath(const std::string& project_root, const std::string& path) {
  // The checks run from most to least specific, and the first match wins. "secrets.env" gets its
  // own text, while "secrets.prod.env" is caught by the "secrets" prefix rule before any ".env"
  // rule.
  const std::string b = base::path::Base(path);
  if (b == ".env") {
    return "rename to .vantor/envs/000-defaults.env if it holds shared defaults, or move "
           "repo-external secrets into project.yaml.envFiles";
  }
  if (b == ".env.local") {
    return "rename to .vantor/envs/010-local.env for local overrides, or 080-secret-local.env if "
           "it mostly contains secrets";
  }
  if (b == "shared.env") {
    return "rename to .vantor/envs/000-defaults.env and remove the old shared.env naming";
  }
  if (b == "secrets.env") {
    return "rename to .vantor/envs/080-secret-local.env and rename sensitive keys to use SECRET_ "
           "prefixes";
  }
  if (b.rfind("secrets", 0) == 0) {
    return "prefer a numbered file such as .vantor/envs/080-secret-local.env and keep template "
           "files outside .vantor/envs/";
  }
  if (EndsWith(b, ".env") && b.find('@') != std::string::npos) {
    return "use a numbered selector file like 020-name@SELECTOR=value.env";
  }
  if (!EndsWith(b, ".env")) {
    return "align the file with the numbered .vantor env conventions or move it out of the "
           "auto-loaded env directory";
  }
  // Only a name ending in ".env" without '@' reaches here. The path is shown relative to the
  // project root when Rel succeeds and as given otherwise.
  auto rel = base::path::Rel(project_root, path);
  return "rename " + (rel ? *rel : path) +
         " to a numbered env layer such as 000-defaults.env, 010-local.env, or "
         "020-name@SELECTOR=value.env";
}

base::Result<std::vector<std::string>> collectProjectRootsForCheck(
    const std::string& runner_config, const std::vector<std::string>& project_dirs,
    const std::string& projects_root) {
  RootSet roots;
  if (!runner_config.empty()) {
    auto cfg = runnerconfig::Load(runner_config);
    if (!cfg) return base::Fail(cfg.error());
    // When the runner config lists repos, only the worktrees of enabled repos are used and its
    // project list is ignored. A failed worktree listing aborts the whole collection.
    if (!cfg->Repos.empty()) {
      for (const auto& repo : cfg->Repos) {
        if (!repo.IsEnabled()) continue;
        auto worktrees = gitrepo::ListWorktrees(base::Context::Background(), repo.RootDir);
        if (!worktrees) return base::Fail(worktrees.error());
        for (const auto& wt : *worktrees) roots.Add(wt.RootDir);
      }
    } else {
      for (const auto& p : cfg->Projects) {
        if (p.IsEnabled()) roots.Add(p.RootDir);
      }
    }
  }
  // Every source feeds the same RootSet, so a root named by both the config and a directory
  // argument is checked once.
  for (const auto& d : project_dirs) roots.Add(d);
  if (!projects_root.empty()) {
    auto found = scanning::discoverProjectRoots(projects_root);
    if (!found) return base::Fail(found.error());
    for (const auto& r : *found) roots.Add(r);
  }
  return roots.Sorted();
}

namespace {

// Findings in the values of one env file: reference cycles, and values that expand past what a
// process can be given. A file that cannot be read gives none here.
void checkEnvFileValues(const std::string& path, std::vector<ProjectCheckIssue>& issues) {
  auto set = envfile::LoadRaw(path);
  if (!set) return;
  envfile::ExpandIssues found;
  // Values are expanded in place, so the size check below measures them after their references are
  // resolved.
  envfile::ExpandFileValuesInPlace(*set, nullptr, &found);
  for (const auto& cycle : found.cycles) {
    issues.push_back({"warn", path,
                      "env reference cycle between " + base::Join(cycle, ", ") +
                          "; their references stay as written",
                      "define one of these keys without referring to the others"});
  }
  for (const auto& [name, value] : *set) {
    // The size counts name, '=' and value, and the comparison adds one more byte. For example,
    // name "A" with a 10-byte value gives n = 12, compared as 13.
    size_t n = name.size() + 1 + value.size();
    if (n + 1 <= envfile::kMaxValueBytes) continue;
    issues.push_back({"warn", path,
                      "env " + name + " expands to " + std::to_string(n) +
                          " bytes, over the limit of " + std::to_string(envfile::kMaxValueBytes) +
                          "; a task cannot start with it",
                      "keep each value under 128 KiB after expansion"});
  }
}

// The tasks of the project that a start would refuse for required env values without a value
// (the rule of the daemon's start guard and of the UI's question before a start). Task files
// that do not load are left to the daemon, which lists them as problems.
void checkTaskRequiredEnv(const std::string& root, std::vector<ProjectCheckIssue>& issues) {
  scanning::DiscoveredWorkspace found = scanning::discoverWorkspace("", "", root, "");
  for (scanning::DesiredTask& task : found.Tasks) {
    // The scan keeps no env values in a task's defaults; the report wants them fresh.
    taskconfig::Defaults& d = task.Defaults;
    // The env is loaded again from the task's root, env file list and builtins. Its paths and
    // values then fill the defaults before the readiness check. Tasks whose env or readiness
    // report fails are skipped without an issue.
    auto env = envcalc::LoadProjectEnv(d.RootDir, d.ProjectEnvFiles, &d.Builtins);
    if (!env) continue;
    d.EnvFilePaths = std::move(env->Paths);
    d.EnvFiles = std::move(env->Values);
    auto report = taskconfig::ReadinessTaskEnv(task.Task.SourcePath, d);
    if (!report) continue;
    if (auto missing = taskconfig::MissingRequiredEnv(*report)) {
      issues.push_back(
          {"warn", task.Task.SourcePath,
           "task " + task.Task.Name + ": " + *missing + "; a start is refused unless forced",
           "give each a value in an env layer such as .vantor/envs/010-local.env"});
    }
  }
}

}  // namespace

base::Result<std::vector<ProjectCheckIssue>> checkProjectEnvConventions(const std::string& root) {
  // A project file that does not load ends the check with an error. runProjectChecks turns that
  // error into a single error issue for the root.
  auto loaded = projectconfig::LoadProjectFile(root);
  if (!loaded) return base::Fail(loaded.error());
  projectconfig::Project project = std::move(*loaded);
  projectconfig::ResolveEnvFiles(&project);

  const std::string project_dir = base::path::Join(project.RootDir, ".vantor");
  const std::string env_dir = base::path::Join(project_dir, "envs");
  std::vector<ProjectCheckIssue> issues;

  // Legacy files sit directly under .vantor, not under envs. Each one is an error whenever Stat
  // finds it.
  for (const char* legacy : {".env", ".env.local"}) {
    std::string p = base::path::Join(project_dir, legacy);
    if (base::fs::Stat(p)) {
      issues.push_back({"error", p,
                        "legacy env entry is no longer supported; move it into numbered files "
                        "under .vantor/envs/",
                        suggestedFixForPath(project.RootDir, p)});
    }
  }

  bool dir_read = false;
  size_t entry_count = 0;
  auto entries = base::fs::ReadDir(env_dir);
  // A missing envs directory is only a warning. Any other read failure ends the check for this
  // root.
  if (!entries) {
    if (!entries.error().IsNotExist()) return base::Fail(entries.error());
    issues.push_back({"warn", env_dir,
                      "envs directory is missing; create .vantor/envs/ when this project needs "
                      "managed env layers",
                      "create .vantor/envs/ and add 000-defaults.env before introducing managed "
                      "project env layers"});
  } else {
    dir_read = true;
    entry_count = entries->size();
    for (const auto& e : *entries) {
      std::string p = base::path::Join(env_dir, e.name);
      bool is_dir = e.is_dir;
      // A symlink is classified by its target, so a link to a directory is reported as a
      // subdirectory.
      if (e.is_symlink) is_dir = base::fs::IsDir(p);
      if (is_dir) {
        issues.push_back({"warn", p, "subdirectories under .vantor/envs are not auto-loaded",
                          "move real env layers up to .vantor/envs/ top level or reference the "
                          "file explicitly via project.yaml.envFiles"});
      } else if (envplan::IsOrderedEnvFileName(e.name)) {
        // Only ordered names get their values checked. Other ".env" names are errors, ".example"
        // files are warnings, and any other name passes without an issue.
        checkEnvFileValues(p, issues);
      } else if (EndsWith(e.name, ".env")) {
        issues.push_back({"error", p,
                          "project env files must use ordered names like 000-defaults.env or "
                          "020-server@SELECTOR=value.env",
                          suggestedFixForPath(project.RootDir, p)});
      } else if (EndsWith(e.name, ".example")) {
        issues.push_back({"warn", p,
                          "template/example files should live outside .vantor/envs to avoid "
                          "confusion",
                          "move templates into .vantor/env-templates/ or another non-auto-loaded "
                          "directory"});
      }
    }
  }

  for (const auto& f : project.EnvFiles) {
    // Each listed file is first validated as a project env path. A path whose form relative to
    // env_dir does not start with ".." is skipped. A path that Rel cannot relate counts as outside
    // and is checked here.
    if (auto st = envcalc::ValidateProjectEnvPath(project.RootDir, f); !st) {
      issues.push_back({"error", f, st.error().Message(), suggestedFixForPath(project.RootDir, f)});
    } else if (!base::path::Rel(env_dir, f).value_or("..").starts_with("..")) {
      // An ordered file listed explicitly was checked with the directory.
    } else {
      checkEnvFileValues(f, issues);
    }
  }

  // The base layer is suggested only when envs was read and has at least one entry. A Stat failure
  // other than not-exist adds nothing.
  if (dir_read && entry_count > 0) {
    std::string base_layer = base::path::Join(env_dir, "000-defaults.env");
    auto st = base::fs::Stat(base_layer);
    if (!st && st.error().IsNotExist()) {
      issues.push_back({"warn", base_layer,
                        "recommended base layer missing; prefer 000-defaults.env for project "
                        "defaults",
                        "create .vantor/envs/000-defaults.env and move stable project defaults "
                        "there"});
    }
  }

  checkTaskRequiredEnv(project.RootDir, issues);

  // Level is compared in descending string order, so "warn" issues come before "error" issues.
  // Ties fall to path, then message, and stable_sort keeps insertion order for full duplicates.
  std::stable_sort(issues.begin(), issues.end(),
                   [](const ProjectCheckIssue& a, const ProjectCheckIssue& b) {
                     if (a.Level != b.Level) return a.Level > b.Level;
                     if (a.Path != b.Path) return a.Path < b.Path;
                     return a.Message < b.Message;
                   });
  return issues;
}

int runProjectChecks(const std::string& mode, const std::string& runner_config,
                     const std::vector<std::string>& project_dirs, const std::string& projects_root,
                     std::ostream& out) {
  auto roots = collectProjectRootsForCheck(runner_config, project_dirs, projects_root);
  // Both a failed collection and an empty root list exit with 2 before anything is written to out.
  if (!roots) {
    base::WriteLine(2, "vantor check: " + roots.error().Message());
    return 2;
  }
  if (roots->empty()) {
    base::WriteLine(2, "vantor check: no projects found");
    return 2;
  }

  int status = 0, ok = 0, warnings = 0, errors = 0;
  std::vector<ProjectCheckReport> reports;
  for (const auto& root : *roots) {
    ProjectCheckReport rep;
    rep.ProjectRoot = root;
    auto issues = checkProjectEnvConventions(root);
    // A root whose check fails counts as one error. It gets a single issue with the failure
    // message and an empty fix.
    if (!issues) {
      base::WriteLine(2, "[ERROR] " + root + " :: " + issues.error().Message());
      rep.Status = "error";
      rep.Issues.push_back({"error", root, issues.error().Message(), ""});
      ++errors;
      status = 1;
    } else if (!issues->empty()) {
      // errors and warnings count issues, while ok counts only projects with no issue at all. So a
      // warn-only project adds nothing to ok. status becomes 1 on any error, and warnings leave it
      // unchanged.
      bool any_error = false;
      for (const auto& i : *issues) {
        if (i.Level == "error") {
          ++errors;
          any_error = true;
        } else if (i.Level == "warn") {
          ++warnings;
        }
      }
      rep.Status = any_error ? "error" : "warn";
      if (any_error) status = 1;
      rep.Issues = std::move(*issues);
    } else {
      rep.Status = "ok";
      ++ok;
    }
    reports.push_back(std::move(rep));
  }

  // The mode is trimmed only for this comparison, and "format" gets it as given. Any mode other
  // than json produces the text report.
  if (base::TrimSpace(mode) == "json") {
    base::OJson doc = base::OJson::object();
    doc["format"] = mode;
    base::OJson summary = base::OJson::object();
    summary["projects"] = static_cast<int64_t>(reports.size());
    summary["ok"] = ok;
    summary["warnings"] = warnings;
    summary["errors"] = errors;
    doc["summary"] = std::move(summary);
    base::OJson projects = base::OJson::array();
    for (const auto& r : reports) {
      base::OJson pj = base::OJson::object();
      pj["projectRoot"] = r.ProjectRoot;
      pj["status"] = r.Status;
      // A project without issues gets no "issues" key rather than an empty array.
      if (!r.Issues.empty()) {
        base::OJson issues = base::OJson::array();
        for (const auto& i : r.Issues) issues.push_back(IssueJson(i));
        pj["issues"] = std::move(issues);
      }
      projects.push_back(std::move(pj));
    }
    doc["projects"] = std::move(projects);
    out << base::EncodeJson(doc, true) << "\n";
    out.flush();
    // Only the JSON path checks the stream after flushing. A failed write returns 2 instead of
    // status.
    if (!out) {
      base::WriteLine(2, "vantor check: encode json: write failed");
      return 2;
    }
    return status;
  }

  for (const auto& r : reports) {
    if (r.Status == "ok") {
      out << "[OK] " << r.ProjectRoot << "\n";
      continue;
    }
    out << "[CHECK] " << r.ProjectRoot << "\n";
    for (const auto& i : r.Issues) {
      // Levels print upper-cased, e.g. "  [WARN] <path> :: <message>". The fix line follows only
      // when the fix is not blank.
      out << "  [" << base::ToUpper(i.Level) << "] " << i.Path << " :: " << i.Message << "\n";
      if (!base::TrimSpace(i.Fix).empty()) out << "         fix: " << i.Fix << "\n";
    }
  }
  out.flush();
  return status;
}

}  // namespace vantor::app
