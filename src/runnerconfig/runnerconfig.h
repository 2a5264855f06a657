#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

// The runner config file: runner identity, web listen address and the repositories or project
// directories to scan.
namespace vantor::runnerconfig {

struct Runner {
  std::string Name;  // as written; callers trim it and fall back to the host name
};

struct Web {
  std::string Listen;
};

// How many earlier runs each task keeps on disk; unset fields keep the runner's defaults.
struct Retention {
  std::optional<uint64_t> KeepRuns;   // `keepRuns`: a whole number
  std::optional<uint64_t> KeepBytes;  // `keepSize`: bytes, or a number with B, KiB, MiB, GiB
};

// A size such as "1GiB", "500MiB", "10kB" or a plain number of bytes.
base::Result<uint64_t> ParseSize(std::string_view text);

struct RepoRef {
  std::string Name;
  std::string RootDir;
  std::optional<bool> Enabled;
  // Absent or true.
  bool IsEnabled() const { return Enabled.value_or(true); }
};

struct ProjectRef {
  std::string Name;
  std::string RootDir;
  std::optional<bool> Enabled;
  bool IsEnabled() const { return Enabled.value_or(true); }
};

struct Config {
  ::vantor::runnerconfig::Runner Runner;
  ::vantor::runnerconfig::Web Web;
  ::vantor::runnerconfig::Retention Retention;
  std::vector<RepoRef> Repos;
  std::vector<ProjectRef> Projects;
  // `trustedDirs`: directories outside the projects where task files may put their logs and
  // control files (a checkout cannot widen this; only the user's own config can). Absolute and
  // cleaned; relative ones are relative to the file's directory.
  std::vector<std::string> TrustedDirs;
};

// Reads the file at path. Roots come back absolute and cleaned (relative ones are relative to
// the file's directory, a trailing ".vantor" is dropped) and empty names are filled from them.
base::Result<Config> Load(std::string_view path);

}  // namespace vantor::runnerconfig
