#pragma once

#include <functional>
#include <optional>
#include <string>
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
  multiFlag project;
  checkModeFlag check_project_envs;
  stringFlag web{kDefaultWebAddr};

  void Register(FlagSet& fs);
};

// The usage text printed for -h, after a parse error and after a failed mode resolution.
std::string UsageText(const std::string& argv0);

// True for exactly one argument that, trimmed, is "-v", "version" or "--version".
bool shouldPrintVersion(const std::vector<std::string>& args);

struct startupModeInput {
  std::string Mode;
  std::string RunnerConfig;
  std::vector<std::string> ProjectDirs;
  std::string ProjectsRoot;
  std::string WebAddr;
  bool WebAddrSet = false;
  std::function<std::string(const std::string&)> Getenv;
};

struct startupModeOptions {
  std::string Mode;      // "standalone" or "velmora"
  std::string WebAddr;   // empty: no web server
  std::string UIPrefix;  // "/vantor/web" or "/vantor/velmora"
  std::optional<velmorahost::Config> Host;  // velmora mode only
};

base::Result<startupModeOptions> resolveStartupMode(const startupModeInput& in);

}  // namespace vantor::app
