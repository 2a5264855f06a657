#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "ctl/commands.h"

// `vantorctl init`: task definitions read from the files a project already has (Procfile,
// package.json scripts, a compose file), and the .vantor/ files written from them. The importers
// are pure functions of the file's text, so that each source is tested as a table.
namespace vantor::ctl {

// One task with one process, as a task file will hold it.
struct ImportedTask {
  std::string name;  // a plain name: the task's and its process's
  std::string description;
  std::string cmd;
  std::vector<int> ports = {};
  std::vector<std::pair<std::string, std::string>> env = {};  // in the source's order
  std::vector<std::string> notes = {};                        // comments above the task
};

// Something a source holds that was not turned into a task, and why.
struct Skipped {
  std::string name;
  std::string reason;
};

struct Imported {
  std::vector<ImportedTask> tasks;
  std::vector<Skipped> skipped;
};

// `name: command` lines; blank lines and # comments are passed over.
Imported FromProcfile(std::string_view text);

enum class PackageManager { kNpm, kPnpm, kYarn, kBun };
// The package manager whose lock file is among `files` (names in the project directory); npm
// when there is none. With several, the first of pnpm, yarn, bun, npm.
PackageManager PackageManagerFor(const std::vector<std::string>& files);
std::string_view PackageManagerName(PackageManager pm);

// The scripts taken by default: development servers and watchers, not builds or tests.
inline constexpr const char* kDefaultScripts[] = {"dev", "start", "serve", "watch"};

// The default scripts that package.json has, then `extra` (each a script it must have), each run
// through `pm`. A file that is not JSON, or whose scripts are not an object, is an error.
base::Result<Imported> FromPackageJson(std::string_view text, PackageManager pm,
                                       const std::vector<std::string>& extra);

// Services with a command become tasks, their ports the ports the command listens on; services
// without one (an image run as it is) are skipped. Text that is not YAML, or has no `services`
// mapping, is an error.
base::Result<Imported> FromCompose(std::string_view text);

// `raw` made a plain task name: characters other than letters, digits, '-', '_' and '.' become
// '-' ("build:watch" is "build-watch"); "" when nothing usable is left.
std::string PlainName(std::string_view raw);

// The text of a task file for `t`; `source` names where it came from ("Procfile").
std::string TaskFileText(const ImportedTask& t, std::string_view source);
// The text of .vantor/project.yaml.
std::string ProjectFileText(std::string_view name);
// The task file written when nothing could be imported: a job to edit, with the other keys
// shown in comments.
std::string ExampleTaskText();

struct InitOptions {
  std::string dir = ".";             // the project directory
  std::vector<std::string> scripts;  // package.json scripts beyond the defaults
  bool dry_run = false;
};
// Writes .vantor/project.yaml and a task file per imported process (never over an existing
// file), prints what it did, and asks the daemon, when one answers, to rescan.
int Init(Session& s, const InitOptions& o);

}  // namespace vantor::ctl
