#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"

// Records the HTTP API exchanges with its clients, besides the task record (taskrecord). Fields are
// in the alphabetical order of their JSON keys.
namespace vantor::vantorapi {

using base::SysTime;

// The daemon's identity, built once at startup.
struct RunnerInfo {
  std::string BaseVersion;
  std::string BuildTime;
  std::string Commit;
  std::string Hostname;
  std::string Name;
  int32_t Pid = 0;
  SysTime StartedAt{};
  std::string Variant;
  std::string Version;
};

// One entry of a task's log directory.
struct LogFile {
  SysTime ModTime{};
  std::string Name;
  int64_t Size = 0;
};

struct ReloadResponse {
  bool Ok = false;
};

// RFC 3339 with up to nine fraction digits in the value's local offset; the zero time for an
// absent value is "0001-01-01T00:00:00Z".
std::string FormatTime(const std::optional<SysTime>& t);

base::OJson ToJson(const RunnerInfo& r);
base::OJson ToJson(const LogFile& f);
base::OJson ToJson(const std::vector<LogFile>& fs);
base::OJson ToJson(const ReloadResponse& r);

}  // namespace vantor::vantorapi
