/*
 * Builds the vantorctl command line with CLI11 and runs the chosen command. Declare registers the
 * global options and one subcommand per command, binding every option into a Flags value. Each
 * subcommand's callback, which runs during parsing, stores in `run` a closure that calls the
 * command with its options. Main parses argv, resolves the daemon endpoint from flags and
 * environment, builds the Http client and the Session, then calls `run`. The closures capture the
 * Flags by reference, so the Flags must outlive `run`; in Main both are locals of the same frame.
 */
#include "ctl/cli.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <functional>

#include "buildinfo/buildinfo.h"
#include "ctl/commands.h"
#include "ctl/endpoint.h"
#include "ctl/format.h"
#include "ctl/init.h"
#include "ctl/setup.h"

namespace vantor::ctl {

namespace {

// Holds every parsed value. restart and stop each get their own ActOptions, so one command's flags
// never leak into the other. The endpoint, filter and `all` are global options that Main copies
// into the Session.
struct Flags {
  EndpointFlags endpoint;
  Filter filter;
  bool all = false;
  LsOptions ls;
  ActOptions restart;
  ActOptions stop;
  LogsOptions logs;
  ExplainOptions explain;
  RunsOptions runs;
  std::string open_task;
  InitOptions init;
  SetupOptions setup;
};

// Shared by restart and stop. `until` is the help text for --wait, and the restart-only flags are
// added only when `restart` is true.
void AddWaitFlags(CLI::App* cmd, ActOptions& o, const char* until, bool restart) {
  cmd->add_option("task", o.tasks, "Tasks: name, project:task or full key");
  cmd->add_flag("--wait", o.wait, until);
  // capture_default_str shows the field's current value as the default in help. The timeout must
  // be positive.
  cmd->add_option("--timeout", o.timeout_seconds, "Seconds --wait waits at most")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  if (restart) {
    cmd->add_option("--stderr-lines", o.stderr_lines,
                    "Lines of the failed process's stderr shown after a failure")
        ->capture_default_str();
    // Zero is allowed: a service then counts as started as soon as it runs and its ports accept.
    cmd->add_option("--settle", o.settle_seconds,
                    "Seconds a service must stay running, its ports accepting, to count as "
                    "started; a crash within them is a failure")
        ->capture_default_str()
        ->check(CLI::NonNegativeNumber);
    cmd->add_flag("--force", o.force,
                  "Start a task even when required env values are missing (otherwise it is "
                  "refused, named with the missing variables, and the others go on)");
  }
}

// Help text for restart's --wait, describing the job/service distinction that WaitRestarted
// applies.
constexpr const char* kRestartWait =
    "Wait for the outcome and exit 1 with the reason if the task fails. A job (a task that runs "
    "only commands, or one without ports of which an earlier run ended done) is waited for until "
    "it is done; a service until it runs, its declared ports accept connections, and it stays so "
    "for --settle seconds";
constexpr const char* kStopWait = "Wait until each task is stopped";

// What `--version` prints: the build's version lines, named for the client.
std::string VersionText() {
  // Replaces the first word of the build's version text with "vantorctl" and keeps everything from
  // the first space on, so "X rest" becomes "vantorctl rest".
  std::string text = buildinfo::VersionText();
  return "vantorctl" + text.substr(text.find(' '));
}

// Declares the commands; `run` is set to the chosen one's action.
void Declare(CLI::App& app, Flags& f, std::function<int(Session&)>& run) {
  // Exactly one subcommand is required. fallthrough lets global options such as --addr also follow
  // the subcommand name, since options the subcommand does not know pass up to the parent.
  app.require_subcommand(1);
  app.fallthrough();
  // Asking for the version makes parse throw a ParseError that Main hands to app.exit, which
  // prints this text and returns 0.
  app.set_version_flag("--version", VersionText());
  app.add_option("--addr", f.endpoint.addr,
                 "Daemon address HOST:PORT (default: $VANTOR_ADDR, else 127.0.0.1:19090)");
  app.add_option("--token", f.endpoint.token, "Access token (default: $VANTOR_TOKEN)");
  app.add_option("--token-file", f.endpoint.token_file,
                 "File holding the access token (default: $VANTOR_TOKEN_FILE)");
  app.add_option("--project", f.filter.project, "Only tasks of this project");
  app.add_option("--workspace", f.filter.workspace,
                 "Only tasks of this workspace (key, name, branch or directory)");
  app.add_flag("--all", f.all, "Act on every task a name matches (or on all tasks)");

  app.add_subcommand("status", "Daemon name, version, uptime, task counts and problems")
      ->callback([&] { run = [](Session& s) { return Status(s); }; });

  auto* ls = app.add_subcommand("ls", "List tasks");
  ls->add_option("pattern", f.ls.pattern, "Only tasks whose name or key matches (glob)");
  ls->add_flag("--json", f.ls.json, "Print the API records as JSON");
  ls->add_flag("--names", f.ls.names,
               "Print, one per line, the names that pick each task on its own (for completion)");
  // The closure captures `f` by reference and reads f.ls only when it runs, after parsing has
  // filled it.
  ls->callback([&] { run = [&](Session& s) { return Ls(s, f.ls); }; });

  auto* restart = app.add_subcommand("restart", "Restart tasks (start them when stopped)");
  AddWaitFlags(restart, f.restart, kRestartWait, true);
  restart->callback([&] { run = [&](Session& s) { return Restart(s, f.restart); }; });

  auto* stop = app.add_subcommand(
      "stop", "Stop tasks; one that does not run is only told (it keeps its outcome)");
  AddWaitFlags(stop, f.stop, kStopWait, false);
  stop->callback([&] { run = [&](Session& s) { return Stop(s, f.stop); }; });

  auto* logs = app.add_subcommand("logs", "Print a task's process output");
  logs->add_option("task", f.logs.task, "Task: name, project:task or full key")->required();
  logs->add_flag("-f,--follow", f.logs.follow, "Keep printing new output until Ctrl-C");
  logs->add_flag("--stderr", f.logs.stderr_log, "Standard error instead of standard output");
  logs->add_option("-n,--lines", f.logs.lines, "Only the last N lines")
      ->check(CLI::NonNegativeNumber);
  logs->add_option("--run", f.logs.run_id, "An earlier run's ID instead of the current run");
  logs->add_option("--process", f.logs.process, "The process (default: the task's first)");
  logs->callback([&] { run = [&](Session& s) { return Logs(s, f.logs); }; });

  auto* explain = app.add_subcommand("explain", "Where each variable of a task's env comes from");
  explain->add_option("task", f.explain.task, "Task: name, project:task or full key")->required();
  explain->add_flag("--json", f.explain.json, "Print the report as JSON");
  explain->callback([&] { run = [&](Session& s) { return Explain(s, f.explain); }; });

  auto* runs = app.add_subcommand("runs", "List a task's runs, newest first");
  runs->add_option("task", f.runs.task, "Task: name, project:task or full key")->required();
  runs->add_flag("--json", f.runs.json, "Print the API records as JSON");
  runs->callback([&] { run = [&](Session& s) { return Runs(s, f.runs); }; });

  app.add_subcommand("reload",
                     "Rescan projects and apply changed definitions; exits 1 and lists the "
                     "problems when a file does not load")
      ->callback([&] { run = [](Session& s) { return Reload(s); }; });

  auto* open = app.add_subcommand("open", "Print the web UI address of a task or of the daemon");
  open->add_option("task", f.open_task, "Task: name, project:task or full key");
  open->callback([&] { run = [&](Session& s) { return Open(s, f.open_task); }; });

  auto* init = app.add_subcommand(
      "init",
      "Write .vantor/ for the project in the current directory from its Procfile, package.json "
      "scripts (dev, start, serve, watch) or compose file; existing files are kept. Asks a "
      "running daemon to rescan");
  init->add_option("--script", f.init.scripts, "Also this package.json script (repeatable)");
  init->add_flag("--dry-run", f.init.dry_run, "Print the files instead of writing them");
  init->callback([&] { run = [&](Session& s) { return Init(s, f.init); }; });

  auto* setup = app.add_subcommand(
      "setup",
      "Write a starter ~/.config/vantor/vantor.yaml (never over an existing one) and print how to "
      "start vantor at login");
  setup->add_option("--repo", f.setup.repos,
                    "A git repository to scan (repeatable; default: the one you are in)");
  // HOME is read while parsing, and only when setup is chosen. When it is unset, Setup gets an
  // empty string.
  setup->callback([&] {
    const char* home = std::getenv("HOME");
    f.setup.home = home ? home : "";
    run = [&](Session& s) { return Setup(s, f.setup); };
  });
}

}  // namespace

// Returns the exit status of the whole invocation: a usage code for bad arguments or endpoint
// settings, otherwise whatever the command returns.
int Main(int argc, char** argv) {
  CLI::App app{"vantorctl: control a running vantor daemon from the terminal", "vantorctl"};
  Flags f;
  std::function<int(Session&)> run;
  Declare(app, f, run);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version requests also arrive as ParseError. app.exit returns 0 for them, which maps
    // to kExitOk, and anything else maps to kExitUsage.
    int code = app.exit(e);  // prints the help or the error
    return code == 0 ? kExitOk : kExitUsage;
  }
  // Flags win over environment variables. The lambda passes std::getenv through, which returns
  // null for an unset name.
  auto endpoint = ResolveEndpoint(f.endpoint, [](const char* name) { return std::getenv(name); });
  if (!endpoint) {
    std::fprintf(stderr, "vantorctl: %s\n", endpoint.error().Message().c_str());
    return kExitUsage;
  }
  Http http(endpoint->addr, endpoint->token);
  // Whether stdout is a terminal decides table layout and, together with NO_COLOR, whether colour
  // is used.
  bool tty = isatty(STDOUT_FILENO) == 1;
  Session session{.http = http};
  session.tty = tty;
  session.colour = UseColour(tty, std::getenv("NO_COLOR"));
  session.filter = f.filter;
  session.all = f.all;
  // If no subcommand callback ran, `run` is empty and the invocation counts as a usage error.
  int rc = run ? run(session) : kExitUsage;
  // Flushes so buffered output is out before the process exits with `rc`.
  std::fflush(stdout);
  return rc;
}

}  // namespace vantor::ctl
