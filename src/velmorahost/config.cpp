/*
 * Builds Config from an injected environment lookup. The API base is required. The token comes
 * from VELMORA_RUNNER_TOKEN or, only when that trims to empty, from the file named by
 * VELMORA_RUNNER_TOKEN_FILE. Every value is whitespace-trimmed.
 */
#include "velmorahost/config.h"

#include "base/fs.h"
#include "base/strings.h"

namespace vantor::velmorahost {

base::Result<Config> ConfigFromEnv(const Getenv& getenv) {
  if (!getenv) return base::Fail("getenv is required");
  Config c;
  c.APIBase = std::string(base::TrimSpace(getenv("VELMORA_API_BASE")));
  c.Token = std::string(base::TrimSpace(getenv("VELMORA_RUNNER_TOKEN")));
  // Checked before the token, so a missing base fails without reading any file.
  if (c.APIBase.empty()) return base::Fail("VELMORA_API_BASE is required");
  if (c.Token.empty()) {
    std::string file(base::TrimSpace(getenv("VELMORA_RUNNER_TOKEN_FILE")));
    if (!file.empty()) {
      auto content = base::fs::ReadFile(file);
      if (!content) {
        return base::Fail(base::Error::Wrap(content.error(), "read VELMORA_RUNNER_TOKEN_FILE"));
      }
      // A file holding only whitespace trims to empty and falls through to the error below.
      c.Token = std::string(base::TrimSpace(*content));
    }
  }
  if (c.Token.empty()) {
    return base::Fail("VELMORA_RUNNER_TOKEN or VELMORA_RUNNER_TOKEN_FILE is required");
  }
  return c;
}

}  // namespace vantor::velmorahost
