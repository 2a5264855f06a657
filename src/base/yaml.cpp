/*
 * Wraps yaml-cpp for config decoding: parsing a document, naming a node's kind by tag and content,
 * and reading typed fields out of mappings. Every getter leaves its output untouched when the key
 * is missing or null and replaces it only on success. Guarded turns yaml-cpp and standard
 * exceptions into failed Status values, and errors carry the node's position through ErrorAt.
 */
#include "base/yaml.h"

#include <exception>
#include <utility>

#include "base/strings.h"
#include "base/yaml_guard.h"

namespace vantor::base::yaml {
namespace {

constexpr std::string_view kYamlTag = "tag:yaml.org,2002:";
constexpr size_t kShownScalarBytes = 40;

std::string Describe(const YAML::Node& n) {
  std::string kind = KindName(n);
  if (!n.IsScalar()) return kind;
  std::string_view text = n.Scalar();
  if (text.size() <= kShownScalarBytes) return kind + " " + Quote(text);
  // A 50-byte scalar shows its first 40 bytes followed by "...".
  return kind + " " + Quote(text.substr(0, kShownScalarBytes)) + "...";
}

Error Mismatch(const YAML::Node& n, std::string_view into, std::string_view key) {
  std::string msg = "cannot decode " + Describe(n) + " into " + std::string(into);
  // Messages read like "cannot decode !!str ... into bool for key ...", with key naming the field
  // or list item.
  if (!key.empty()) msg += " for key " + Quote(key);
  return ErrorAt(n, msg);
}

// The value of `key` in mapping m; an undefined node when absent (or m is null).
YAML::Node Lookup(const YAML::Node& m, std::string_view key) {
  if (!m.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
  const YAML::Node& cm = m;  // the non-const operator[] would insert the key
  return cm[std::string(key)];
}

// An explicit null counts as absent, just like a missing key.
bool Absent(const YAML::Node& v) { return !v.IsDefined() || v.IsNull(); }

// Runs a decoding step, turning a stray yaml-cpp exception into an error value.
template <class F>
Status Guarded(F&& f) {
  try {
    return f();
  } catch (const YAML::Exception& e) {
    return Fail(ExceptionText(e));
  } catch (const std::exception& e) {
    return Fail(std::string("yaml: ") + e.what());
  }
}

}  // namespace

Result<YAML::Node> Parse(std::string_view text) {
  YAML::Node out;
  // An empty string from ParseDocument means success.
  std::string err = ParseDocument(text, out);
  if (!err.empty()) return Fail(std::move(err));
  return out;
}

Error ErrorAt(const YAML::Node& n, std::string_view msg) {
  YAML::Mark mark = YAML::Mark::null_mark();
  // Undefined nodes have no mark, so the null mark is used for the prefix.
  if (n.IsDefined()) mark = n.Mark();
  return Error::New(PositionPrefix(mark) + std::string(msg));
}

std::string KindName(const YAML::Node& n) {
  if (!n.IsDefined() || n.IsNull()) return "!!null";
  if (n.IsMap()) return "!!map";
  if (n.IsSequence()) return "!!seq";
  const std::string& tag = n.Tag();
  // Quoted scalars carry the non-specific tag "!".
  if (tag == "!") return "!!str";  // quoted or block scalar
  // "tag:yaml.org,2002:int" becomes "!!int".
  if (tag.starts_with(kYamlTag)) return "!!" + tag.substr(kYamlTag.size());
  // Other explicit tags, such as a custom "!thing", are reported as written.
  if (tag != "?") return tag;
  // A plain scalar ("?") is tried as bool, then integer, then float, and is otherwise a string.
  if (DecodeBool(n)) return "!!bool";
  long long i;
  if (YAML::convert<long long>::decode(n, i)) return "!!int";
  double d;
  if (YAML::convert<double>::decode(n, d)) return "!!float";
  return "!!str";
}

std::optional<bool> DecodeBool(const YAML::Node& n) {
  if (!n.IsScalar()) return std::nullopt;
  const std::string& tag = n.Tag();
  // A quoted "true" has tag "!", so it is refused as a bool.
  if (tag != "?" && tag != std::string(kYamlTag) + "bool") return std::nullopt;
  bool b;
  if (!YAML::convert<bool>::decode(n, b)) return std::nullopt;
  return b;
}

Status CheckMapping(const YAML::Node& n, std::string_view key) {
  if (Absent(n) || n.IsMap()) return Ok();
  return Fail(Mismatch(n, "mapping", key));
}

Status GetString(const YAML::Node& m, std::string_view key, std::string& out) {
  return Guarded([&]() -> Status {
    YAML::Node v = Lookup(m, key);
    // Absent keys keep whatever default the caller put in out.
    if (Absent(v)) return Ok();
    // Any scalar is taken as text, so numbers and booleans decode as strings too.
    if (!v.IsScalar()) return Fail(Mismatch(v, "string", key));
    out = v.Scalar();
    return Ok();
  });
}

Status GetBool(const YAML::Node& m, std::string_view key, bool& out) {
  return Guarded([&]() -> Status {
    YAML::Node v = Lookup(m, key);
    if (Absent(v)) return Ok();
    auto b = DecodeBool(v);
    if (!b) return Fail(Mismatch(v, "bool", key));
    out = *b;
    return Ok();
  });
}

Status GetOptBool(const YAML::Node& m, std::string_view key, std::optional<bool>& out) {
  bool b = false;
  bool present = false;
  // Presence is probed first so an absent key leaves out as it was instead of turning it into
  // false.
  VANTOR_TRY(Guarded([&]() -> Status {
    present = !Absent(Lookup(m, key));
    return Ok();
  }));
  if (!present) return Ok();
  VANTOR_TRY(GetBool(m, key, b));
  out = b;
  return Ok();
}

Status GetStrings(const YAML::Node& m, std::string_view key, std::vector<std::string>& out) {
  return Guarded([&]() -> Status {
    YAML::Node v = Lookup(m, key);
    if (Absent(v)) return Ok();
    if (!v.IsSequence()) return Fail(Mismatch(v, "list of strings", key));
    std::vector<std::string> items;
    items.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      const YAML::Node item = std::as_const(v)[i];
      // Null list items become empty strings, keeping positions aligned.
      if (Absent(item)) {
        items.emplace_back();
      } else if (item.IsScalar()) {
        items.push_back(item.Scalar());
      } else {
        return Fail(Mismatch(item, "string", std::string(key) + "[" + std::to_string(i) + "]"));
      }
    }
    // out is assigned only after every item decoded, so a failure leaves it unchanged.
    out = std::move(items);
    return Ok();
  });
}

Status GetMapping(const YAML::Node& m, std::string_view key, YAML::Node& out) {
  return Guarded([&]() -> Status {
    YAML::Node v = Lookup(m, key);
    if (Absent(v)) return Ok();
    VANTOR_TRY(CheckMapping(v, key));
    out.reset(v);  // plain assignment would write through to the node `out` referred to
    return Ok();
  });
}

Status GetMappings(const YAML::Node& m, std::string_view key, std::vector<YAML::Node>& out) {
  return Guarded([&]() -> Status {
    YAML::Node v = Lookup(m, key);
    if (Absent(v)) return Ok();
    if (!v.IsSequence()) return Fail(Mismatch(v, "list of mappings", key));
    std::vector<YAML::Node> items;
    items.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      const YAML::Node item = std::as_const(v)[i];
      VANTOR_TRY(CheckMapping(item, std::string(key) + "[" + std::to_string(i) + "]"));
      // Null items are kept as null nodes so indexes match the source list.
      items.push_back(Absent(item) ? YAML::Node(YAML::NodeType::Null) : item);
    }
    out = std::move(items);
    return Ok();
  });
}

}  // namespace vantor::base::yaml
