/*
 * Turns argv into a run: a version request is answered before any flag parsing, then flags are
 * parsed, --json is folded into the check mode and the web address may come from the runner
 * config. resolveStartupMode validates sources and mode, after which the project checks or the
 * daemon take over. Help and version exit 0, any usage error exits 2.
 */
#include "app/entry.h"

#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "app/cli.h"
#include "app/daemon.h"
#include "app/projectcheck.h"
#include "base/fd.h"
#include "base/log.h"
#include "base/strings.h"
#include "buildinfo/buildinfo.h"
#include "runnerconfig/runnerconfig.h"

namespace vantor::app {
namespace {

std::string Getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

}  // namespace

int Main(const std::vector<std::string>& argv) {
  // argv[0] is skipped; an empty argv yields no arguments and the program name "vantor".
  std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  const std::string argv0 = argv.empty() ? "vantor" : argv[0];

  if (shouldPrintVersion(args)) {
    base::WriteLine(1, buildinfo::VersionText());
    return 0;
  }

  CommandLine cl;
  FlagSet fs;
  cl.Register(fs);
  switch (fs.Parse(args)) {
    case FlagSet::Outcome::kHelp:
      (void)base::WriteAll(2, UsageText(argv0));
      return 0;
    case FlagSet::Outcome::kError:
      (void)base::WriteAll(2, fs.Error() + "\n" + UsageText(argv0));
      return 2;
    case FlagSet::Outcome::kOk:
      break;
  }
  // --json alone turns the check on in json mode, overriding any value given to
  // --check-project-envs.
  if (cl.json.v) {
    cl.check_project_envs.enabled = true;
    cl.check_project_envs.mode = "json";
  }

  std::string web_addr = cl.web.v;
  // The runner config's web.listen replaces the flag default only when --web was not given and the
  // mode is not velmora; a config that fails to load or a blank listen keeps the default.
  if (!cl.web.set && base::TrimSpace(cl.mode.v) != "velmora" && !cl.runner_config.v.empty()) {
    if (auto rc = runnerconfig::Load(cl.runner_config.v); rc) {
      std::string listen(base::TrimSpace(rc->Web.Listen));
      if (!listen.empty()) web_addr = listen;
    }
  }

  StartupModeInput in;
  in.Mode = cl.mode.v;
  in.RunnerConfig = cl.runner_config.v;
  in.ProjectDirs = cl.project.values;
  in.ProjectsRoot = cl.projects_root.v;
  in.WebAddr = web_addr;
  in.WebAddrSet = cl.web.set;
  in.TokenFile = cl.token_file.v;
  // Unset and empty variables both read as "".
  in.Getenv = Getenv;
  auto opts = resolveStartupMode(in);
  if (!opts) {
    // The missing-source case gets a fixed hint chosen by error code; other errors print their own
    // message.
    if (opts.error().Is(kMissingSourceCode)) {
      base::WriteLine(2,
                      "vantor: missing project source; use --runner-config, --project, or "
                      "--projects-root");
    } else {
      base::Diag(opts.error().Message());
    }
    (void)base::WriteAll(2, UsageText(argv0));
    return 2;
  }

  // Checks run only after mode resolution, so they still need a project source and a valid mode.
  if (cl.check_project_envs.enabled) {
    return runProjectChecks(cl.check_project_envs.mode, cl.runner_config.v, cl.project.values,
                            cl.projects_root.v, std::cout);
  }

  DaemonSources sources;
  sources.RunnerConfig = cl.runner_config.v;
  sources.ProjectDirs = cl.project.values;
  sources.ProjectsRoot = cl.projects_root.v;
  return RunDaemon(*opts, sources);
}

}  // namespace vantor::app
