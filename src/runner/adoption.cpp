#include "runner/adoption.h"

#include "base/fs.h"
#include "base/paths.h"
#include "base/strings.h"

namespace vantor::runner {

namespace fs = base::fs;
namespace path = base::path;

std::string latestStateJSONPath(const std::string& logsRootDir, const std::string& taskName) {
  if (logsRootDir.empty() || taskName.empty()) return "";
  std::string base_dir = path::Join(logsRootDir, taskName);
  // Not joined lexically: the link has to be followed.
  std::string via_link = base_dir + "/latest/state.json";
  if (fs::Exists(via_link)) return via_link;
  auto latest = fs::ReadFile(path::Join(base_dir, "latest.txt"));
  if (!latest) return "";
  std::string_view run_id = base::TrimSpace(*latest);
  if (run_id.empty()) return "";
  std::string candidate = path::Join({base_dir, run_id, "state.json"});
  return fs::Exists(candidate) ? candidate : "";
}

base::Result<TaskState> readTaskStateJSON(const std::string& path) {
  if (base::TrimSpace(path).empty()) return base::Fail("path missing");
  auto data = fs::ReadFile(path);
  if (!data) return base::Fail(data.error());
  return DecodeTaskState(*data);
}

}  // namespace vantor::runner
