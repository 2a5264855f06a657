/*
 * Lexical operations on slash-separated paths. Clean normalizes a path by splitting it into
 * elements and rebuilding it. Join, Dir and Abs all finish through Clean, so their results share
 * its form. Rel compares two cleaned paths element by element. Only Abs touches the system, to
 * read the working directory.
 */
#include "base/paths.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/strings.h"

namespace vantor::base::path {

std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    size_t j = i;
    while (j < p.size() && p[j] != '/') ++j;
    std::string_view el = p.substr(i, j - i);
    i = j;
    if (el.empty() || el == ".") continue;
    // A ".." cancels the previous real element. When there is nothing to cancel, it is dropped in
    // a rooted path, since "/.." is "/", and kept in a relative one. For "a/../..", "a" is popped
    // and the second ".." is kept, giving "..".
    if (el == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool any = false;
  for (auto part : parts) {
    if (part.empty()) continue;
    if (any) joined += '/';
    joined += part;
    any = true;
  }
  if (!any) return "";
  return Clean(joined);
}

std::string Join(std::string_view a, std::string_view b) { return Join({a, b}); }

std::string Dir(std::string_view p) {
  size_t k = p.rfind('/');
  if (k == std::string_view::npos) return Clean("");
  // The kept prefix includes the last slash, so "/a" gives Clean("/") = "/".
  return Clean(p.substr(0, k + 1));
}

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 0 && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "/";
  size_t k = p.rfind('/');
  if (k != std::string_view::npos) p = p.substr(k + 1);
  return std::string(p);
}

std::string Ext(std::string_view p) {
  // Scans backward and stops at the first slash, so dots in directory names never count.
  for (size_t i = p.size(); i > 0; --i) {
    char c = p[i - 1];
    if (c == '/') break;
    if (c == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

bool IsAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }

bool IsPlainName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

Status CheckPlainName(std::string_view field, std::string_view name) {
  if (IsPlainName(name)) return Ok();
  return Fail(std::string(field) + " " + Quote(name) +
              ": a name may not contain \"/\", \"\\\" or control characters, nor be \".\" or "
              "\"..\"");
}

Result<std::string> Abs(std::string_view p) {
  if (IsAbs(p)) return Clean(p);
  std::string buf(4096, '\0');
  // getcwd fails with ERANGE while the buffer is too small, so the buffer doubles until the path
  // fits.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return Fail(Error::Errno("getwd", errno));
    buf.resize(buf.size() * 2);
  }
  buf.resize(buf.find('\0'));
  return Join(buf, p);
}

Result<std::string> Rel(std::string_view base_in, std::string_view target_in) {
  std::string base = Clean(base_in), target = Clean(target_in);
  if (base == target) return std::string(".");
  if (base == ".") base.clear();
  const bool base_slashed = !base.empty() && base[0] == '/';
  const bool target_slashed = !target.empty() && target[0] == '/';
  if (base_slashed != target_slashed) {
    return Fail("Rel: can't make " + std::string(target_in) + " relative to " +
                std::string(base_in));
  }
  size_t bl = base.size(), tl = target.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  // Walks both paths one element at a time: b0/t0 mark where the current element starts and bi/ti
  // where it ends. For "/a/b" against "/a/x", the empty root element and "a" match, then "b"
  // differs from "x" with b0 = t0 = 3.
  while (true) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && target[ti] != '/') ++ti;
    if (std::string_view(target).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0))
      break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // An unmatched ".." in base leaves the way up to the common part unknown, so there is no answer.
  if (std::string_view(base).substr(b0, bi - b0) == "..") {
    return Fail("Rel: can't make " + std::string(target_in) + " relative to " +
                std::string(base_in));
  }
  if (b0 != bl) {
    // Emits one ".." per remaining base element, which is the number of separators plus one. For
    // "/a/b" to "/a/x" the rest of base is "b", giving "../x".
    size_t seps = 0;
    for (size_t k = b0; k < bl; ++k) seps += base[k] == '/';
    std::string out = "..";
    for (size_t k = 0; k < seps; ++k) out += "/..";
    if (t0 != tl) out += "/" + target.substr(t0);
    return out;
  }
  return target.substr(t0);
}

}  // namespace vantor::base::path
