/*
 * Converts host records between C++ structs and JSON. Decoding enters through DecodeCatalog,
 * DecodeContext or DecodeRuntimeRegistration, which all go through DecodeRecord: it checks for an
 * object, then a capture-free lambda pulls each member through a Fields reader. The reader skips
 * absent or null keys, type-checks the rest and builds the dotted, indexed path used in error
 * texts, and arrays of records recurse through Fields::List with the per-item decoders. Encoding
 * fills ordered objects key by key, so the output order is the order of the assignments, and uses
 * PutIfSet for keys that may be left out.
 */
#include "velmorahost/wire.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace vantor::velmorahost {

using nlohmann::json;

// All three numeric kinds map to "number", so a fraction that Int rejects reads "got number"; any
// other kind the library has falls to "value".
std::string_view JsonTypeName(const json& j) {
  switch (j.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "number";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

namespace {

// Builds "<path>: want <want>, got <type>", the exact text the tests compare against.
base::Error TypeError(std::string_view path, std::string_view want, const json& got) {
  return base::Error::New(std::string(path) + ": want " + std::string(want) + ", got " +
                          std::string(JsonTypeName(got)));
}

// Member("data.projects[1]", "name") gives "data.projects[1].name".
std::string Member(std::string_view path, std::string_view key) {
  return std::string(path) + "." + std::string(key);
}

// Reads the members of one JSON object. A key that is absent or null leaves the target alone,
// as a lenient decoder should; any other value must have the target's type.
class Fields {
 public:
  // Holds references only, so the json and the text behind path must outlive the Fields. That
  // holds in DecodeRecord, and in List, where each item's path is a local string that lives
  // through the nested decode call.
  Fields(const json& obj, std::string_view path) : obj_(obj), path_(path) {}

  // DecodeRecord runs this first, so the readers below work on an object.
  base::Status Check() const {
    if (!obj_.is_object()) return base::Fail(TypeError(path_, "object", obj_));
    return base::Ok();
  }

  base::Status Str(std::string_view key, std::string& out) const {
    const json* v = find(key);
    if (v == nullptr) return base::Ok();
    if (!v->is_string()) return base::Fail(TypeError(Member(path_, key), "string", *v));
    out = v->get<std::string>();
    return base::Ok();
  }

  base::Status Bool(std::string_view key, bool& out) const {
    const json* v = find(key);
    if (v == nullptr) return base::Ok();
    if (!v->is_boolean()) return base::Fail(TypeError(Member(path_, key), "boolean", *v));
    out = v->get<bool>();
    return base::Ok();
  }

  // The parser stores non-negative integers as unsigned, so 3 takes the second branch and -5 the
  // first. Unsigned values above the int64 maximum fail, and so does any float such as 7.5.
  base::Status Int(std::string_view key, int64_t& out) const {
    const json* v = find(key);
    if (v == nullptr) return base::Ok();
    // is_number_integer is also true for unsigned values, so those are excluded here and
    // range-checked below.
    if (v->is_number_integer() && !v->is_number_unsigned()) {
      out = v->get<int64_t>();
      return base::Ok();
    }
    if (v->is_number_unsigned() &&
        v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(v->get<uint64_t>());
      return base::Ok();
    }
    return base::Fail(TypeError(Member(path_, key), "integer", *v));
  }

  // Accepts only the unsigned kind, so -1 and 7.0 both fail, while the full uint64 range, up to
  // 18446744073709551615, is kept.
  base::Status Uint(std::string_view key, uint64_t& out) const {
    const json* v = find(key);
    if (v == nullptr) return base::Ok();
    if (!v->is_number_unsigned()) {
      return base::Fail(TypeError(Member(path_, key), "unsigned integer", *v));
    }
    out = v->get<uint64_t>();
    return base::Ok();
  }

  // Items are gathered in a local vector and assigned only after all of them pass, so an error
  // leaves out unchanged. An empty array gives an engaged empty vector, distinct from nullopt.
  base::Status StrList(std::string_view key, std::optional<std::vector<std::string>>& out) const {
    const json* v = find(key);
    if (v == nullptr) return base::Ok();
    std::string path = Member(path_, key);
    if (!v->is_array()) return base::Fail(TypeError(path, "array", *v));
    std::vector<std::string> items;
    for (size_t i = 0; i < v->size(); ++i) {
      const json& item = (*v)[i];
      if (!item.is_string()) {
        return base::Fail(TypeError(path + "[" + std::to_string(i) + "]", "string", item));
      }
      items.push_back(item.get<std::string>());
    }
    out = std::move(items);
    return base::Ok();
  }

  // decode receives each item with its indexed path and returns a Result. The first failing item
  // stops the loop, and its error, which already names the full path, is passed up. out is cleared
  // first, so decoded items replace the old contents rather than append to them.
  template <class T, class Decode>
  base::Status List(std::string_view key, std::vector<T>& out, Decode decode) const {
    const json* v = find(key);
    if (v == nullptr) return base::Ok();
    std::string path = Member(path_, key);
    if (!v->is_array()) return base::Fail(TypeError(path, "array", *v));
    out.clear();
    for (size_t i = 0; i < v->size(); ++i) {
      auto item = decode((*v)[i], path + "[" + std::to_string(i) + "]");
      if (!item) return base::Fail(item.error());
      out.push_back(std::move(*item));
    }
    return base::Ok();
  }

 private:
  // A present null counts as absent, so "name": null leaves the field's default.
  const json* find(std::string_view key) const {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }

  const json& obj_;
  std::string_view path_;
};

// The one shape of every record decoder: the value must be an object, then `fields` reads its
// members into a default record.
template <class T>
base::Result<T> DecodeRecord(const json& j, std::string_view path,
                             base::Status (*fields)(const Fields&, T&)) {
  // fields is a plain function pointer, so only capture-free lambdas fit. The record starts
  // default-constructed, so skipped keys keep their zero values, and VANTOR_TRY passes up the
  // first failure.
  Fields f(j, path);
  VANTOR_TRY(f.Check());
  T out;
  VANTOR_TRY(fields(f, out));
  return out;
}

// Serves as List's decode callback for catalog projects; path is then the indexed item path, such
// as "data.projects[0]".
base::Result<ProjectRef> DecodeProjectRef(const json& j, std::string_view path) {
  return DecodeRecord<ProjectRef>(j, path, [](const Fields& f, ProjectRef& p) -> base::Status {
    VANTOR_TRY(f.Str("velmoraProjectId", p.VelmoraProjectID));
    VANTOR_TRY(f.Str("name", p.Name));
    VANTOR_TRY(f.Str("repoRoot", p.RepoRoot));
    return base::Ok();
  });
}

base::Result<WorkspaceRef> DecodeWorkspaceRef(const json& j, std::string_view path) {
  return DecodeRecord<WorkspaceRef>(j, path, [](const Fields& f, WorkspaceRef& w) -> base::Status {
    VANTOR_TRY(f.Str("velmoraProjectId", w.VelmoraProjectID));
    VANTOR_TRY(f.Str("velmoraTaskId", w.VelmoraTaskID));
    VANTOR_TRY(f.Str("rootDir", w.RootDir));
    VANTOR_TRY(f.Str("label", w.Label));
    VANTOR_TRY(f.Str("branch", w.Branch));
    VANTOR_TRY(f.Bool("archived", w.Archived));
    return base::Ok();
  });
}

}  // namespace

// Surrounding whitespace and newlines are trimmed from the address, and the test confirms that
// sub-second digits are dropped from the time.
RuntimeRegistration NewRuntimeRegistration(std::string_view listen_addr, int64_t pid,
                                           base::SysTime started_at) {
  RuntimeRegistration r;
  r.ListenAddr = std::string(base::TrimSpace(listen_addr));
  r.APIPrefix = std::string(kAPIPrefix);
  r.UIPrefix = std::string(kUIPrefix);
  r.PID = pid;
  r.StartedAt = base::FormatRFC3339UTC(started_at);
  return r;
}

base::OJson ToJson(const ProjectRef& p) {
  base::OJson o = base::OJson::object();
  o["velmoraProjectId"] = p.VelmoraProjectID;
  o["name"] = p.Name;
  o["repoRoot"] = p.RepoRoot;
  return o;
}

base::OJson ToJson(const WorkspaceRef& w) {
  base::OJson o = base::OJson::object();
  o["velmoraProjectId"] = w.VelmoraProjectID;
  // PutIfSet is used only for optional keys; the others are always written, even as "" or false.
  base::PutIfSet(o, "velmoraTaskId", w.VelmoraTaskID);
  o["rootDir"] = w.RootDir;
  base::PutIfSet(o, "label", w.Label);
  base::PutIfSet(o, "branch", w.Branch);
  o["archived"] = w.Archived;
  return o;
}

base::OJson ToJson(const Catalog& c) {
  base::OJson o = base::OJson::object();
  o["version"] = c.Version;
  o["generation"] = c.Generation;
  // Both arrays are written even when empty, so an empty catalog encodes projects and workspaces
  // as [].
  base::OJson projects = base::OJson::array();
  for (const auto& p : c.Projects) projects.push_back(ToJson(p));
  o["projects"] = std::move(projects);
  base::OJson workspaces = base::OJson::array();
  for (const auto& w : c.Workspaces) workspaces.push_back(ToJson(w));
  o["workspaces"] = std::move(workspaces);
  return o;
}

base::OJson ToJson(const Context& c) {
  base::OJson o = base::OJson::object();
  base::PutIfSet(o, "velmoraProjectId", c.VelmoraProjectID);
  base::PutIfSet(o, "velmoraTaskId", c.VelmoraTaskID);
  o["scope"] = c.Scope;
  // nullopt becomes an explicit null rather than an absent key, and an empty vector becomes [],
  // which keeps the two apart on the wire.
  if (c.RootDirs) {
    base::OJson dirs = base::OJson::array();
    for (const auto& d : *c.RootDirs) dirs.push_back(d);
    o["rootDirs"] = std::move(dirs);
  } else {
    o["rootDirs"] = nullptr;
  }
  base::PutIfSet(o, "label", c.Label);
  base::PutIfSet(o, "returnUrl", c.ReturnURL);
  return o;
}

base::OJson ToJson(const RuntimeRegistration& r) {
  base::OJson o = base::OJson::object();
  o["listenAddr"] = r.ListenAddr;
  o["apiPrefix"] = r.APIPrefix;
  o["uiPrefix"] = r.UIPrefix;
  o["pid"] = r.PID;
  o["startedAt"] = r.StartedAt;
  return o;
}

base::Result<Catalog> DecodeCatalog(const json& j, std::string_view path) {
  return DecodeRecord<Catalog>(j, path, [](const Fields& f, Catalog& c) -> base::Status {
    VANTOR_TRY(f.Int("version", c.Version));
    // Version is read as signed and generation as unsigned, matching their field types.
    VANTOR_TRY(f.Uint("generation", c.Generation));
    // A null or absent projects key leaves Projects empty; a present array replaces its contents.
    VANTOR_TRY(f.List("projects", c.Projects, DecodeProjectRef));
    VANTOR_TRY(f.List("workspaces", c.Workspaces, DecodeWorkspaceRef));
    return base::Ok();
  });
}

base::Result<Context> DecodeContext(const json& j, std::string_view path) {
  return DecodeRecord<Context>(j, path, [](const Fields& f, Context& c) -> base::Status {
    VANTOR_TRY(f.Str("velmoraProjectId", c.VelmoraProjectID));
    VANTOR_TRY(f.Str("velmoraTaskId", c.VelmoraTaskID));
    VANTOR_TRY(f.Str("scope", c.Scope));
    VANTOR_TRY(f.StrList("rootDirs", c.RootDirs));
    VANTOR_TRY(f.Str("label", c.Label));
    VANTOR_TRY(f.Str("returnUrl", c.ReturnURL));
    return base::Ok();
  });
}

base::Result<RuntimeRegistration> DecodeRuntimeRegistration(const json& j, std::string_view path) {
  return DecodeRecord<RuntimeRegistration>(
      j, path, [](const Fields& f, RuntimeRegistration& r) -> base::Status {
        VANTOR_TRY(f.Str("listenAddr", r.ListenAddr));
        VANTOR_TRY(f.Str("apiPrefix", r.APIPrefix));
        VANTOR_TRY(f.Str("uiPrefix", r.UIPrefix));
        VANTOR_TRY(f.Int("pid", r.PID));
        VANTOR_TRY(f.Str("startedAt", r.StartedAt));
        return base::Ok();
      });
}

}  // namespace vantor::velmorahost
