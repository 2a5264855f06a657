/*
 * Builds the starter runner config for `vantorctl setup`. SetupRepos turns --repo directories, or
 * the git repository around the working directory, into named repositories, and StarterConfigText
 * renders them as YAML. Setup writes that text under the home directory and prints the systemctl
 * commands that start the daemon. Setup checks for an existing config before it resolves
 * repositories, and again when it creates the file, so an existing config is never replaced.
 */
#include "ctl/setup.h"

#include <fcntl.h>
#include <unistd.h>

#include <map>

#include "base/fd.h"
#include "base/fs.h"
#include "base/paths.h"
#include "base/strings.h"

namespace vantor::ctl {

namespace {

// Writes the text with fwrite, so no formatting is applied and characters such as % are printed as
// they are.
void Print(std::FILE* f, std::string_view text) { std::fwrite(text.data(), 1, text.size(), f); }

// The directory holding `.git` (a directory, or the file of a linked worktree) at or above dir.
std::string GitRoot(std::string dir) {
  // Climbs one path component at a time. The root directory is its own parent, which ends the
  // search with "" when no .git is found anywhere above.
  while (true) {
    if (base::fs::Exists(base::path::Join(dir, ".git"))) return dir;
    std::string parent = base::path::Dir(dir);
    if (parent == dir) return "";
    dir = parent;
  }
}

}  // namespace

std::string StarterConfigText(const std::vector<SetupRepo>& repos) {
  std::string out =
      "# vantor's runner config, written by `vantorctl setup`; the user unit (vantor.service)\n"
      "# reads it. Every worktree of each repository below is a workspace, every directory in\n"
      "# it holding .vantor/project.yaml a project (`vantorctl init` writes one). After an edit:\n"
      "#   systemctl --user restart vantor\n"
      "# Every key is shown in share/vantor/vantor.example.yaml beside the installed files.\n"
      "web:\n"
      "  listen: 127.0.0.1:19090\n";
  out += "repos:\n";
  for (const SetupRepo& r : repos) {
    // Names and roots go through base::Quote; the setup test reads back a name and a path that
    // hold quotes, colons and #.
    out += "  - name: " + base::Quote(r.name) + "\n";
    out += "    rootDir: " + base::Quote(r.root) + "\n";
  }
  return out;
}

base::Result<std::vector<SetupRepo>> SetupRepos(const std::vector<std::string>& dirs,
                                                const std::string& cwd) {
  std::vector<std::string> roots;
  for (const std::string& d : dirs) {
    // Relative names are joined onto cwd, and absolute ones are only cleaned.
    std::string abs = base::path::IsAbs(d) ? base::path::Clean(d) : base::path::Join(cwd, d);
    if (!base::fs::IsDir(abs)) {
      return base::Fail(
          base::Error::New("--repo " + d + ": not a directory", std::errc::invalid_argument));
    }
    roots.push_back(abs);
  }
  // The git repository is searched for only when no --repo was given at all.
  if (dirs.empty()) {
    std::string root = GitRoot(base::path::Clean(cwd));
    // The daemon refuses a config without sources, so none is written.
    if (root.empty()) {
      return base::Fail(base::Error::New("not inside a git repository: name one with --repo DIR",
                                         std::errc::invalid_argument));
    }
    roots.push_back(root);
  }
  std::vector<SetupRepo> out;
  std::map<std::string, int> used;
  for (const std::string& root : roots) {
    std::string name = base::path::Base(root);
    // A repeated directory name takes a count: two roots ending in shop become shop and shop-2,
    // and a third becomes shop-3.
    if (int n = ++used[name]; n > 1) name += "-" + std::to_string(n);
    out.push_back({name, root});
  }
  return out;
}

int Setup(Session& s, const SetupOptions& o) {
  if (o.home.empty()) return Report(s, base::Error::New("HOME is not set"));
  std::string dir = base::path::Join({o.home, ".config", "vantor"});
  std::string path = base::path::Join(dir, "vantor.yaml");
  if (base::fs::Exists(path)) {
    return Report(s, base::Error::New(path + " exists and is left as it is (edit it, or remove " +
                                      "it and run setup again)"));
  }
  char buf[4096];
  // If getcwd fails, for example on a path longer than the buffer, the code falls back to "." and
  // relative --repo names are joined onto that.
  std::string cwd = ::getcwd(buf, sizeof buf) ? buf : ".";
  auto repos = SetupRepos(o.repos, cwd);
  if (!repos) return Report(s, repos.error());
  // The config directory is created only after the repositories resolve, so a failed lookup leaves
  // no directory behind.
  if (auto st = base::fs::MkdirAll(dir); !st) return Report(s, st.error());
  // O_EXCL: a file that appeared meanwhile is not overwritten either.
  base::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd) return Report(s, base::Error::New(path + " exists and is left as it is"));
  if (auto st = base::WriteAll(fd.Get(), StarterConfigText(*repos)); !st) {
    return Report(s, base::Error::Wrap(st.error(), path));
  }
  std::vector<std::string> names;
  // The printed list gives the names as they were chosen, with any numeric suffixes.
  for (const SetupRepo& r : *repos) names.push_back(r.name);
  Print(s.out, "wrote " + path + " (repos: " + base::Join(names, ", ") + ")\n");
  Print(s.out,
        "start vantor now and at every login:\n"
        "  systemctl --user daemon-reload\n"
        "  systemctl --user enable --now vantor\n");
  return kExitOk;
}

}  // namespace vantor::ctl
