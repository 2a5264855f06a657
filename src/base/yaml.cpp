#include "base/yaml.h"

#include <yaml-cpp/eventhandler.h>

#include <exception>
#include <map>
#include <sstream>
#include <utility>

#include "base/strings.h"

namespace vantor::base::yaml {
namespace {

constexpr std::string_view kYamlTag = "tag:yaml.org,2002:";
constexpr size_t kShownScalarBytes = 40;

std::string Position(const YAML::Mark& m) {
  if (m.is_null()) return "yaml: ";
  return "yaml: line " + std::to_string(m.line + 1) + ", column " + std::to_string(m.column + 1) +
         ": ";
}

Error FromException(const YAML::Exception& e) {
  return Error::New(Position(e.mark) + ToValidUtf8(e.msg));
}

// Walks the event stream once before the tree is built: yaml-cpp neither reports duplicate keys
// nor a document that starts without "---", and the tree no longer shows either.
class Guard : public YAML::EventHandler {
 public:
  const Error& Err() const { return err_; }
  const YAML::Mark& DocStart() const { return doc_start_; }

  void OnDocumentStart(const YAML::Mark& mark) override {
    doc_start_ = mark;
    stack_.clear();
  }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t) override {
    static const std::string kNullKey("\0null", 5);
    Node(mark, &kNullKey);
    Done();
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override {
    Node(mark, nullptr);
    Done();
  }
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                const std::string& value) override {
    Node(mark, &value);
    Done();
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    Node(mark, nullptr);
    stack_.push_back(Frame{false, true, {}});
  }
  void OnSequenceEnd() override { Pop(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {
    Node(mark, nullptr);
    stack_.push_back(Frame{true, true, {}});
  }
  void OnMapEnd() override { Pop(); }

 private:
  struct Frame {
    bool map;
    bool want_key;
    std::map<std::string, int> keys;  // key text -> 1-based line of its first use
  };

  // A node starts; `key` is its text when it is a scalar (or null) that can be compared.
  void Node(const YAML::Mark& mark, const std::string* key) {
    if (stack_.empty() || !stack_.back().map || !stack_.back().want_key || key == nullptr) return;
    auto [it, fresh] = stack_.back().keys.emplace(*key, mark.line + 1);
    if (fresh || !err_.Empty()) return;
    std::string shown = (*key)[0] == '\0' ? "null" : Quote(*key);
    err_ = Error::New(Position(mark) + "duplicate key " + shown + " (first at line " +
                      std::to_string(it->second) + ")");
  }
  // A node ended: in a mapping, keys and values alternate.
  void Done() {
    if (!stack_.empty() && stack_.back().map) stack_.back().want_key = !stack_.back().want_key;
  }
  void Pop() {
    if (!stack_.empty()) stack_.pop_back();
    Done();
  }

  std::vector<Frame> stack_;
  YAML::Mark doc_start_;
  Error err_;
};

std::string Describe(const YAML::Node& n) {
  std::string kind = KindName(n);
  if (!n.IsScalar()) return kind;
  std::string_view text = n.Scalar();
  if (text.size() <= kShownScalarBytes) return kind + " " + Quote(text);
  return kind + " " + Quote(text.substr(0, kShownScalarBytes)) + "...";
}

Error Mismatch(const YAML::Node& n, std::string_view into, std::string_view key) {
  std::string msg = "cannot decode " + Describe(n) + " into " + std::string(into);
  if (!key.empty()) msg += " for key " + Quote(key);
  return ErrorAt(n, msg);
}

// The value of `key` in mapping m; an undefined node when absent (or m is null).
YAML::Node Lookup(const YAML::Node& m, std::string_view key) {
  if (!m.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
  const YAML::Node& cm = m;  // the non-const operator[] would insert the key
  return cm[std::string(key)];
}

bool Absent(const YAML::Node& v) { return !v.IsDefined() || v.IsNull(); }

// Runs a decoding step, turning a stray yaml-cpp exception into an error value.
template <class F>
Status Guarded(F&& f) {
  try {
    return f();
  } catch (const YAML::Exception& e) {
    return Fail(FromException(e));
  } catch (const std::exception& e) {
    return Fail(std::string("yaml: ") + e.what());
  }
}

}  // namespace

Result<YAML::Node> Parse(std::string_view text) {
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    Guard guard;
    int docs = 0;
    while (parser.HandleNextDocument(guard)) {
      if (!guard.Err().Empty()) return Fail(guard.Err());
      if (++docs > 1)
        return Fail(Error::New(Position(guard.DocStart()) + "more than one document"));
    }
    if (docs == 0) return YAML::Node(YAML::NodeType::Null);
    return YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return Fail(FromException(e));
  } catch (const std::exception& e) {
    return Fail(std::string("yaml: ") + e.what());
  }
}

Error ErrorAt(const YAML::Node& n, std::string_view msg) {
  YAML::Mark mark = YAML::Mark::null_mark();
  if (n.IsDefined()) mark = n.Mark();
  return Error::New(Position(mark) + std::string(msg));
}

std::string KindName(const YAML::Node& n) {
  if (!n.IsDefined() || n.IsNull()) return "!!null";
  if (n.IsMap()) return "!!map";
  if (n.IsSequence()) return "!!seq";
  const std::string& tag = n.Tag();
  if (tag == "!") return "!!str";  // quoted or block scalar
  if (tag.starts_with(kYamlTag)) return "!!" + tag.substr(kYamlTag.size());
  if (tag != "?") return tag;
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
    if (Absent(v)) return Ok();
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
      if (Absent(item)) {
        items.emplace_back();
      } else if (item.IsScalar()) {
        items.push_back(item.Scalar());
      } else {
        return Fail(Mismatch(item, "string", std::string(key) + "[" + std::to_string(i) + "]"));
      }
    }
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
      items.push_back(Absent(item) ? YAML::Node(YAML::NodeType::Null) : item);
    }
    out = std::move(items);
    return Ok();
  });
}

}  // namespace vantor::base::yaml
