#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

// The `${NAME}` / `${NAME:-default}` reference syntax shared by env files, task files and paths,
// matched by hand: inputs come from users and can be large, so matching must stay linear.
namespace vantor::envfile {

// One reference inside a text.
struct Reference {
  size_t begin = 0;  // offset of the "$"
  size_t end = 0;    // offset just past the closing "}"
  std::string_view name;
  bool has_default = false;
  std::string_view default_text;  // up to the first "}", never expanded itself
};

// Finds the references of one text from left to right. Searches must move forward (each `pos`
// at least the previous one): the scanner remembers where the next "}" is so that many
// unterminated "${A:-" do not make a search quadratic.
class ReferenceScanner {
 public:
  explicit ReferenceScanner(std::string_view s) : s_(s) {}
  // The leftmost reference starting at or after `pos`.
  std::optional<Reference> Next(size_t pos);

 private:
  size_t FindClose(size_t from);

  std::string_view s_;
  bool close_known_ = false;
  size_t close_from_ = 0;
  size_t close_at_ = std::string_view::npos;
};

// The value of a variable of the daemon's own environment, if set. The view is valid until the
// environment is changed.
std::optional<std::string_view> ProcessEnv(std::string_view name);

// The daemon's environment indexed on first use, for the many lookups of one set expansion. Like
// ProcessEnv, its views are valid until the environment is changed.
class ProcessEnvSnapshot {
 public:
  std::optional<std::string_view> operator()(std::string_view name);

 private:
  bool built_ = false;
  std::unordered_map<std::string_view, std::string_view> vars_;
};

// Appends `s` to `out` with each reference replaced in one left-to-right pass (substituted text
// is not scanned again): by lookup(name) when that yields a value, else by the default text,
// else by the reference itself when keep_unresolved, else by nothing. Stops and returns false as
// soon as `out` would grow past `limit` bytes.
template <class Lookup>
bool ExpandReferences(std::string_view s, Lookup&& lookup, bool keep_unresolved, size_t limit,
                      std::string& out) {
  ReferenceScanner scanner(s);
  size_t last = 0;
  while (auto ref = scanner.Next(last)) {
    std::string_view lit = s.substr(last, ref->begin - last);
    std::string_view rep;
    std::optional<std::string_view> found = lookup(ref->name);
    if (found) {
      rep = *found;
    } else if (ref->has_default) {
      rep = ref->default_text;
    } else if (keep_unresolved) {
      rep = s.substr(ref->begin, ref->end - ref->begin);
    }
    if (out.size() + lit.size() + rep.size() > limit) return false;
    out.append(lit);
    out.append(rep);
    last = ref->end;
  }
  if (out.size() + (s.size() - last) > limit) return false;
  out.append(s.substr(last));
  return true;
}

// While alive, marks on this thread where a value refers to itself and takes the value it had
// before every layer (the inherited one, or nothing): such a reference expands to Mark(name)
// instead. A shell that runs after other scripts (login files) can then rebuild the value from
// the variable's value at that point. Marks are text nobody writes by chance: each set has a
// random nonce, and a mark is "\x01" nonce name "\x02".
class SelfReferenceMarks {
 public:
  SelfReferenceMarks();
  ~SelfReferenceMarks();
  SelfReferenceMarks(const SelfReferenceMarks&) = delete;
  SelfReferenceMarks& operator=(const SelfReferenceMarks&) = delete;

  std::string Mark(std::string_view name) const;
  const std::string& Nonce() const { return nonce_; }
  // The marks of this thread; null when none are alive.
  static const SelfReferenceMarks* Current();

 private:
  std::string nonce_;
  const SelfReferenceMarks* outer_;
};

// True when `s` may hold a reference; texts without "${" expand to themselves.
inline bool MayHoldReference(std::string_view s) { return s.find("${") != std::string_view::npos; }

}  // namespace vantor::envfile
