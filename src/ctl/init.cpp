/*
 * Implements `vantorctl init`, which turns a project's Procfile, package.json scripts and first
 * compose file into one YAML file per task under the tasks directory, plus a project file. The
 * From* functions parse each source into ImportedTask entries and Skipped reasons. MakePlan
 * gathers these into a list of planned files, marks those already on disk and skips names that
 * existing task files use. Init then prints or writes the plan and asks a running daemon to
 * rescan. The YAML is built as text, with Scalar and ShellWord quoting values so they read back
 * exactly as given.
 */
#include "ctl/init.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "base/fd.h"
#include "base/fs.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/yaml.h"
#include "discovery/discovery.h"
#include "projectconfig/projectconfig.h"

namespace vantor::ctl {

namespace {

// Writes the bytes as they are, so '%' or braces in the text are not read as formatting.
void Print(std::FILE* f, std::string_view text) { std::fwrite(text.data(), 1, text.size(), f); }

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

// Characters that need no quoting in a shell word.
bool IsShellWordChar(char c) {
  return IsNameChar(c) || c == '/' || c == '=' || c == ':' || c == '@' || c == '%' || c == '+' ||
         c == ',';
}

std::string ShellWord(std::string_view w) {
  // An empty word is quoted so that it still counts as an argument.
  if (!w.empty() && std::all_of(w.begin(), w.end(), IsShellWordChar)) return std::string(w);
  return base::ShellQuote(w);
}

// A YAML scalar that reads back as exactly `s`: plain where that is plainly safe, else
// double-quoted (whose escapes are those of base::Quote).
std::string Scalar(std::string_view s) {
  // The comparison is made on the lowercased text, so "Yes" or "NULL" are quoted too; unquoted,
  // YAML would read them as a boolean, null or a special float.
  static const std::set<std::string> kWords = {"true", "false", "yes",  "no", "on",   "off",
                                               "y",    "n",     "null", "~",  ".nan", ".inf"};
  // Leading or trailing spaces would be trimmed on reading, and a trailing ':' would make a key.
  bool plain = !s.empty() && s.front() != ' ' && s.back() != ' ' && s.back() != ':' &&
               !kWords.contains(base::ToLower(s));
  if (plain) {
    char c = s.front();
    // The first character must be a name character, '/' or '$', but not '-', which could start a
    // sequence entry.
    plain = (IsNameChar(c) || c == '/' || c == '$') && c != '-';
  }
  // numeric stays true when every character could belong to a number form (digits, signs,
  // exponent, hex or octal prefix, '_' or ':' separators). Such strings are quoted even if they
  // are not numbers, so "8000" becomes a quoted string.
  bool numeric = true;
  for (char c : s) {
    // Shell punctuation is allowed so that commands such as `exec npm run dev` stay plain; any
    // other character, such as '#', '[' or a tab, forces quotes.
    if (!(IsShellWordChar(c) || c == ' ' || c == '$' || c == '{' || c == '}' || c == '"' ||
          c == '\'' || c == '(' || c == ')' || c == ';' || c == '&' || c == '|' || c == '<' ||
          c == '>' || c == '*' || c == '?' || c == '!' || c == '~' || c == '^')) {
      plain = false;
    }
    if (!((c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' || c == 'e' || c == 'E' ||
          c == '_' || c == ':' || c == 'x' || c == 'o')) {
      numeric = false;
    }
  }
  // Inside a plain scalar, ": " would start a mapping and " #" a comment.
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) {
    plain = false;
  }
  if (plain && !numeric) return std::string(s);
  return base::Quote(s);
}

// The value of `key` in mapping `m`, or a null node: yaml-cpp throws on any question asked of a
// key that is not there.
YAML::Node Field(const YAML::Node& m, const char* key) {
  // A missing key or a node that is not a map gives a null node, so callers can test IsScalar and
  // similar without exceptions.
  if (!m.IsMap()) return YAML::Node();
  YAML::Node n = m[key];
  return n.IsDefined() ? n : YAML::Node();
}

std::optional<int> ParsePort(std::string_view s) {
  s = base::TrimSpace(s);
  // Limiting the input to five digits keeps v from overflowing before the range check. "0",
  // "65536", "80-90" and "" are all rejected.
  if (s.empty() || s.size() > 5) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v < 1 || v > 65535) return std::nullopt;
  return v;
}

// One entry of a service's `ports`, short ("[HOST:][PUBLISHED:]TARGET[/PROTO]") or long
// ({target, published, protocol}). The target is what the command listens on when it runs here.
void AddComposePort(const YAML::Node& item, ImportedTask& t) {
  std::string target, published, protocol;
  if (item.IsMap()) {
    if (Field(item, "target").IsScalar()) target = Field(item, "target").Scalar();
    if (Field(item, "published").IsScalar()) published = Field(item, "published").Scalar();
    if (Field(item, "protocol").IsScalar()) protocol = Field(item, "protocol").Scalar();
  } else if (item.IsScalar()) {
    std::string text = item.Scalar();
    if (auto slash = text.find('/'); slash != std::string::npos) {
      protocol = text.substr(slash + 1);
      text.resize(slash);
    }
    auto colon = text.rfind(':');
    target = colon == std::string::npos ? text : text.substr(colon + 1);
    if (colon != std::string::npos) {
      std::string before = text.substr(0, colon);
      auto prev = before.rfind(':');
      published = prev == std::string::npos ? before : before.substr(prev + 1);
    }
  } else {
    t.notes.push_back("a ports entry that is neither text nor a mapping is left out");
    return;
  }
  // The protocol is compared case-insensitively, and an empty protocol counts as TCP.
  if (!protocol.empty() && base::ToLower(protocol) != "tcp") {
    t.notes.push_back("port " + target + "/" + protocol +
                      " is left out: only TCP ports are probed");
    return;
  }
  // A range such as "3000-3005" is not one number, so it is left out with a note.
  auto port = ParsePort(target);
  if (!port) {
    t.notes.push_back("port " + base::Quote(target) + " is left out: not one port number");
    return;
  }
  // Duplicate ports are dropped and the first order is kept.
  if (std::find(t.ports.begin(), t.ports.end(), *port) == t.ports.end()) t.ports.push_back(*port);
  // The port mapping does not apply to a command run here, so the note records that the target is
  // what gets probed.
  if (!published.empty() && published != target) {
    t.notes.push_back("compose publishes " + published + " for " + target +
                      "; run here, the command listens on " + target + " itself");
  }
}

// Compose writes a literal "$" as "$$"; bash is given the "$" itself.
std::string Unescape(std::string_view s) {
  // "$$HOME" becomes "$HOME". "$$$" becomes "$$": the first pair collapses to one '$', and the
  // lone '$' left at the end is kept.
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    out += s[i];
    if (s[i] == '$' && i + 1 < s.size() && s[i + 1] == '$') ++i;
  }
  return out;
}

void AddComposeEnv(const YAML::Node& env, ImportedTask& t) {
  if (env.IsMap()) {
    for (const auto& kv : env) {
      // A name without a value passes the caller's variable through; ours already do.
      if (kv.second.IsScalar()) t.env.emplace_back(kv.first.Scalar(), Unescape(kv.second.Scalar()));
    }
  } else if (env.IsSequence()) {
    for (const auto& item : env) {
      if (!item.IsScalar()) continue;
      const std::string& text = item.Scalar();
      // List entries must be "NAME=value", split at the first '=', so "A=b=c" sets A to "b=c".
      // Entries without '=' are dropped.
      auto eq = text.find('=');
      if (eq != std::string::npos) {
        t.env.emplace_back(text.substr(0, eq), Unescape(text.substr(eq + 1)));
      }
    }
  }
}

base::Result<Imported> ComposeServices(const YAML::Node& doc) {
  YAML::Node services = Field(doc, "services");
  // Without a services mapping the whole file fails, not single services.
  if (!services.IsMap()) return base::Fail("no services mapping");
  Imported out;
  for (const auto& kv : services) {
    std::string service = kv.first.Scalar();
    const YAML::Node& svc = kv.second;
    // The service name is made usable as a task name, so "my app" becomes "my-app"; the original
    // stays in the description.
    std::string name = PlainName(service);
    if (name.empty()) {
      out.skipped.push_back({service, "not usable as a task name"});
      continue;
    }
    const YAML::Node command = Field(svc, "command");
    std::string cmd;
    // A text command is shell text; in the list form each word is shell-quoted, and a word that is
    // not text becomes an empty quoted word.
    if (command.IsScalar()) {
      cmd = Unescape(command.Scalar());
    } else if (command.IsSequence()) {
      std::vector<std::string> words;
      for (const auto& w : command) {
        words.push_back(ShellWord(w.IsScalar() ? Unescape(w.Scalar()) : ""));
      }
      cmd = base::Join(words, " ");
    }
    // Only a command can be run here, so a service that runs just an image is skipped with the
    // image named.
    if (base::TrimSpace(cmd).empty()) {
      YAML::Node image_node = Field(svc, "image");
      std::string image = image_node.IsScalar() ? image_node.Scalar() : "";
      out.skipped.push_back(
          {service, image.empty() ? "no command" : "image " + image + " without a command"});
      continue;
    }
    ImportedTask t{.name = name, .description = "compose service " + service, .cmd = cmd};
    if (YAML::Node ports = Field(svc, "ports"); ports.IsSequence()) {
      for (const auto& item : ports) AddComposePort(item, t);
    }
    AddComposeEnv(Field(svc, "environment"), t);
    out.tasks.push_back(std::move(t));
  }
  return out;
}

}  // namespace

// Every character outside the name set becomes '-', then leading '.', '_' and '-' are cut.
// "@scope/pkg" becomes "scope-pkg", and "__" becomes "", which callers treat as unusable.
std::string PlainName(std::string_view raw) {
  std::string out;
  for (char c : raw) out += IsNameChar(c) ? c : '-';
  // Task files whose names start with "_" are not loaded, and "." or ".." name no file.
  size_t start = out.find_first_not_of("._-");
  if (start == std::string::npos) return "";
  return out.substr(start);
}

Imported FromProcfile(std::string_view text) {
  Imported out;
  int line_no = 0;
  // Each line is "name: command". A trailing '\r' is cut for CRLF files, and blank lines and '#'
  // lines are ignored.
  for (std::string line : base::Split(text, "\n")) {
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string_view l = base::TrimSpace(line);
    if (l.empty() || l.front() == '#') continue;
    auto colon = l.find(':');
    std::string_view raw = colon == std::string_view::npos ? l : l.substr(0, colon);
    std::string name(base::TrimSpace(raw));
    std::string cmd =
        colon == std::string_view::npos ? "" : std::string(base::TrimSpace(l.substr(colon + 1)));
    // A Procfile name must already be plain, with no cleaning: "web-1" is kept, while "_web" is
    // rejected because PlainName would change it.
    bool plain = !name.empty() && std::all_of(name.begin(), name.end(), IsNameChar) &&
                 PlainName(name) == name;
    if (!plain || cmd.empty()) {
      // The line number identifies the skipped entry, since its name may be empty or unusable.
      out.skipped.push_back(
          {fmt::format("line {}", line_no), "not a line of the form name: command"});
      continue;
    }
    out.tasks.push_back({.name = name, .description = "Procfile process " + name, .cmd = cmd});
  }
  return out;
}

// The first match wins in the order pnpm, yarn, bun, so a project with both pnpm-lock.yaml and
// yarn.lock gets pnpm; with no lock file the result is npm.
PackageManager PackageManagerFor(const std::vector<std::string>& files) {
  auto has = [&](std::string_view f) {
    return std::find(files.begin(), files.end(), f) != files.end();
  };
  if (has("pnpm-lock.yaml")) return PackageManager::kPnpm;
  if (has("yarn.lock")) return PackageManager::kYarn;
  if (has("bun.lockb") || has("bun.lock")) return PackageManager::kBun;
  return PackageManager::kNpm;
}

std::string_view PackageManagerName(PackageManager pm) {
  switch (pm) {
    case PackageManager::kPnpm:
      return "pnpm";
    case PackageManager::kYarn:
      return "yarn";
    case PackageManager::kBun:
      return "bun";
    case PackageManager::kNpm:
      break;
  }
  return "npm";
}

base::Result<Imported> FromPackageJson(std::string_view text, PackageManager pm,
                                       const std::vector<std::string>& extra) {
  auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return base::Fail("not JSON");
  if (!doc.is_object()) return base::Fail("not a JSON object");
  // A package.json without scripts acts as having none, so only the extra names produce entries,
  // each of them skipped.
  nlohmann::json scripts = nlohmann::json::object();
  if (auto it = doc.find("scripts"); it != doc.end()) {
    if (!it->is_object()) return base::Fail("scripts is not an object");
    scripts = *it;
  }
  std::vector<std::string> wanted;
  // Default scripts are used only when present; extra names are always wanted, so a missing one is
  // reported as skipped. A name in both lists is taken once.
  for (const char* name : kDefaultScripts) {
    if (scripts.contains(name)) wanted.push_back(name);
  }
  for (const std::string& name : extra) {
    if (std::find(wanted.begin(), wanted.end(), name) != wanted.end()) continue;
    wanted.push_back(name);
  }
  Imported out;
  for (const std::string& script : wanted) {
    auto it = scripts.find(script);
    if (it == scripts.end() || !it->is_string()) {
      out.skipped.push_back({script, "no such script in package.json"});
      continue;
    }
    // For example, script "build:prod" gives task "build-prod", but its command still runs
    // "build:prod", since ShellWord leaves ':' unquoted.
    std::string name = PlainName(script);
    if (name.empty()) {
      out.skipped.push_back({script, "not usable as a task name"});
      continue;
    }
    std::string manager(PackageManagerName(pm));
    out.tasks.push_back({
        .name = name,
        .description = fmt::format("{} script {}: {}", manager, script, it->get<std::string>()),
        // exec: the package manager is the process the daemon watches and stops.
        .cmd = "exec " + manager + " run " + ShellWord(script),
    });
  }
  return out;
}

base::Result<Imported> FromCompose(std::string_view text) {
  // A parse error is returned as it is; exceptions raised while walking the document become errors
  // below.
  auto doc = base::yaml::Parse(text);
  if (!doc) return base::Fail(doc.error());
  // yaml-cpp throws on shapes we did not foresee; the file is someone else's.
  try {
    return ComposeServices(*doc);
  } catch (const std::exception& e) {
    return base::Fail(std::string("yaml: ") + e.what());
  }
}

// The notes become comment lines at the top. The task and its single process share the same name,
// ports go in a flow list, and each env name and value is quoted as needed by Scalar.
std::string TaskFileText(const ImportedTask& t, std::string_view source) {
  std::string out = fmt::format(
      "# Written by `vantorctl init` from {}; vantor reloads it when it changes.\n", source);
  for (const std::string& n : t.notes) out += "# " + n + "\n";
  out += "name: " + Scalar(t.name) + "\n";
  out += "description: " + Scalar(t.description) + "\n";
  out += "version: 1\n";
  out += "processes:\n";
  out += "  - name: " + Scalar(t.name) + "\n";
  out += "    cmd: " + Scalar(t.cmd) + "\n";
  if (!t.ports.empty()) {
    std::vector<std::string> ports;
    for (int p : t.ports) ports.push_back(std::to_string(p));
    out += "    ports: [" + base::Join(ports, ", ") + "]\n";
  }
  if (!t.env.empty()) {
    out += "    env:\n";
    for (const auto& [k, v] : t.env) out += "      " + Scalar(k) + ": " + Scalar(v) + "\n";
  }
  return out;
}

std::string ProjectFileText(std::string_view name) {
  return "# Written by `vantorctl init`. Task files are the *.yaml files in .vantor/tasks/.\n"
         "name: " +
         Scalar(name) + "\n";
}

// Planned only when the project has no task file and imports none.
std::string ExampleTaskText() {
  return R"(# An example task written by `vantorctl init`, which found no Procfile, package.json
# scripts or compose file to import. Edit it, or copy it once per process of your project:
# vantor reloads task files when they change.
name: example
description: An example job; replace its command with your own
version: 1
run:
  cmds:
    - echo "edit .vantor/tasks/example.yaml"
# A long-running process instead of a job:
# processes:
#   - name: server
#     cmd: exec python3 -m http.server 8000 --bind 127.0.0.1
#     ports: [8000]        # the task is ready once these accept connections
# health:
#   http:
#     - url: http://127.0.0.1:8000/
)";
}

namespace {

// One file init writes, relative to the project directory.
struct PlannedFile {
  std::string path;
  std::string text;
  std::string from;  // what it was made from, for the summary
  // An existing file is reported as kept and never rewritten.
  bool exists = false;
};

struct Plan {
  std::vector<PlannedFile> files;
  std::vector<std::string> skipped;  // "name (source): reason"
};

std::optional<std::string> ReadIfThere(const std::string& path) {
  if (!base::fs::Exists(path)) return std::nullopt;
  // Files larger than 4 MiB, or that cannot be read, are treated as absent.
  auto text = base::fs::ReadFile(path, size_t{4} << 20);
  if (!text) return std::nullopt;
  return *text;
}

// The names of the tasks a project already has, by their task files.
std::set<std::string> ExistingTaskNames(const std::string& tasks_dir) {
  std::set<std::string> names;
  // A missing tasks directory gives an empty set. Files that cannot be read or parsed, or that
  // lack a text name, are ignored.
  auto files = discovery::FindTaskConfigs(tasks_dir);
  if (!files) return names;
  for (const std::string& f : *files) {
    auto text = base::fs::ReadFile(f, base::yaml::kMaxFileBytes);
    if (!text) continue;
    auto doc = base::yaml::Parse(*text);
    if (!doc) continue;
    if (YAML::Node name = Field(*doc, "name"); name.IsScalar()) names.insert(name.Scalar());
  }
  return names;
}

base::Result<Plan> MakePlan(const InitOptions& o, std::string_view project_name) {
  Plan plan;
  std::string project_file = ".vantor/project.yaml";
  std::string tasks_dir = ".vantor/tasks";
  bool project_exists = base::fs::Exists(base::path::Join(o.dir, project_file));
  // An existing project file may move the tasks directory, and that directory may be absolute; a
  // project file that fails to load stops the plan.
  if (project_exists) {
    auto p = projectconfig::LoadProjectFile(o.dir);
    if (!p) return base::Fail(base::Error::Wrap(p.error(), project_file));
    tasks_dir = p->TasksDir;
  }
  // The project file is always planned; when it already exists it is only reported as kept.
  plan.files.push_back({project_file, ProjectFileText(project_name), "", project_exists});

  std::string abs_tasks =
      base::path::IsAbs(tasks_dir) ? tasks_dir : base::path::Join(o.dir, tasks_dir);
  std::set<std::string> taken = ExistingTaskNames(abs_tasks);
  bool any_task = !taken.empty();
  auto add = [&](const Imported& imp, const std::string& source) {
    for (const Skipped& sk : imp.skipped) {
      plan.skipped.push_back(sk.name + " (" + source + "): " + sk.reason);
    }
    for (const ImportedTask& t : imp.tasks) {
      std::string rel = base::path::Join(tasks_dir, t.name + ".yaml");
      std::string abs = base::path::IsAbs(rel) ? rel : base::path::Join(o.dir, rel);
      bool exists = base::fs::Exists(abs);
      // A task file at the same path is kept and reported. A name already claimed by another file,
      // or by an earlier source in this run, is skipped. Sources are read in the order Procfile,
      // package.json, compose, so earlier ones win.
      if (!exists && taken.contains(t.name)) {
        plan.skipped.push_back(t.name + " (" + source + "): a task of that name exists");
        continue;
      }
      taken.insert(t.name);
      // Even an existing file counts, so the example is not written.
      any_task = true;
      plan.files.push_back({rel, TaskFileText(t, source), source + ": " + t.name, exists});
    }
  };

  if (auto text = ReadIfThere(base::path::Join(o.dir, "Procfile")))
    add(FromProcfile(*text), "Procfile");
  if (auto text = ReadIfThere(base::path::Join(o.dir, "package.json"))) {
    std::vector<std::string> present;
    // Lock files are looked for only in the project directory itself.
    for (const char* lock : {"pnpm-lock.yaml", "yarn.lock", "bun.lockb", "bun.lock"}) {
      if (base::fs::Exists(base::path::Join(o.dir, lock))) present.push_back(lock);
    }
    auto imp = FromPackageJson(*text, PackageManagerFor(present), o.scripts);
    // A package.json that is not a JSON object fails the whole init, while single bad scripts are
    // only skipped.
    if (!imp) return base::Fail(base::Error::Wrap(imp.error(), "package.json"));
    add(*imp, "package.json");
  } else {
    // Scripts asked for without a package.json are listed as skipped instead of failing.
    for (const std::string& s : o.scripts) plan.skipped.push_back(s + ": there is no package.json");
  }
  for (const char* name :
       {"compose.yaml", "compose.yml", "docker-compose.yaml", "docker-compose.yml"}) {
    auto text = ReadIfThere(base::path::Join(o.dir, name));
    if (!text) continue;
    auto imp = FromCompose(*text);
    if (!imp) return base::Fail(base::Error::Wrap(imp.error(), name));
    add(*imp, name);
    break;  // compose itself reads only the first of these
  }
  if (!any_task) {
    std::string rel = base::path::Join(tasks_dir, "example.yaml");
    plan.files.push_back({rel, ExampleTaskText(), "an example", false});
  }
  return plan;
}

// Tells the daemon to rescan and says whether it now has tasks from this project.
void Rescan(Session& s, const std::string& vantor_dir) {
  // When nothing listens, the daemon is not running, so a hint is printed to normal output. Any
  // other failure goes to stderr, and the task count is not checked.
  auto r = s.http.PostJson("/vantor/api/reload");
  if (!r) {
    if (r.error().Is(std::errc::connection_refused)) {
      Print(s.out, "vantor is not running at " + s.http.Addr() +
                       "; it reads these files when it starts (vantor --project .)\n");
    } else {
      Print(s.err, "vantorctl: rescan: " + r.error().Message() + "\n");
    }
    return;
  }
  std::vector<std::string> ours;
  if (auto problems = r->find("problems"); problems != r->end() && problems->is_array()) {
    for (const auto& p : *problems) {
      std::string text = p.is_string() ? p.get<std::string>() : p.dump();
      // Only problems whose text mentions this project's directory are shown; the daemon may
      // report problems from other projects.
      if (text.find(vantor_dir) != std::string::npos) ours.push_back(text);
    }
  }
  auto body = s.http.GetText("/vantor/api/tasks");
  int loaded = 0;
  // If the task list cannot be fetched or parsed, loaded stays 0 and the "does not scan" hint is
  // printed.
  auto tasks = body ? ParseTasks(*body) : base::Fail(body.error());
  if (tasks) {
    for (const TaskRecord& t : *tasks) {
      // Tasks are counted by whether their source file lies under this project's .vantor
      // directory.
      if (base::fs::IsWithin(t.SourcePath, vantor_dir)) ++loaded;
    }
  }
  if (loaded > 0) {
    Print(s.out, fmt::format("vantor rescanned: {} {} of this project\n", loaded,
                             loaded == 1 ? "task" : "tasks"));
  } else {
    Print(s.out, "vantor at " + s.http.Addr() +
                     " does not scan this directory: add it to its runner config, or start it "
                     "with --project\n");
  }
  for (const std::string& p : ours) Print(s.err, "vantorctl: problem: " + p + "\n");
}

}  // namespace

int Init(Session& s, const InitOptions& o) {
  auto dir = base::path::Abs(o.dir);
  if (!dir) return Report(s, dir.error());
  if (!base::fs::IsDir(*dir)) {
    return Report(s, base::Error::New(*dir + " is not a directory", std::errc::invalid_argument));
  }
  InitOptions opts = o;
  opts.dir = *dir;
  // The project name comes from the directory's base name made plain, falling back to "project"
  // when nothing usable remains, as with a directory named "___".
  std::string project_name = PlainName(base::path::Base(*dir));
  if (project_name.empty()) project_name = "project";
  auto plan = MakePlan(opts, project_name);
  if (!plan) return Report(s, plan.error());

  for (const PlannedFile& f : plan->files) {
    // A dry run prints the path and text of each file it would write, creates nothing and skips
    // the rescan.
    if (o.dry_run) {
      Print(s.out, "=== " + f.path + (f.exists ? " (exists, kept)\n" : "\n"));
      if (!f.exists) Print(s.out, f.text);
      continue;
    }
    std::string from = f.from.empty() ? "" : " (" + f.from + ")";
    if (f.exists) {
      Print(s.out, "kept " + f.path + " (exists)\n");
      continue;
    }
    std::string abs = base::path::IsAbs(f.path) ? f.path : base::path::Join(*dir, f.path);
    // Parent directories are created for each file, since the tasks directory may lie elsewhere.
    if (auto st = base::fs::MkdirAll(base::path::Dir(abs)); !st) return Report(s, st.error());
    // O_EXCL: a file that appeared since the plan is not overwritten either.
    int fd = ::open(abs.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      Print(s.out, "kept " + f.path + " (exists)\n");
      continue;
    }
    base::Fd owned(fd);
    // A write error stops init; files written before it stay in place.
    if (auto st = base::WriteAll(owned.Get(), f.text); !st) {
      return Report(s, base::Error::Wrap(st.error(), f.path));
    }
    Print(s.out, "wrote " + f.path + from + "\n");
  }
  // Skipped entries are listed after all the files.
  for (const std::string& sk : plan->skipped) Print(s.out, "skipped " + sk + "\n");
  if (!o.dry_run) Rescan(s, base::path::Join(*dir, ".vantor"));
  // A failed rescan is only reported, so init still succeeds once the files are written.
  return kExitOk;
}

}  // namespace vantor::ctl
