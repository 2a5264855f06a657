/*
 * Turns the API's side records into JSON objects, setting their keys in alphabetical order. Times
 * go through FormatTime, so a runner's start and a log file's modification time are written as RFC
 * 3339 text.
 */
#include "vantorapi/api.h"

#include <nlohmann/json.hpp>

namespace vantor::vantorapi {
// An absent time gives the fixed zero-time text; any present one, the epoch included, is formatted
// as it is.
std::string FormatTime(const std::optional<SysTime>& t) {
  if (!t) return "0001-01-01T00:00:00Z";
  return base::FormatRFC3339Nano(*t);
}

base::OJson ToJson(const RunnerInfo& r) {
  base::OJson j = base::OJson::object();
  j["baseVersion"] = r.BaseVersion;
  j["buildTime"] = r.BuildTime;
  j["commit"] = r.Commit;
  j["hostname"] = r.Hostname;
  j["name"] = r.Name;
  j["pid"] = r.Pid;
  j["startedAt"] = FormatTime(r.StartedAt);
  j["variant"] = r.Variant;
  j["version"] = r.Version;
  return j;
}

base::OJson ToJson(const LogFile& f) {
  base::OJson j = base::OJson::object();
  j["modTime"] = FormatTime(f.ModTime);
  j["name"] = f.Name;
  j["size"] = f.Size;
  return j;
}

base::OJson ToJson(const std::vector<LogFile>& fs) {
  base::OJson j = base::OJson::array();
  for (const auto& f : fs) j.push_back(ToJson(f));
  return j;
}

base::OJson ToJson(const ReloadResponse& r) {
  base::OJson j = base::OJson::object();
  j["ok"] = r.Ok;
  return j;
}

}  // namespace vantor::vantorapi
