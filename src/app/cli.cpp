/*
 * Turns the parsed command line into start-up settings: Register binds each flag to a CommandLine
 * field, UsageText and shouldPrintVersion answer help and version requests, and resolveStartupMode
 * picks the mode, listen address, UI prefix and token file from a StartupModeInput. webAccessToken
 * and webStartupURL then give the access token, read from a file or generated, and the start-up
 * URL that carries it.
 */
#include "app/cli.h"

#include "base/paths.h"
#include "base/strings.h"
#include "web/http_server.h"

namespace vantor::app {

void CommandLine::Register(FlagSet& fs) {
  fs.Var(&mode, "mode", "Startup mode: standalone or velmora");
  fs.Var(&runner_config, "runner-config",
         "Runner config YAML (repos[].rootDir); discovers git worktrees and loads "
         "<worktree>/.vantor/project.yaml");
  fs.Var(&projects_root, "projects-root",
         "Discover projects by finding '.vantor/project.yaml' under this root");
  fs.Var(&json, "json", "Output JSON for check modes");
  fs.Var(&v, "v", "Print version and exit");
  fs.Var(&version, "version", "Print version and exit");
  fs.Var(&project, "project",
         "Project root dir (repeatable; loads <project>/.vantor/project.yaml)");
  fs.Var(&check_project_envs, "check-project-envs",
         "Check .vantor env conventions and exit (optionally =json)");
  fs.Var(&web, "web",
         "Web listen address (default: 127.0.0.1:19090; use 0.0.0.0:19090 to bind all)");
  fs.Var(&token_file, "token-file",
         "File with the web access token for non-loopback binds (mode 0600; default: "
         "$VANTOR_TOKEN_FILE, else generated)");
}

std::string UsageText(const std::string& argv0) {
  std::string out =
      "Usage:\n  " + base::path::Base(argv0) + " --runner-config vantor.yaml [flags]\n\n";
  out +=
      "Repo/workspace sources (recommended; choose one or more):\n"
      "  --runner-config PATH    YAML containing repos[].rootDir (points to a git worktree root)\n"
      "  --project DIR           Repeatable project root dir (loads "
      "<project>/.vantor/project.yaml)\n"
      "  --projects-root DIR     Auto-discover projects under DIR\n"
      "\n"
      "Flags:\n"
      "  --mode MODE             Startup mode: standalone or velmora\n"
      "  --web ADDR              Web listen address (overrides runner-config web.listen)\n"
      "  --token-file PATH       Web access token (mode 0600) for non-loopback addresses\n"
      "  -v, --version           Print version and exit\n"
      "  --check-project-envs   Check .vantor env conventions and exit (or "
      "--check-project-envs=json)\n"
      "  --json                  Output JSON for check modes\n";
  return out;
}

bool shouldPrintVersion(const std::vector<std::string>& args) {
  // Only a lone argument counts: {"-v", "--web"} returns false, while " version " trims to a
  // match.
  if (args.size() != 1) return false;
  auto a = base::TrimSpace(args[0]);
  return a == "-v" || a == "version" || a == "--version";
}

namespace {

std::string tokenFile(const StartupModeInput& in) {
  std::string flag(base::TrimSpace(in.TokenFile));
  // A non-empty flag wins; with no Getenv function the flag value, possibly empty, is returned
  // without reading the environment.
  if (!flag.empty() || !in.Getenv) return flag;
  return std::string(base::TrimSpace(in.Getenv(kTokenFileEnv)));
}

}  // namespace

base::Result<std::string> webAccessToken(const std::string& token_file) {
  // An empty name means no file was chosen, so a fresh token is generated.
  if (token_file.empty()) return web::GenerateToken();
  return web::ReadTokenFile(token_file);
}

std::string webStartupURL(const std::string& bound, const std::string& ui_prefix,
                          const std::string& token) {
  std::string url = "http://" + bound;
  // In the fragment the token never reaches a server, its logs or a proxy in between.
  if (!token.empty()) url += ui_prefix + "/#token=" + token;
  return url;
}

base::Error MissingSourceError() {
  return base::Error::New("missing project source", kMissingSourceCode);
}

base::Result<StartupModeOptions> resolveStartupMode(const StartupModeInput& in) {
  std::string mode(base::TrimSpace(in.Mode));
  if (mode.empty()) mode = "standalone";
  std::string web_addr(base::TrimSpace(in.WebAddr));
  // An address given explicitly as empty stays empty, which means no web server; only an unset
  // flag falls back to the default.
  if (web_addr.empty() && !in.WebAddrSet) web_addr = kDefaultWebAddr;

  if (mode == "velmora") {
    auto cfg = velmorahost::ConfigFromEnv(in.Getenv);
    if (!cfg) return base::Fail(cfg.error());
    StartupModeOptions out;
    out.Mode = "velmora";
    // Unless the flag was set, velmora mode ignores the default and binds loopback on a
    // system-chosen port.
    out.WebAddr = in.WebAddrSet ? web_addr : "127.0.0.1:0";
    out.UIPrefix = "/vantor/velmora";
    out.Host = *cfg;
    out.TokenFile = tokenFile(in);
    return out;
  }
  if (mode == "standalone") {
    // Whitespace-only strings count as no source; ProjectDirs counts by entries, untrimmed.
    bool has_source = !base::TrimSpace(in.RunnerConfig).empty() || !in.ProjectDirs.empty() ||
                      !base::TrimSpace(in.ProjectsRoot).empty();
    if (!has_source) return base::Fail(MissingSourceError());
    StartupModeOptions out;
    out.Mode = "standalone";
    out.WebAddr = web_addr;
    out.UIPrefix = "/vantor/web";
    out.TokenFile = tokenFile(in);
    return out;
  }
  // Modes compare exactly after trimming, so "Standalone" fails here with its quoted name.
  return base::Fail("unknown mode " + base::Quote(mode));
}

}  // namespace vantor::app
