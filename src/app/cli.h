#pragma once

#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "app/flags.h"
#include "base/result.h"
#include "velmorahost/config.h"

namespace vantor::app {

inline constexpr const char* kDefaultWebAddr = "127.0.0.1:19090";

// The program's flags, registered in this order by Register().
struct CommandLine {
  StringValue mode{"standalone"};
  StringValue runner_config;
  StringValue projects_root;
  BoolValue json;
  BoolValue v;
  BoolValue version;
  MultiFlag project;
  CheckModeFlag check_project_envs;
  StringFlag web{kDefaultWebAddr};
  StringValue token_file;

  void Register(FlagSet& fs);
};

// The usage text printed for -h, after a parse error and after a failed mode resolution; its
// last line already ends with a newline, so it is written as it is.
std::string UsageText(const std::string& argv0);

// True for exactly one argument that, trimmed, is "-v", "version" or "--version".
bool shouldPrintVersion(const std::vector<std::string>& args);

struct StartupModeInput {
  std::string Mode;
  std::string RunnerConfig;
  std::vector<std::string> ProjectDirs;
  std::string ProjectsRoot;
  std::string WebAddr;
  bool WebAddrSet = false;
  std::string TokenFile;  // --token-file as given
  std::function<std::string(const std::string&)> Getenv;
};

struct StartupModeOptions {
  std::string Mode;                         // "standalone" or "velmora"
  std::string WebAddr;                      // empty: no web server
  std::string UIPrefix;                     // "/vantor/web" or "/vantor/velmora"
  std::optional<velmorahost::Config> Host;  // velmora mode only
  // The file holding the web access token: --token-file, else $VANTOR_TOKEN_FILE; empty means
  // a token is generated. Used only when the web address is not a loopback address.
  std::string TokenFile;
};

// The environment variable that names a token file when --token-file is not given.
inline constexpr const char* kTokenFileEnv = "VANTOR_TOKEN_FILE";

// The access token for a web server bound beyond loopback: read from `token_file` (which must
// be mode 0600 or stricter), or freshly generated when it is empty.
base::Result<std::string> webAccessToken(const std::string& token_file);
// The URL of the start-up line: "http://" + bound address, and for a token the UI's entry URL
// with the token in its fragment, where the UI takes it from.
std::string webStartupURL(const std::string& bound, const std::string& ui_prefix,
                          const std::string& token);

// The code of the one mode failure the caller answers with its own hint: no project source was
// given. Only MissingSourceError carries it among resolveStartupMode's own failures.
inline constexpr std::errc kMissingSourceCode = std::errc::invalid_argument;
base::Error MissingSourceError();

base::Result<StartupModeOptions> resolveStartupMode(const StartupModeInput& in);

}  // namespace vantor::app
