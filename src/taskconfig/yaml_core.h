#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// A generic YAML value tree with the scalar resolution task files rely on: plain scalars resolve
// to null, booleans, integers, floats or strings by the YAML 1.2 core rules, quoted and block
// scalars are strings. This part reports errors as text so that it also builds where the
// standard library has no std::expected (the fuzz targets); yaml_value.h wraps it.
namespace vantor::taskconfig {

struct YamlValue {
  enum class Kind { Null, Bool, Int, Float, String, Sequence, Mapping };

  Kind kind = Kind::Null;
  bool boolean = false;
  int64_t integer = 0;
  double number = 0;
  std::string text;                          // Kind::String
  std::vector<YamlValue> items;              // Kind::Sequence
  std::map<std::string, YamlValue> entries;  // Kind::Mapping; keys are the scalar texts

  static YamlValue Null() { return {}; }
  static YamlValue Bool(bool b);
  static YamlValue Int(int64_t i);
  static YamlValue Float(double d);
  static YamlValue String(std::string s);
  static YamlValue Sequence(std::vector<YamlValue> items = {});
  static YamlValue Mapping(std::map<std::string, YamlValue> entries = {});

  bool IsNull() const { return kind == Kind::Null; }
  bool IsString() const { return kind == Kind::String; }
  bool IsMapping() const { return kind == Kind::Mapping; }
  bool IsSequence() const { return kind == Kind::Sequence; }
  bool IsScalar() const { return kind != Kind::Sequence && kind != Kind::Mapping; }
  // The entry for key in a mapping, or nullptr.
  const YamlValue* Find(std::string_view key) const;

  friend bool operator==(const YamlValue& a, const YamlValue& b);
};

// Bounds that keep hostile documents (alias bombs, deep nesting) cheap to reject. Counted after
// alias expansion, since that is what the rest of the loader walks.
struct YamlLimits {
  size_t max_depth = 128;
  size_t max_nodes = 200000;
  size_t max_scalar_bytes = 16 << 20;
};

// Running totals shared by several ParseYaml calls (for example one task and its includes).
struct YamlBudget {
  size_t nodes = 0;
  size_t scalar_bytes = 0;
};

// Parses a single YAML document into `out`; returns "" on success, else the error. An empty
// stream gives a null value; a second document, a duplicate mapping key, a recursive alias or a
// breach of the limits is an error. Errors read "yaml: line L, column C: <reason>" (1-based).
std::string ParseYamlDocument(std::string_view text, const YamlLimits& limits, YamlBudget& budget,
                              YamlValue& out);

// Resolves the text of a plain scalar by the YAML 1.2 core schema (~/null, true/false, decimal,
// 0o octal and 0x hex integers, floats with .inf/.nan); everything else is a string. An integer
// outside the 64-bit range is read as a float.
YamlValue ResolvePlainScalar(std::string_view s);

// The shortest digits that read back as the same double, in exponent form when the decimal
// exponent is below -4 or at least 6 ("1e+06", "1e-05"), plain otherwise ("1", "1.1", "100000");
// ".inf", "-.inf", ".nan" for the specials.
std::string FormatFloat(double d);

// The text a scalar carries in an encoded document: numbers in their shortest form, "true" /
// "false", "" for null. Collections give "".
std::string ScalarText(const YamlValue& v);

// Merges `over` onto `base`: mappings merge key by key recursively, anything else (lists
// included) replaces the old value whole.
void MergeYaml(YamlValue& base, YamlValue over);

// True when following keys from the top mapping, one mapping level per key, reaches an entry
// (whatever its value, null included).
bool yamlHasPath(const YamlValue& doc, const std::vector<std::string>& keys);

// Parses a duration into nanoseconds: an optional sign, then one or more decimal numbers with
// optional fraction and a unit (ns, us, µs, ms, s, m, h); a lone "0" is accepted. Returns "" on
// success, else the error.
std::string ParseDurationNs(std::string_view s, int64_t& out);

// "a mapping", "a string \"x\"", "an integer 3" ...: how a value is named in decode errors.
std::string DescribeYaml(const YamlValue& v);

}  // namespace vantor::taskconfig
