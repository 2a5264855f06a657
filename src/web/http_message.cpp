/*
 * Implements the Request and Response accessors and setters, plus the percent-decoding and query
 * splitting that fill Request. Headers sit in a multimap ordered by HeaderNameLess, so a lookup in
 * any letter case lands on the same equal range. Values of one name keep their insertion order,
 * which NthValue walks to pick the id-th one. set_header refuses CR and LF in names and values,
 * and set_redirect and set_content inherit that refusal by going through it.
 */
#include "web/http_message.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "base/http_codec.h"

namespace vantor::web {
namespace {

// ASCII-only lowering that does not depend on the locale; bytes outside A-Z pass through
// unchanged.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool HasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

// Walks the equal range, counting id down; returns "" when the key has fewer than id+1 values,
// e.g. two "q" values and id 2.
template <typename Map>
std::string NthValue(const Map& m, const std::string& key, size_t id) {
  auto [it, end] = m.equal_range(key);
  for (; it != end; ++it, --id) {
    if (id == 0) return it->second;
  }
  return "";
}

}  // namespace

// Compares by lowercased bytes, so "X-Thing" and "x-thing" are equivalent keys and contains,
// count, erase and equal_range all ignore case.
bool HeaderNameLess::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return Lower(x) < Lower(y); });
}

bool Request::has_header(const std::string& key) const { return headers.contains(key); }
std::string Request::get_header_value(const std::string& key, size_t id) const {
  return NthValue(headers, key, id);
}
size_t Request::get_header_value_count(const std::string& key) const { return headers.count(key); }
bool Request::has_param(const std::string& key) const { return params.contains(key); }
std::string Request::get_param_value(const std::string& key, size_t id) const {
  return NthValue(params, key, id);
}

bool Response::has_header(const std::string& key) const { return headers.contains(key); }
std::string Response::get_header_value(const std::string& key, size_t id) const {
  return NthValue(headers, key, id);
}

void Response::set_header(const std::string& key, const std::string& val) {
  // The header is dropped silently; the caller gets no sign that it was refused.
  if (HasLineBreak(key) || HasLineBreak(val)) return;
  headers.emplace(key, val);
}

void Response::set_redirect(const std::string& url, int code) {
  // A URL with a line break leaves the response untouched, status included; a status outside
  // 300..399 becomes 302, so 200 gives 302.
  if (HasLineBreak(url)) return;
  set_header("Location", url);
  status = code >= 300 && code < 400 ? code : 302;
}

void Response::set_content(std::string s, const std::string& content_type) {
  body = std::move(s);
  // Erasing first keeps a single Content-Type in any case; if content_type carried a line break,
  // none remains.
  headers.erase("Content-Type");
  set_header("Content-Type", content_type);
}

void Response::set_content(const char* s, size_t n, const std::string& content_type) {
  set_content(std::string(s, n), content_type);
}

void Response::set_content_provider(size_t length, const std::string& content_type,
                                    ContentProvider provider) {
  // Same replacement as set_content, so a provider answer never carries two Content-Type headers.
  headers.erase("Content-Type");
  set_header("Content-Type", content_type);
  content_length = length;
  content_provider = std::move(provider);
}

std::string DecodeURL(const std::string& s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // A '%' needs two more characters after it: "%41" (i=0, size 3) decodes to 'A', while a
    // trailing "%" or "%4" stays literal.
    if (c == '%' && i + 2 < s.size()) {
      int hi = base::HexValue(s[i + 1]), lo = base::HexValue(s[i + 2]);
      // A negative HexValue means a non-hex character; the '%' is then kept and decoding resumes
      // at the next character, so "%zz" stays "%zz".
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += plus_is_space && c == '+' ? ' ' : c;
  }
  return out;
}

void ParseQuery(const std::string& query, Params& params) {
  // seen holds views into query, so repeats are judged on the raw pair text: a second "q=c" is
  // skipped, but "q=%63" would still count.
  std::set<std::string_view> seen;
  std::string_view rest(query);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // Empty pairs such as the gap in "&&" are skipped.
    if (pair.empty() || !seen.insert(pair).second) continue;
    auto eq = pair.find('=');
    std::string key(pair.substr(0, eq));
    // A pair with an empty key such as "=x" is dropped, while "flag" without '=' is kept with an
    // empty value.
    if (key.empty()) continue;
    std::string val(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // Key and value are decoded separately, after splitting, so an encoded '&' or '=' inside them
    // cannot split the pair.
    params.emplace(DecodeURL(key, true), DecodeURL(val, true));
  }
}

}  // namespace vantor::web
