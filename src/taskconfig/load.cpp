/*
 * Loads a task file into a Task. mergedTaskDocument reads the file and its includes through
 * IncludeIO callbacks into one YAML tree, under fixed depth, node, size and file-count limits.
 * decodeTask maps that tree, field by field, into the Task structs, with errors prefixed by the
 * field path. loadTask then normalises the lists, fills defaults and validates names, in that
 * order. EnvLookupMaps supplies ${NAME} values to the merge in a fixed precedence, and resolvePath
 * and taskBuiltins turn task paths into joined or absolute ones.
 */
#include "taskconfig/load.h"

#include <algorithm>
#include <set>

#include "base/fs.h"
#include "base/paths.h"
#include "base/strings.h"
#include "envfile/reference.h"
#include "taskconfig/merge_core.h"

namespace vantor::taskconfig {

using base::Error;
using base::Fail;
using base::Result;

// Returns the first hit in this order: overrides, builtins, process environment, env files. A name
// found nowhere gives nullopt, so a ${NAME:-default} reference can use its default.
std::optional<std::string> EnvLookupMaps::Lookup(std::string_view name) const {
  // The maps are keyed by std::string, so the view is copied once and used for all three finds.
  std::string key(name);
  if (Overrides != nullptr) {
    if (auto it = Overrides->find(key); it != Overrides->end()) return it->second;
  }
  if (Builtins != nullptr) {
    if (auto it = Builtins->find(key); it != Builtins->end()) return it->second;
  }
  // The process environment sits above env files: a variable exported by the caller beats a file
  // value, but loses to a builtin or an override.
  if (auto v = envfile::ProcessEnv(name)) return std::string(*v);
  if (Files != nullptr) {
    if (auto it = Files->find(key); it != Files->end()) return it->second;
  }
  return std::nullopt;
}

std::string ExpandEnvString(std::string_view s, const envplan::LookupFunc& lookup) {
  return envplan::ExpandString(s, lookup);
}

namespace {

// Limits for one task load, shared by the task file and all its includes.
YamlLimits TaskYamlLimits() {
  // 64 nesting levels, 200000 nodes after alias expansion, and 8 << 20 = 8388608 bytes for
  // max_scalar_bytes. load_test's deep_nesting and alias_bomb cases hit the first two.
  YamlLimits l;
  l.max_depth = 64;
  l.max_nodes = 200000;
  l.max_scalar_bytes = 8 << 20;
  return l;
}

// Trims entries, drops empty ones and repeats (the first keeps its place).
void Normalise(std::vector<std::string>& list) {
  // Example: [' a', 'b', 'a', ''] becomes ['a', 'b'].
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  out.reserve(list.size());
  for (auto& entry : list) {
    std::string_view t = base::TrimSpace(entry);
    // seen holds the trimmed form, so ' x ' and 'x' count as one entry; a false .second marks a
    // repeat, which is skipped.
    if (t.empty() || !seen.emplace(t).second) continue;
    out.emplace_back(t);
  }
  list = std::move(out);
}

// Builds error paths such as "processes[1]", which the decoders and loadTask's checks prefix to
// their messages.
std::string Index(const std::string& list, size_t i) {
  return list + "[" + std::to_string(i) + "]";
}

// Looks up `key` in a record mapping (null counts as an empty record).
const YamlValue& Field(const YamlValue& record, std::string_view key) {
  // Static, so the returned reference stays valid when the key is absent. An absent field then
  // decodes like a null one, which leaves the field empty.
  static const YamlValue kNull;
  const YamlValue* v = record.Find(key);
  return v == nullptr ? kNull : *v;
}

// Stores a decoded field, or passes its error on.
template <class T>
base::Status Assign(T& out, Result<T> r) {
  // On error, out is left untouched and the error passes on unchanged.
  if (!r) return Fail(r.error());
  out = std::move(*r);
  return base::Ok();
}

// CheckRecord runs first, so a non-mapping entry fails under its indexed path before any field is
// read. Each field error carries the full path, for example processes[0].ports[0].
Result<Process> DecodeProcess(const YamlValue& v, const std::string& path) {
  Process p;
  VANTOR_TRY(CheckRecord(v, path));
  VANTOR_TRY(Assign(p.Name, DecodeString(Field(v, "name"), path + ".name")));
  VANTOR_TRY(Assign(p.Cmd, DecodeString(Field(v, "cmd"), path + ".cmd")));
  VANTOR_TRY(Assign(p.Env, DecodeStringMap(Field(v, "env"), path + ".env")));
  VANTOR_TRY(Assign(p.Ports, DecodeIntList(Field(v, "ports"), path + ".ports")));
  VANTOR_TRY(Assign(p.StartupTimeoutSeconds,
                    DecodeInt(Field(v, "startupTimeoutSeconds"), path + ".startupTimeoutSeconds")));
  return p;
}

// Same pattern as DecodeProcess, for one health.http entry.
Result<HTTPProbe> DecodeProbe(const YamlValue& v, const std::string& path) {
  HTTPProbe p;
  VANTOR_TRY(CheckRecord(v, path));
  VANTOR_TRY(Assign(p.Name, DecodeString(Field(v, "name"), path + ".name")));
  VANTOR_TRY(Assign(p.URL, DecodeString(Field(v, "url"), path + ".url")));
  VANTOR_TRY(
      Assign(p.TimeoutSeconds, DecodeInt(Field(v, "timeoutSeconds"), path + ".timeoutSeconds")));
  return p;
}

template <class T, class Fn>
Result<std::vector<T>> DecodeRecords(const YamlValue& v, const std::string& path, Fn decode) {
  std::vector<T> out;
  if (v.IsNull()) return out;
  if (!v.IsSequence()) {
    return Fail(path + ": expected a sequence, got " + DescribeYaml(v));
  }
  for (size_t i = 0; i < v.items.size(); ++i) {
    auto r = decode(v.items[i], Index(path, i));
    if (!r) return Fail(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace

Result<YamlValue> mergedTaskDocument(const std::string& path, const EnvLookup* lookup) {
  MergeState st;
  st.limits = TaskYamlLimits();
  st.max_files = kMaxIncludedFiles;
  if (lookup != nullptr) {
    // Captures the pointer, not a copy, so the lookup object must live until the merge returns.
    st.lookup = [lookup](std::string_view name) { return lookup->Lookup(name); };
  }
  // A failed read ends the merge at once, so a kept read error is the failure; it is returned as
  // it is (callers tell "does not exist" apart by its code).
  std::optional<Error> read_error;
  IncludeIO io;
  // Absolute includes are cleaned, and relative ones are joined to the including file's directory.
  // So a/mid.yaml including b/leaf.yaml reads a/b/leaf.yaml.
  io.resolve = [](const std::string& from, const std::string& include) {
    return include.starts_with('/') ? base::path::Clean(include)
                                    : base::path::Join(base::path::Dir(from), include);
  };
  // Reads at most kMaxTaskFileBytes. On failure it keeps the whole Error and hands its text to the
  // merge, and returning false ends the merge.
  io.read = [&read_error](const std::string& p, std::string& text, std::string& err) {
    auto got = base::fs::ReadFile(p, kMaxTaskFileBytes);
    if (!got) {
      read_error = got.error();
      err = got.error().Message();
      return false;
    }
    text = std::move(*got);
    return true;
  };
  // A failure to make the path absolute is returned before any file is read.
  auto abs = base::path::Abs(path);
  if (!abs) return Fail(abs.error());
  YamlValue doc;
  std::string err = BuildMergedDocument(*abs, io, st, doc);
  // An empty err means success. Otherwise a kept read error wins, so its code survives. Syntax,
  // limit and cycle failures come back as plain text.
  if (err.empty()) return doc;
  if (read_error) return Fail(*read_error);
  return Fail(std::move(err));
}

// Stops at the first error. Each section (env, watch, logs, workspace, cleanup, health, run,
// failure, stop) is checked to be a mapping before its fields, so "watch: [a]" fails as "watch:
// expected a mapping". Keys that are never read are ignored. An empty document gets past this
// point, and loadTask then reports the missing name.
Result<Task> decodeTask(const YamlValue& doc) {
  Task t;
  VANTOR_TRY(CheckRecord(doc, ""));
  VANTOR_TRY(Assign(t.Name, DecodeString(Field(doc, "name"), "name")));
  VANTOR_TRY(Assign(t.Description, DecodeString(Field(doc, "description"), "description")));
  VANTOR_TRY(Assign(t.Tags, DecodeStringList(Field(doc, "tags"), "tags")));
  VANTOR_TRY(Assign(t.Version, DecodeString(Field(doc, "version"), "version")));

  const YamlValue& env = Field(doc, "env");
  VANTOR_TRY(CheckRecord(env, "env"));
  VANTOR_TRY(Assign(t.Env.AutoDirs, DecodeStringList(Field(env, "autoDirs"), "env.autoDirs")));
  VANTOR_TRY(
      Assign(t.Env.IncludeSets, DecodeStringList(Field(env, "includeSets"), "env.includeSets")));
  VANTOR_TRY(Assign(t.Env.Required, DecodeStringList(Field(env, "required"), "env.required")));

  VANTOR_TRY(Assign(t.Runners, DecodeStringList(Field(doc, "runners"), "runners")));
  VANTOR_TRY(Assign(t.Targets, DecodeStringList(Field(doc, "targets"), "targets")));

  const YamlValue& watch = Field(doc, "watch");
  VANTOR_TRY(CheckRecord(watch, "watch"));
  VANTOR_TRY(Assign(t.Watch.StopFile, DecodeString(Field(watch, "stopFile"), "watch.stopFile")));
  VANTOR_TRY(Assign(t.Watch.StateFile, DecodeString(Field(watch, "stateFile"), "watch.stateFile")));
  VANTOR_TRY(Assign(t.Watch.RestartFiles,
                    DecodeStringList(Field(watch, "restartFiles"), "watch.restartFiles")));

  const YamlValue& logs = Field(doc, "logs");
  VANTOR_TRY(CheckRecord(logs, "logs"));
  VANTOR_TRY(Assign(t.Logs.RootDir, DecodeString(Field(logs, "rootDir"), "logs.rootDir")));

  const YamlValue& ws = Field(doc, "workspace");
  VANTOR_TRY(CheckRecord(ws, "workspace"));
  VANTOR_TRY(Assign(t.Workspace.Workdir, DecodeString(Field(ws, "workdir"), "workspace.workdir")));

  const YamlValue& cleanup = Field(doc, "cleanup");
  VANTOR_TRY(CheckRecord(cleanup, "cleanup"));
  VANTOR_TRY(Assign(t.Cleanup.Cmds, DecodeStringList(Field(cleanup, "cmds"), "cleanup.cmds")));

  VANTOR_TRY(Assign(t.Processes,
                    DecodeRecords<Process>(Field(doc, "processes"), "processes", DecodeProcess)));

  const YamlValue& health = Field(doc, "health");
  VANTOR_TRY(CheckRecord(health, "health"));
  VANTOR_TRY(Assign(t.Health.HTTP,
                    DecodeRecords<HTTPProbe>(Field(health, "http"), "health.http", DecodeProbe)));

  const YamlValue& run = Field(doc, "run");
  VANTOR_TRY(CheckRecord(run, "run"));
  VANTOR_TRY(Assign(t.Run.Cmds, DecodeStringList(Field(run, "cmds"), "run.cmds")));

  const YamlValue& failure = Field(doc, "failure");
  VANTOR_TRY(CheckRecord(failure, "failure"));
  // Durations must be strings with a unit; load_test shows a bare 30 rejected while 30s is
  // accepted.
  VANTOR_TRY(Assign(t.Failure.KeepAliveFor,
                    DecodeDuration(Field(failure, "keep_alive_for"), "failure.keep_alive_for")));
  VANTOR_TRY(Assign(t.Failure.KeepAliveForever, DecodeBool(Field(failure, "keep_alive_forever"),
                                                           "failure.keep_alive_forever")));

  const YamlValue& stop = Field(doc, "stop");
  VANTOR_TRY(CheckRecord(stop, "stop"));
  VANTOR_TRY(
      Assign(t.Stop.GracePeriod, DecodeDuration(Field(stop, "gracePeriod"), "stop.gracePeriod")));
  return t;
}

// The order is: merge, note logs.rootDir, decode, normalise, derive Runners, validate name and
// version, fill defaults, then check processes. Any failure returns at once.
Result<Task> loadTask(const std::string& path, const EnvLookup* lookup) {
  if (path.empty()) return Fail("task path missing");
  auto doc = mergedTaskDocument(path, lookup);
  if (!doc) return Fail(doc.error());
  // Checked on the raw document because, once decoded, an explicit rootDir: '' cannot be told
  // apart from an absent key.
  bool logs_root_specified = yamlHasPath(*doc, {"logs", "rootDir"});
  auto decoded = decodeTask(*doc);
  if (!decoded) return Fail(decoded.error());
  Task t = std::move(*decoded);

  Normalise(t.Tags);
  Normalise(t.Env.AutoDirs);
  Normalise(t.Env.IncludeSets);
  Normalise(t.Env.Required);
  Normalise(t.Runners);
  Normalise(t.Targets);
  // The fallback comes after both lists are normalised, so runners: [] with targets [x, ' x ']
  // gives runners [x].
  if (t.Runners.empty() && !t.Targets.empty()) t.Runners = t.Targets;

  // Kept as the caller passed it, not made absolute.
  t.SourcePath = path;
  t.LogsRootSpecified = logs_root_specified;

  // Name and version are checked before any process, so a file missing both version and a process
  // cmd reports the version. A name of only spaces is not empty and passes.
  if (t.Name.empty()) return Fail("task.name missing");
  VANTOR_TRY(base::path::CheckPlainName("task.name", t.Name));
  if (t.Version.empty()) return Fail("task.version missing");

  // Defaults apply after validation, so an explicit '' here still becomes .vantor/logs.
  if (t.Logs.RootDir.empty()) t.Logs.RootDir = base::path::Join(".vantor", "logs");
  if (t.Workspace.Workdir.empty()) t.Workspace.Workdir = ".";

  // Processes are checked in index order, name before cmd, and the first failure is returned.
  for (size_t i = 0; i < t.Processes.size(); ++i) {
    if (t.Processes[i].Name.empty()) return Fail(Index("processes", i) + ".name missing");
    VANTOR_TRY(base::path::CheckPlainName(Index("processes", i) + ".name", t.Processes[i].Name));
    if (t.Processes[i].Cmd.empty()) return Fail(Index("processes", i) + ".cmd missing");
  }
  return t;
}

// Join also cleans: root /p with a/../b/ gives /p/b, and with . gives /p. An absolute path is
// returned as written, even /abs//x/.
std::string resolvePath(std::string_view root, std::string_view path) {
  if (path.empty() || base::path::IsAbs(path)) return std::string(path);
  return base::path::Join(root, path);
}

// Input that is blank after trimming gives an empty set. A relative path is joined to root when
// root is non-empty, then made absolute; if that fails, the joined path is kept. Example: root ""
// with /q/./t.yaml gives /q/t.yaml. The CONFIG and YAML names carry the same two values.
EnvSet taskBuiltins(std::string_view root, std::string_view task_path) {
  EnvSet out;
  if (base::TrimSpace(task_path).empty()) return out;
  std::string p(task_path);
  if (!base::path::IsAbs(p) && !root.empty()) p = base::path::Join(root, p);
  if (auto abs = base::path::Abs(p)) p = *abs;
  std::string dir = base::path::Dir(p);
  out["TASK_CONFIG_PATH"] = p;
  out["TASK_CONFIG_DIR"] = dir;
  out["TASK_YAML_PATH"] = p;
  out["TASK_YAML_DIR"] = dir;
  return out;
}

}  // namespace vantor::taskconfig
