/*
 * Writes nlohmann ordered_json values as compact or two-space-indented JSON text, and parses text
 * back into a Result. Encode walks the value recursively and writes scalars directly. It hands
 * floats to AppendJsonFloat, and every string and object key to AppendJsonString. AppendJsonString
 * copies runs of plain ASCII in one append and checks the other bytes through DecodeRune.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace vantor::base {
namespace {

const char kHex[] = "0123456789abcdef";

// Appends v at nesting level depth, which only sets the indentation: two spaces per level, written
// before each element and before the closing bracket. Empty containers return early, so no newline
// lands between their brackets. With indent, [1,2] at depth 0 gives "[\n  1,\n  2\n]".
void Encode(std::string& out, const OJson& v, bool indent, int depth) {
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<size_t>(d) * 2, ' ');
  };
  switch (v.type()) {
    case OJson::value_t::null:
      out += "null";
      break;
    case OJson::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case OJson::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      break;
    case OJson::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      break;
    case OJson::value_t::number_float:
      AppendJsonFloat(out, v.get<double>());
      break;
    case OJson::value_t::string:
      AppendJsonString(out, v.get_ref<const std::string&>());
      break;
    case OJson::value_t::array: {
      if (v.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      bool first = true;
      for (const auto& el : v) {
        if (!first) out += ',';
        first = false;
        if (indent) newline(depth + 1);
        Encode(out, el, indent, depth + 1);
      }
      if (indent) newline(depth);
      out += ']';
      break;
    }
    case OJson::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (indent) newline(depth + 1);
        AppendJsonString(out, it.key());
        out += indent ? ": " : ":";
        Encode(out, it.value(), indent, depth + 1);
      }
      if (indent) newline(depth);
      out += '}';
      break;
    }
    default:
      out += "null";
  }
}

}  // namespace

void AppendJsonFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";  // JSON has no NaN/Inf
    return;
  }
  char buf[64];
  double a = std::fabs(f);
  // Fixed notation covers magnitudes from 1e-6 up to below 1e21; smaller nonzero values and larger
  // ones use scientific. to_chars without a precision gives the shortest text that reads back to
  // the same double, so 1.0 becomes "1".
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, f,
                           sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (sci) {
    // "1e-07" -> "1e-7"
    auto e = s.find('e');
    // Drops the exponent's leading zero only when at least two digits follow the sign, so one
    // digit always remains.
    if (e != std::string::npos && e + 3 < s.size() && s[e + 2] == '0') s.erase(e + 2, 1);
  }
  out += s;
}

namespace {

// True for ASCII bytes that go into a JSON string unchanged.
constexpr bool PlainAsciiByRule(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// The rule as a table: one load per byte in the long plain runs that make up most text.
struct PlainTable {
  bool plain[256];
  constexpr PlainTable() : plain() {
    for (int c = 0; c < 256; ++c) plain[c] = PlainAsciiByRule(static_cast<unsigned char>(c));
  }
};
constexpr PlainTable kPlain;

constexpr bool PlainAscii(unsigned char c) { return kPlain.plain[c]; }

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Copy the longest run that needs no escaping in one go.
    size_t run = i;
    while (run < s.size() && PlainAscii(static_cast<unsigned char>(s[run]))) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == s.size()) break;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default: {
          const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.append(esc, sizeof esc);
        }
      }
      ++i;
      continue;
    }
    auto [r, n] = DecodeRune(s, i);
    if (r < 0) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.data() + i, static_cast<size_t>(n));
    }
    i += static_cast<size_t>(n);
  }
  out += '"';
}

std::string EncodeJson(const OJson& v, bool indent) {
  std::string out;
  out.reserve(256);
  Encode(out, v, indent, 0);
  return out;
}

Result<nlohmann::json> ParseJson(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // nlohmann reports syntax errors by throwing; its message, which includes the position,
    // becomes the error value.
    return Fail(std::string(e.what()));
  }
}

void AppendNewMember(OJson& object, std::string key, OJson value) {
  // get_ref throws when object is not an object. emplace_back on the underlying vector does no key
  // search, so a key already present would be stored a second time rather than replaced.
  auto& members = object.get_ref<OJson::object_t&>();
  // The vector beneath the ordered map appends without looking at the members before.
  static_cast<OJson::object_t::Container&>(members).emplace_back(std::move(key), std::move(value));
}

std::vector<std::string> JsonStrings(const nlohmann::json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  // find on a non-object returns end(), so a j that is not an object also yields an empty list.
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace vantor::base
