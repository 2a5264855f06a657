/*
 * Finds and loads a workspace's resource documents. DiscoverConfigPaths lists the candidate files
 * that exist; LoadFiles reads each in the order given, decodes it with decodeDocument into hosts
 * and resources, expands ${NAME} references when a lookup is set, defaults the version, and checks
 * required fields and id uniqueness across all files. Host ids and resource ids are kept in
 * separate maps that remember the first file for each id, so a duplicate error names both files.
 * Any read, decode or validation failure returns at once and drops everything loaded so far.
 */
#include "resources/document.h"

#include <fnmatch.h>

#include <algorithm>
#include <map>
#include <utility>

#include "base/fs.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/yaml.h"

namespace vantor::resources {

namespace fs = base::fs;
namespace path = base::path;
namespace yaml = base::yaml;
using base::Fail;
using base::Ok;
using base::Quote;
using base::Result;
using base::Status;

namespace {

// The full form of the !!int tag, accepted alongside untagged plain scalars.
constexpr std::string_view kYamlIntTag = "tag:yaml.org,2002:int";

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// An integer field: a plain scalar or one tagged !!int; absent or null leaves out untouched.
// (The shared YAML helpers have no integer getter yet.)
Status getInt(const YAML::Node& m, std::string_view key, int& out) {
  // Only an untagged plain scalar (tag "?") or one explicitly tagged !!int is converted, so a
  // quoted '80' is rejected even though its text is a number.
  try {
    if (!m.IsMap()) return Ok();
    const YAML::Node& cm = m;  // the non-const operator[] would insert the key
    YAML::Node v = cm[std::string(key)];
    // Absent or null keeps the caller's value, so Link::Port stays 0.
    if (!v.IsDefined() || v.IsNull()) return Ok();
    int i = 0;
    if (v.IsScalar() && (v.Tag() == "?" || v.Tag() == kYamlIntTag) &&
        YAML::convert<int>::decode(v, i)) {
      out = i;
      return Ok();
    }
    // For "port: abc" this yields: cannot decode !!str "abc" into int for key "port", positioned
    // at the value.
    std::string what = yaml::KindName(v);
    if (v.IsScalar()) what += " " + Quote(v.Scalar());
    return Fail(yaml::ErrorAt(v, "cannot decode " + what + " into int for key " + Quote(key)));
  } catch (const std::exception& e) {
    return Fail(std::string("yaml: ") + e.what());
  }
}

Status decodeHost(const YAML::Node& n, Host& h) {
  VANTOR_TRY(yaml::GetString(n, "id", h.ID));
  VANTOR_TRY(yaml::GetString(n, "name", h.Name));
  VANTOR_TRY(yaml::GetString(n, "hostname", h.Hostname));
  VANTOR_TRY(yaml::GetString(n, "description", h.Description));
  VANTOR_TRY(yaml::GetStrings(n, "tags", h.Tags));
  return Ok();
}

Status decodeLink(const YAML::Node& n, Link& l) {
  VANTOR_TRY(yaml::GetString(n, "name", l.Name));
  VANTOR_TRY(yaml::GetString(n, "url", l.URL));
  VANTOR_TRY(yaml::GetString(n, "protocol", l.Protocol));
  VANTOR_TRY(yaml::GetString(n, "host", l.Host));
  VANTOR_TRY(yaml::GetString(n, "hostRef", l.HostRef));
  VANTOR_TRY(getInt(n, "port", l.Port));
  VANTOR_TRY(yaml::GetString(n, "path", l.Path));
  VANTOR_TRY(yaml::GetString(n, "access", l.Access));
  VANTOR_TRY(yaml::GetString(n, "description", l.Description));
  VANTOR_TRY(yaml::GetOptBool(n, "openable", l.Openable));
  return Ok();
}

Status decodeResource(const YAML::Node& n, Resource& r) {
  VANTOR_TRY(yaml::GetString(n, "id", r.ID));
  VANTOR_TRY(yaml::GetString(n, "name", r.Name));
  VANTOR_TRY(yaml::GetString(n, "kind", r.Kind));
  VANTOR_TRY(yaml::GetString(n, "projectKey", r.ProjectKey));
  VANTOR_TRY(yaml::GetString(n, "description", r.Description));
  VANTOR_TRY(yaml::GetStrings(n, "aliases", r.Aliases));
  VANTOR_TRY(yaml::GetStrings(n, "tags", r.Tags));
  VANTOR_TRY(yaml::GetStrings(n, "owners", r.Owners));
  std::vector<YAML::Node> nodes;
  VANTOR_TRY(yaml::GetMappings(n, "refs", nodes));
  for (const auto& rn : nodes) {
    Ref ref;
    VANTOR_TRY(yaml::GetString(rn, "type", ref.Type));
    VANTOR_TRY(yaml::GetString(rn, "provider", ref.Provider));
    VANTOR_TRY(yaml::GetString(rn, "key", ref.Key));
    r.Refs.push_back(std::move(ref));
  }
  nodes.clear();
  VANTOR_TRY(yaml::GetMappings(n, "links", nodes));
  for (const auto& ln : nodes) {
    Link link;
    VANTOR_TRY(decodeLink(ln, link));
    r.Links.push_back(std::move(link));
  }
  return Ok();
}

// Expands every string field that may carry a reference; port, openable and version are not
// strings a user would template.
void expandDocument(Document& doc, const Lookup& lookup) {
  // Each string is replaced in place by its expansion; Version, Port and Openable are not touched
  // here.
  auto x = [&](std::string& s) { s = envplan::ExpandString(s, lookup); };
  auto xs = [&](std::vector<std::string>& v) {
    for (auto& s : v) x(s);
  };
  for (auto& h : doc.Hosts) {
    x(h.ID);
    x(h.Name);
    x(h.Hostname);
    x(h.Description);
    xs(h.Tags);
  }
  for (auto& r : doc.Resources) {
    x(r.ID);
    x(r.Name);
    x(r.Kind);
    x(r.ProjectKey);
    x(r.Description);
    xs(r.Aliases);
    xs(r.Tags);
    xs(r.Owners);
    for (auto& ref : r.Refs) {
      x(ref.Type);
      x(ref.Provider);
      x(ref.Key);
    }
    for (auto& l : r.Links) {
      x(l.Name);
      x(l.URL);
      x(l.Protocol);
      x(l.Host);
      x(l.HostRef);
      x(l.Path);
      x(l.Access);
      x(l.Description);
    }
  }
}

}  // namespace

// Reads version, then hosts, then resources; the first field of any nested record that fails to
// decode fails the whole document.
Result<Document> decodeDocument(std::string_view text) {
  auto root = yaml::Parse(text);
  if (!root) return Fail(root.error());
  VANTOR_TRY(yaml::CheckMapping(*root));
  Document doc;
  VANTOR_TRY(yaml::GetString(*root, "version", doc.Version));
  std::vector<YAML::Node> nodes;
  VANTOR_TRY(yaml::GetMappings(*root, "hosts", nodes));
  for (const auto& n : nodes) {
    Host h;
    VANTOR_TRY(decodeHost(n, h));
    doc.Hosts.push_back(std::move(h));
  }
  nodes.clear();
  VANTOR_TRY(yaml::GetMappings(*root, "resources", nodes));
  for (const auto& n : nodes) {
    Resource r;
    VANTOR_TRY(decodeResource(n, r));
    doc.Resources.push_back(std::move(r));
  }
  return doc;
}

Result<std::vector<std::string>> DiscoverConfigPaths(std::string_view worktree_root) {
  // Whitespace-only roots such as " \t" count as blank too.
  if (Blank(worktree_root)) return Fail("worktree root missing");
  std::string dir = path::Join(worktree_root, ".vantor");
  std::vector<std::string> candidates = {path::Join(dir, "resources.yaml"),
                                         path::Join(dir, "links.yaml")};
  std::string res_dir = path::Join(dir, "resources");
  // Like a glob of one directory: an unreadable or missing directory just yields nothing.
  if (auto entries = fs::ReadDir(res_dir)) {
    for (const auto& e : *entries) {
      // Flags 0 make the match case-sensitive with no special leading dot, so ".hidden.yaml"
      // matches but "c.yml" and "D.YAML" do not; a directory named "x.yaml" also matches and fails
      // later on read.
      if (::fnmatch("*.yaml", e.name.c_str(), 0) == 0) {
        candidates.push_back(path::Join(res_dir, e.name));
      }
    }
  }
  std::vector<std::string> kept;
  for (auto& c : candidates) {
    // Drops repeats, keeping the first; Lstat then drops candidates that do not exist, such as an
    // absent links.yaml.
    if (std::find(kept.begin(), kept.end(), c) != kept.end()) continue;
    if (!fs::Lstat(c)) continue;
    kept.push_back(std::move(c));
  }
  // Byte order puts "/links.yaml" before "/resources.yaml", which comes before "/resources/a.yaml"
  // because '.' (0x2E) sorts before '/' (0x2F).
  std::sort(kept.begin(), kept.end());
  return kept;
}

Result<LoadResult> LoadFiles(const std::vector<std::string>& paths, const Lookup& lookup) {
  LoadResult out;
  // std::less<> allows lookups without building a key string; each value is the first file that
  // used the id.
  std::map<std::string, std::string, std::less<>> host_path;  // id -> first document
  std::map<std::string, std::string, std::less<>> resource_path;
  for (const auto& p : paths) {
    // The cleaned path is what is read, named in errors, stored as SourcePath and listed in
    // ConfigPaths, so "root//a.yaml" appears as "root/a.yaml".
    std::string file = path::Clean(p);
    auto text = fs::ReadFile(file, yaml::kMaxFileBytes);
    if (!text) return Fail(text.error());
    auto doc = decodeDocument(*text);
    if (!doc) return Fail(doc.error());
    // Expansion runs before validation, so an id whose reference expands to nothing is reported
    // missing; without a lookup "${SVC_ID}" stays as written and passes as non-blank.
    if (lookup) expandDocument(*doc, lookup);
    if (Blank(doc->Version)) doc->Version = "v1";

    for (auto& h : doc->Hosts) {
      if (Blank(h.ID)) return Fail(file + ": host.id missing");
      if (Blank(h.Name)) return Fail(file + ": host.name missing for " + Quote(h.ID));
      if (Blank(h.Hostname)) return Fail(file + ": host.hostname missing for " + Quote(h.ID));
      // try_emplace inserts only a new id; for a repeat, it points at the entry holding the first
      // file.
      auto [it, added] = host_path.try_emplace(h.ID, file);
      if (!added) {
        return Fail("duplicate host id " + Quote(h.ID) + " in " + it->second + " and " + file);
      }
      out.Hosts.push_back(std::move(h));
    }
    for (auto& r : doc->Resources) {
      if (Blank(r.ID)) return Fail(file + ": resource.id missing");
      if (Blank(r.Name)) return Fail(file + ": resource.name missing for " + Quote(r.ID));
      auto [it, added] = resource_path.try_emplace(r.ID, file);
      if (!added) {
        return Fail("duplicate resource id " + Quote(r.ID) + " in " + it->second + " and " + file);
      }
      r.SourcePath = file;
      out.Resources.push_back(std::move(r));
    }
    out.ConfigPaths.push_back(std::move(file));
  }
  // ConfigPaths ends up sorted whatever order the paths came in, while Hosts and Resources stay in
  // load order.
  std::sort(out.ConfigPaths.begin(), out.ConfigPaths.end());
  return out;
}

Result<LoadResult> LoadWorkspace(std::string_view worktree_root, const Lookup& lookup) {
  auto paths = DiscoverConfigPaths(worktree_root);
  if (!paths) return Fail(paths.error());
  return LoadFiles(*paths, lookup);
}

}  // namespace vantor::resources
