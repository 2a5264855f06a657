#pragma once

#include <string>
#include <vector>

#include "ctl/commands.h"

// `vantorctl setup`: a starter runner config for the daemon that the systemd user unit starts.
namespace vantor::ctl {

// A repository the daemon scans: every worktree of it is a workspace.
struct SetupRepo {
  std::string name;
  std::string root;  // absolute
};

// The text of the starter config for `repos` (at least one).
std::string StarterConfigText(const std::vector<SetupRepo>& repos);

// The repositories named by `dirs` (absolute, or relative to `cwd`), each named after its
// directory, a name used twice taking a number; none named: the git repository `cwd` is in (an
// error outside one).
base::Result<std::vector<SetupRepo>> SetupRepos(const std::vector<std::string>& dirs,
                                                const std::string& cwd);

struct SetupOptions {
  std::vector<std::string> repos;
  std::string home;  // the config goes to <home>/.config/vantor/vantor.yaml
};
// Writes the starter config unless one exists (which is never overwritten: exit 1) and prints
// the commands that start the daemon now and at every login.
int Setup(Session& s, const SetupOptions& o);

}  // namespace vantor::ctl
