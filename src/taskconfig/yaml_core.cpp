/*
 * Turns YAML text into a YamlValue tree and provides helpers that work on that tree. yaml-cpp's
 * parser sends events to TreeBuilder. TreeBuilder keeps a stack of open sequences and mappings,
 * resolves each scalar from its tag or with ResolvePlainScalar, and copies each alias target in
 * full. It charges every node and scalar byte to a caller-owned YamlBudget, which is checked
 * against YamlLimits. ParseYamlDocument runs the builder on the first document, then runs a
 * do-nothing handler to detect a second one, and turns parser exceptions into "yaml: line, column"
 * text. FormatFloat, ScalarText, MergeYaml, yamlHasPath and ParseDurationNs work on finished
 * values or plain strings.
 */
#include "taskconfig/yaml_core.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <sstream>

#include "base/strings.h"

namespace vantor::taskconfig {

YamlValue YamlValue::Bool(bool b) {
  YamlValue v;
  v.kind = Kind::Bool;
  v.boolean = b;
  return v;
}

YamlValue YamlValue::Int(int64_t i) {
  YamlValue v;
  v.kind = Kind::Int;
  v.integer = i;
  return v;
}

YamlValue YamlValue::Float(double d) {
  YamlValue v;
  v.kind = Kind::Float;
  v.number = d;
  return v;
}

YamlValue YamlValue::String(std::string s) {
  YamlValue v;
  v.kind = Kind::String;
  v.text = std::move(s);
  return v;
}

YamlValue YamlValue::Sequence(std::vector<YamlValue> items) {
  YamlValue v;
  v.kind = Kind::Sequence;
  v.items = std::move(items);
  return v;
}

YamlValue YamlValue::Mapping(std::map<std::string, YamlValue> entries) {
  YamlValue v;
  v.kind = Kind::Mapping;
  v.entries = std::move(entries);
  return v;
}

// Any non-mapping gives nullptr, so callers can look up keys without checking the kind first. The
// returned pointer points into entries, so it is valid only while this value is alive and
// unchanged.
const YamlValue* YamlValue::Find(std::string_view key) const {
  if (kind != Kind::Mapping) return nullptr;
  auto it = entries.find(std::string(key));
  return it == entries.end() ? nullptr : &it->second;
}

// Only the field that belongs to the shared kind is compared; the other fields are ignored.
bool operator==(const YamlValue& a, const YamlValue& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case YamlValue::Kind::Null:
      return true;
    case YamlValue::Kind::Bool:
      return a.boolean == b.boolean;
    case YamlValue::Kind::Int:
      return a.integer == b.integer;
    case YamlValue::Kind::Float:
      // NaN counts as equal to NaN so that a tree holding .nan equals a copy of itself; plain ==
      // would return false. 0.0 and -0.0 also compare equal.
      return a.number == b.number || (std::isnan(a.number) && std::isnan(b.number));
    case YamlValue::Kind::String:
      return a.text == b.text;
    case YamlValue::Kind::Sequence:
      return a.items == b.items;
    case YamlValue::Kind::Mapping:
      return a.entries == b.entries;
  }
  // Reached only for a kind value outside the enum.
  return false;
}
// ---- scalar resolution ----

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// An empty string gives false, so "0x" with no digits, or a lone "-", is never taken as a number.
bool AllOf(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

bool IsOctDigit(char c) { return c >= '0' && c <= '7'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsCoreFloat(std::string_view s) {
  // Scans the optional sign, integer digits, fraction and exponent in order; each part advances i.
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t int_digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++int_digits;
  size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++frac_digits;
    // Rejects "." and "-." on their own, but accepts "1." and ".5".
    if (int_digits == 0 && frac_digits == 0) return false;
  } else if (int_digits == 0) {
    // Neither digits nor a dot, as in "e5" or "+".
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exp_digits;
    // An exponent marker needs digits after it: "1e" and "1e+" are rejected.
    if (exp_digits == 0) return false;
  }
  // Any trailing character, as in "1.5x", means the text is not a float.
  return i == s.size();
}

// Parses into an unsigned value so that the magnitude of INT64_MIN (2^63) still fits. from_chars
// fails on empty input, on a sign, and on values past the uint64 range.
std::optional<int64_t> ParseInt64(std::string_view digits, int base, bool negative) {
  uint64_t u = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
  // The end-pointer check rejects any trailing characters that are not digits.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  if (negative) {
    // A negative value may reach 2^63. The unsigned 0 - u wraps, and the conversion (modular since
    // C++20) maps 2^63 to INT64_MIN, so "-9223372036854775808" fits.
    if (u > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return static_cast<int64_t>(0 - u);
  }
  if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(u);
}

}  // namespace

YamlValue ResolvePlainScalar(std::string_view s) {
  // Checking for empty here also guards the s[0] reads further down. The null and bool spellings
  // are tested before any number rule.
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return YamlValue::Null();
  if (s == "true" || s == "True" || s == "TRUE") return YamlValue::Bool(true);
  if (s == "false" || s == "False" || s == "FALSE") return YamlValue::Bool(false);
  // Only the lowercase prefix counts. "0o9" fails the digit test and in the end stays a string. A
  // valid octal that overflows also becomes a string, not a float.
  if (s.starts_with("0o") && AllOf(s.substr(2), IsOctDigit)) {
    if (auto v = ParseInt64(s.substr(2), 8, false)) return YamlValue::Int(*v);
    return YamlValue::String(std::string(s));
  }
  // "0X1F" does not match here and ends up as a string.
  if (s.starts_with("0x") && AllOf(s.substr(2), IsHexDigit)) {
    if (auto v = ParseInt64(s.substr(2), 16, false)) return YamlValue::Int(*v);
    return YamlValue::String(std::string(s));
  }
  {
    // Example: "-12" gives digits "12" with negative set, so the result is Int -12; "+7" gives 7.
    bool negative = s[0] == '-';
    std::string_view digits = (s[0] == '-' || s[0] == '+') ? s.substr(1) : s;
    if (AllOf(digits, IsDigit)) {
      // "99999999999999999999" fails ParseInt64 but passes IsCoreFloat below, so it becomes a
      // Float of about 1e20.
      if (auto v = ParseInt64(digits, 10, negative)) return YamlValue::Int(*v);
      // Too large for 64 bits: still a number, kept as a float.
    }
  }
  if (IsCoreFloat(s)) {
    // strtod needs a NUL-terminated string, and a string_view need not end in one, so the text is
    // copied first.
    std::string copy(s);
    return YamlValue::Float(std::strtod(copy.c_str(), nullptr));
  }
  // The sign is stripped so that "+.inf" and "-.Inf" are accepted, and the sign then picks the
  // infinity's sign.
  std::string_view mag = (s[0] == '-' || s[0] == '+') ? s.substr(1) : s;
  if (mag == ".inf" || mag == ".Inf" || mag == ".INF") {
    return YamlValue::Float(s[0] == '-' ? -HUGE_VAL : HUGE_VAL);
  }
  // NaN takes no sign: "-.nan" stays a string.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return YamlValue::Float(std::nan(""));
  return YamlValue::String(std::string(s));
}

// to_chars without a precision writes the shortest text that reads back as the same double. The
// exponent is read back from the scientific form to choose between that form and fixed notation.
std::string FormatFloat(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d < 0 ? "-.inf" : ".inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, sci.ptr - buf);
  int exp = 0;
  auto e = s.find('e');
  std::string_view exp_text = s.substr(e + 1);
  // from_chars does not accept a leading '+', so it is stripped first.
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  // Examples: 1e6 has exponent 6 and stays "1e+06". 123456.0 has exponent 5 and is rewritten as
  // "123456". 0.0001 has exponent -4 and becomes "0.0001". 0.0 becomes "0".
  if (exp < -4 || exp >= 6) return std::string(s);
  auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, fixed.ptr - buf);
}

// Integral floats print without ".0", so Float 1.0 and Int 1 both give "1".
std::string ScalarText(const YamlValue& v) {
  switch (v.kind) {
    case YamlValue::Kind::Bool:
      return v.boolean ? "true" : "false";
    case YamlValue::Kind::Int:
      return std::to_string(v.integer);
    case YamlValue::Kind::Float:
      return FormatFloat(v.number);
    case YamlValue::Kind::String:
      return v.text;
    default:
      // Null, Sequence and Mapping all give "".
      return "";
  }
}
// ---- parsing ----

namespace {

// Tags are matched against this prefix, the expanded form of the !! shorthand.
constexpr const char* kTagPrefix = "tag:yaml.org,2002:";

// Mark fields count from 0; the message shows them counted from 1.
std::string At(const YAML::Mark& m) {
  return "line " + std::to_string(m.line + 1) + ", column " + std::to_string(m.column + 1);
}

// Builds a YamlValue from the parser's events. Aliases are copied, so every copy counts against
// the limits; after the first error the remaining events of the document are ignored (the
// parser cannot be stopped without an exception crossing our code).
class TreeBuilder : public YAML::EventHandler {
 public:
  // Keeps references to limits and budget, so both must outlive the builder. The budget is updated
  // even when the parse later fails.
  TreeBuilder(const YamlLimits& limits, YamlBudget& budget) : limits_(limits), budget_(budget) {}

  // err_ is set once; after that every handler returns early, which makes the builder ignore all
  // remaining events.
  bool Failed() const { return !err_.empty(); }
  const std::string& Err() const { return err_; }
  // Moves the root out, so it should be called once, after a successful parse.
  YamlValue TakeRoot() { return std::move(root_); }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  // A null costs one node and no bytes. The empty key_text makes a null key read as "".
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    if (Failed() || !Count(mark, 1, 0)) return;
    Remember(anchor, YamlValue::Null(), 1, 0, 1);
    Add(mark, YamlValue::Null(), "");
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    if (Failed()) return;
    auto it = anchors_.find(anchor);
    // This catches both an unknown anchor and one still open on the stack (marked done=false by
    // Open), as in "&a [*a]".
    if (it == anchors_.end() || !it->second.done) {
      return SetError(mark, "alias refers to a node that contains it");
    }
    const Anchored& a = it->second;
    // Uses the anchored subtree's stored height, so pasting a deep tree at a shallow point still
    // respects max_depth. Example: 3 open frames plus height 2 gives 5.
    if (stack_.size() + a.height > limits_.max_depth) return TooDeep(mark);
    // Each alias is charged the full size of its target: a 10-node anchor aliased 10 times costs
    // 100 nodes, which is what stops alias bombs.
    if (!Count(mark, a.nodes, a.bytes)) return;
    // An aliased key takes its text from ScalarText, so "&k 0x10" gives the key "0x10" but a later
    // "*k" used as a key gives "16".
    Add(mark, a.value, ScalarText(a.value), a.height);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    // Bytes are charged from the raw text length before the scalar is resolved.
    if (Failed() || !Count(mark, 1, value.size())) return;
    YamlValue v;
    // "?" marks a plain scalar with no explicit tag, so it goes through core-schema resolution.
    if (tag == "?") {
      v = ResolvePlainScalar(value);
    } else if (tag.starts_with(kTagPrefix) && tag != std::string(kTagPrefix) + "str") {
      v = ResolvePlainScalar(value);
      std::string want = tag.substr(std::string_view(kTagPrefix).size());
      // !!float also accepts an integer and converts it: "!!float 3" becomes Float 3.0. "!!int
      // 3.0" fails.
      bool ok = (want == "int" && v.kind == YamlValue::Kind::Int) ||
                (want == "float" &&
                 (v.kind == YamlValue::Kind::Float || v.kind == YamlValue::Kind::Int)) ||
                (want == "bool" && v.kind == YamlValue::Kind::Bool) ||
                (want == "null" && v.kind == YamlValue::Kind::Null);
      if (!ok) {
        // Other standard tags (!!binary, !!timestamp ...) carry their text as a string.
        if (want != "int" && want != "float" && want != "bool" && want != "null") {
          v = YamlValue::String(value);
        } else {
          // Example: "!!bool yes" fails, because under the core rules "yes" resolves to a string.
          return SetError(mark, "cannot read " + base::Quote(value) + " as !!" + want);
        }
      } else if (want == "float" && v.kind == YamlValue::Kind::Int) {
        v = YamlValue::Float(static_cast<double>(v.integer));
      }
    } else {
      // Quoted and block scalars, !!str and application tags are strings.
      v = YamlValue::String(value);
    }
    // A scalar anchor records 1 node, its byte count and a height of 1.
    Remember(anchor, v, 1, value.size(), 1);
    // Keys keep their source spelling, so "0x10" and "16" are different keys, while quoted "1" and
    // plain 1 clash as duplicates.
    Add(mark, std::move(v), value);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    // The collection's tag is ignored; only the kind of the new value matters.
    Open(mark, anchor, YamlValue::Sequence());
  }
  void OnSequenceEnd() override { Close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(mark, anchor, YamlValue::Mapping());
  }
  void OnMapEnd() override { Close(); }

 private:
  // One frame per open collection. The budget totals saved at open let Close work out how large
  // the finished subtree was for its anchor.
  struct Frame {
    YamlValue value;
    YAML::Mark mark;
    YAML::anchor_t anchor = 0;
    size_t nodes_before = 0;
    size_t bytes_before = 0;
    size_t height = 1;  // levels of this node and the deepest child
    // have_key and key hold a mapping key that is waiting for its value. key_lines maps each key
    // to its 1-based line, for the duplicate message.
    bool have_key = false;
    std::string key;
    std::map<std::string, int> key_lines;
  };
  // done stays false while the anchored collection is still open, which is how aliases to it are
  // recognised as cycles.
  struct Anchored {
    YamlValue value;
    size_t nodes = 0;
    size_t bytes = 0;
    size_t height = 0;
    bool done = false;
  };

  void SetError(const YAML::Mark& mark, const std::string& msg) {
    // Only the first error is kept; later messages are dropped.
    if (err_.empty()) err_ = At(mark) + ": " + msg;
  }
  void TooDeep(const YAML::Mark& mark) {
    SetError(mark, "nesting deeper than " + std::to_string(limits_.max_depth) + " levels");
  }

  // The totals are added before they are checked, so the budget keeps any overshoot. Because the
  // budget is shared, a later call starts from the earlier usage.
  bool Count(const YAML::Mark& mark, size_t nodes, size_t bytes) {
    budget_.nodes += nodes;
    budget_.scalar_bytes += bytes;
    if (budget_.nodes > limits_.max_nodes) {
      SetError(mark, "document too large: more than " + std::to_string(limits_.max_nodes) +
                         " nodes after alias expansion");
      return false;
    }
    if (budget_.scalar_bytes > limits_.max_scalar_bytes) {
      SetError(mark, "document too large: more than " + std::to_string(limits_.max_scalar_bytes) +
                         " bytes of scalars after alias expansion");
      return false;
    }
    return true;
  }

  void Remember(YAML::anchor_t anchor, const YamlValue& v, size_t nodes, size_t bytes,
                size_t height) {
    // Anchor id 0 means the node has no anchor.
    if (anchor == 0) return;
    anchors_[anchor] = Anchored{v, nodes, bytes, height, true};
  }

  // Each collection that is not pushed (after an error, too deep, or over budget) raises
  // ignored_depth_, so the matching Close pops nothing.
  void Open(const YAML::Mark& mark, YAML::anchor_t anchor, YamlValue v) {
    if (Failed()) {
      ++ignored_depth_;
      return;
    }
    // Example with max_depth 128: the 128th frame opens, the 129th is refused.
    if (stack_.size() + 1 > limits_.max_depth) {
      TooDeep(mark);
      ++ignored_depth_;
      return;
    }
    if (!Count(mark, 1, 0)) {
      ++ignored_depth_;
      return;
    }
    if (anchor != 0) anchors_[anchor] = Anchored{};  // in progress: aliases to it are cycles
    Frame f;
    f.value = std::move(v);
    f.mark = mark;
    f.anchor = anchor;
    // The minus 1 includes the collection's own node, just charged by Count, in its subtree total.
    f.nodes_before = budget_.nodes - 1;
    f.bytes_before = budget_.scalar_bytes;
    stack_.push_back(std::move(f));
  }

  void Close() {
    // After an error the stack is never touched again, even when ignored_depth_ is zero.
    if (ignored_depth_ > 0 || Failed()) {
      if (ignored_depth_ > 0) --ignored_depth_;
      return;
    }
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (f.have_key) {
      // A mapping ended after a key without a value cannot come from the parser, but stay safe.
      f.value.entries.emplace(f.key, YamlValue::Null());
    }
    if (f.anchor != 0) {
      // The subtree totals include any alias copies inside it, so aliasing this anchor charges
      // them again.
      anchors_[f.anchor] = Anchored{f.value, budget_.nodes - f.nodes_before,
                                    budget_.scalar_bytes - f.bytes_before, f.height, true};
    }
    size_t height = f.height;
    // A collection has no key text; if it lands in key position, Add rejects it as a non-scalar
    // key.
    std::string key_text;
    Add(f.mark, std::move(f.value), key_text, height);
  }

  void Add(const YAML::Mark& mark, YamlValue v, const std::string& key_text, size_t height = 1) {
    if (Failed()) return;
    // With no open collection, the value is the document root.
    if (stack_.empty()) {
      root_ = std::move(v);
      return;
    }
    Frame& top = stack_.back();
    // Heights propagate upward: a parent is always one level taller than its tallest child.
    top.height = std::max(top.height, height + 1);
    if (top.value.kind == YamlValue::Kind::Sequence) {
      top.value.items.push_back(std::move(v));
      return;
    }
    if (!top.have_key) {
      if (!v.IsScalar()) return SetError(mark, "mapping key must be a scalar");
      // A null key becomes "", so "~: 1" and "'': 2" in one mapping are reported as duplicates.
      top.key = v.IsNull() ? std::string() : key_text;
      top.have_key = true;
      auto [it, inserted] = top.key_lines.emplace(top.key, mark.line + 1);
      if (!inserted) {
        return SetError(mark, "mapping key " + base::Quote(top.key) + " already defined at line " +
                                  std::to_string(it->second));
      }
      return;
    }
    // Duplicates were already refused at the key step, so this emplace always inserts.
    top.value.entries.emplace(std::move(top.key), std::move(v));
    top.key.clear();
    top.have_key = false;
  }

  const YamlLimits& limits_;
  YamlBudget& budget_;
  std::vector<Frame> stack_;
  std::map<YAML::anchor_t, Anchored> anchors_;
  YamlValue root_;
  size_t ignored_depth_ = 0;
  std::string err_;
};

}  // namespace

std::string ParseYamlDocument(std::string_view text, const YamlLimits& limits, YamlBudget& budget,
                              YamlValue& out) {
  // out is reset first, so on any error the caller sees null.
  out = YamlValue::Null();
  TreeBuilder builder(limits, budget);
  try {
    // The text is copied into a std::string because istringstream needs an owned buffer.
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    // false means the stream held no document; out stays null and the result is success.
    if (!parser.HandleNextDocument(builder)) return "";
    // The parser does not stop on a builder error, so the error is checked once the document has
    // ended.
    if (builder.Failed()) return "yaml: " + builder.Err();
    // A second document is not part of the task; refuse it rather than drop it silently.
    class Ignore : public YAML::EventHandler {
     public:
      void OnDocumentStart(const YAML::Mark& m) override { mark = m; }
      void OnDocumentEnd() override {}
      void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
      void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
      void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                    const std::string&) override {}
      void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                           YAML::EmitterStyle::value) override {}
      void OnSequenceEnd() override {}
      void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                      YAML::EmitterStyle::value) override {}
      void OnMapEnd() override {}
      YAML::Mark mark;
    } rest;
    // The second document is parsed in full only to get its start mark. A syntax error inside it
    // raises an exception, which is reported as a parse error instead.
    if (parser.HandleNextDocument(rest)) {
      return "yaml: " + At(rest.mark) + ": more than one document";
    }
  } catch (const YAML::Exception& e) {
    // A builder error comes earlier in the text than the parser's exception, so it is reported
    // first.
    if (builder.Failed()) return "yaml: " + builder.Err();
    if (e.mark.is_null()) return "yaml: " + e.msg;
    return "yaml: " + At(e.mark) + ": " + e.msg;
  } catch (const std::exception& e) {
    // Other exceptions, such as std::bad_alloc, are returned as text.
    return std::string("yaml: ") + e.what();
  }
  out = builder.TakeRoot();
  return "";
}

// ---- merge and paths ----

void MergeYaml(YamlValue& base, YamlValue over) {
  // A null or scalar override also replaces a mapping. Example: base {a:{b:1,c:2}} merged with
  // over {a:{b:3}} gives {a:{b:3,c:2}}.
  if (!base.IsMapping() || !over.IsMapping()) {
    base = std::move(over);
    return;
  }
  for (auto& [key, value] : over.entries) {
    auto it = base.entries.find(key);
    if (it == base.entries.end()) {
      base.entries.emplace(key, std::move(value));
    } else {
      MergeYaml(it->second, std::move(value));
    }
  }
}

// An empty key list returns true, whatever the document is.
bool yamlHasPath(const YamlValue& doc, const std::vector<std::string>& keys) {
  const YamlValue* cur = &doc;
  for (const auto& key : keys) {
    // Find returns nullptr for any non-mapping, so a scalar or sequence partway along the path
    // ends the walk.
    cur = cur->Find(key);
    if (cur == nullptr) return false;
  }
  return true;
}

// ---- durations ----

namespace {

struct Unit {
  std::string_view name;
  uint64_t ns;
};
// Both micro-sign spellings mean microseconds. "m" is minutes; it never matches "ms", because the
// whole unit name is compared.
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xC2\xB5s", 1000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1000},  // U+03BC Greek small letter mu
    {"ms", 1000 * 1000},
    {"s", 1000ull * 1000 * 1000},
    {"m", 60ull * 1000 * 1000 * 1000},
    {"h", 3600ull * 1000 * 1000 * 1000},
};

// 2^63 is the magnitude of INT64_MIN. Positive results must stay at or below 2^63-1, which the
// final check enforces.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

}  // namespace

// Sums segments of number plus unit. Example: "1h30m" is 3600e9 + 1800e9 = 5400e9 ns, and "1.5s"
// is 1e9 + 5*(1e9/10) = 1.5e9 ns.
std::string ParseDurationNs(std::string_view orig, int64_t& out) {
  auto invalid = [&] { return "invalid duration " + base::Quote(orig); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only a bare "0" may omit the unit; "-0" gives 0, while "00" fails with a missing unit.
  if (s == "0") {
    out = 0;
    return "";
  }
  // An empty string, or a lone sign, is invalid.
  if (s.empty()) return invalid();
  uint64_t total = 0;
  while (!s.empty()) {
    // Each segment must start with a digit or a dot, so a sign in the middle, as in "1s-2s", is
    // invalid.
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();
    uint64_t whole = 0;
    bool pre = false;
    while (!s.empty() && IsDigit(s[0])) {
      // The check before multiplying keeps whole*10+digit from wrapping in uint64.
      if (whole > (kMaxMagnitude - 1) / 10) return invalid();
      whole = whole * 10 + static_cast<uint64_t>(s[0] - '0');
      if (whole > kMaxMagnitude) return invalid();
      s.remove_prefix(1);
      pre = true;
    }
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      while (!s.empty() && IsDigit(s[0])) {
        post = true;
        // Digits beyond 64-bit precision cannot change the result; skip them.
        if (!overflow && frac <= (INT64_MAX - 9) / 10) {
          frac = frac * 10 + static_cast<uint64_t>(s[0] - '0');
          scale *= 10;
        } else {
          overflow = true;
        }
        s.remove_prefix(1);
      }
    }
    // "." alone is invalid, while ".5s" and "5.s" are accepted.
    if (!pre && !post) return invalid();
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    if (i == 0) return "missing unit in duration " + base::Quote(orig);
    std::string_view unit_name = s.substr(0, i);
    s.remove_prefix(i);
    const Unit* unit = nullptr;
    for (const auto& u : kUnits) {
      if (u.name == unit_name) unit = &u;
    }
    if (unit == nullptr) {
      return "unknown unit " + base::Quote(unit_name) + " in duration " + base::Quote(orig);
    }
    // Refuses the segment if whole*ns would exceed 2^63.
    if (whole > kMaxMagnitude / unit->ns) return invalid();
    whole *= unit->ns;
    if (frac > 0) {
      // The fraction is scaled in double and truncated: "0.1s" gives 1*(1e9/10) = 1e8. Very long
      // fractions may lose a nanosecond to rounding.
      whole += static_cast<uint64_t>(static_cast<double>(frac) *
                                     (static_cast<double>(unit->ns) / scale));
      if (whole > kMaxMagnitude) return invalid();
    }
    total += whole;
    // Capping each step at 2^63 keeps total from ever wrapping.
    if (total > kMaxMagnitude) return invalid();
  }
  if (neg) {
    // A negative total may be exactly 2^63, which the unsigned wrap and conversion turn into
    // INT64_MIN.
    out = static_cast<int64_t>(0 - total);
    return "";
  }
  if (total > kMaxMagnitude - 1) return invalid();
  out = static_cast<int64_t>(total);
  return "";
}

// Strings are quoted with base::Quote and floats use FormatFloat, so messages show values as they
// would be written.
std::string DescribeYaml(const YamlValue& v) {
  switch (v.kind) {
    case YamlValue::Kind::Null:
      return "null";
    case YamlValue::Kind::Bool:
      return std::string("boolean ") + (v.boolean ? "true" : "false");
    case YamlValue::Kind::Int:
      return "integer " + std::to_string(v.integer);
    case YamlValue::Kind::Float:
      return "float " + FormatFloat(v.number);
    case YamlValue::Kind::String:
      return "string " + base::Quote(v.text);
    case YamlValue::Kind::Sequence:
      return "a sequence";
    case YamlValue::Kind::Mapping:
      return "a mapping";
  }
  return "a value";
}

}  // namespace vantor::taskconfig
