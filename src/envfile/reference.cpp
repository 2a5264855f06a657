/*
 * Finds `${NAME}` and `${NAME:-default}` references in a text and looks names up in the daemon's
 * environment. ReferenceScanner::Next walks forward from a position and asks FindClose for the
 * next "}", whose cached answer keeps repeated searches linear. ProcessEnv calls getenv once per
 * name, while ProcessEnvSnapshot puts views of environ into a map on its first call. Each
 * SelfReferenceMarks pushes itself on a per-thread stack when built and pops itself when
 * destroyed, so the objects of one thread must end in reverse order of creation.
 */
#include "envfile/reference.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <random>

namespace vantor::envfile {
namespace {

bool IsNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

}  // namespace

size_t ReferenceScanner::FindClose(size_t from) {
  // The cached "}" stays valid for any later start that does not pass it.
  if (close_known_ && from >= close_from_ &&
      (close_at_ == std::string_view::npos || close_at_ >= from)) {
    return close_at_;
  }
  // No "}" lies between close_from_ and close_at_, so a miss only happens once a start has passed
  // the found brace; the new search then begins beyond the old one, and each byte is searched at
  // most once over a forward scan.
  close_known_ = true;
  close_from_ = from;
  close_at_ = s_.find('}', from);
  return close_at_;
}

std::optional<Reference> ReferenceScanner::Next(size_t pos) {
  const size_t n = s_.size();
  while (pos < n) {
    size_t i = s_.find("${", pos);
    if (i == std::string_view::npos) return std::nullopt;
    size_t j = i + 2;
    if (j < n && IsNameStart(s_[j])) {
      size_t k = j + 1;
      while (k < n && IsNameChar(s_[k])) ++k;
      std::string_view name = s_.substr(j, k - j);
      if (k < n && s_[k] == '}') return Reference{i, k + 1, name, false, {}};
      if (k + 1 < n && s_[k] == ':' && s_[k + 1] == '-') {
        size_t close = FindClose(k + 2);
        if (close != std::string_view::npos) {
          return Reference{i, close + 1, name, true, s_.substr(k + 2, close - (k + 2))};
        }
      }
    }
    // On no match the search resumes one byte past the "$" rather than past the name, so a "${"
    // inside the rejected text, as in "${A:${A}", is still found.
    pos = i + 1;
  }
  return std::nullopt;
}

std::optional<std::string_view> ProcessEnv(std::string_view name) {
  // getenv needs a terminated name; names are short, so this rarely allocates.
  std::string key(name);
  // A name holding "=" is never found, which matches the snapshot, whose names end at the first
  // "=".
  if (key.find('=') != std::string::npos) return std::nullopt;
  const char* v = std::getenv(key.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string_view(v);
}

std::optional<std::string_view> ProcessEnvSnapshot::operator()(std::string_view name) {
  if (!built_) {
    built_ = true;
    // Entries without "=" are skipped, and the map's views point into environ's own strings.
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string_view kv(*e);
      size_t eq = kv.find('=');
      // The first entry of a name wins, as with getenv.
      if (eq != std::string_view::npos) vars_.emplace(kv.substr(0, eq), kv.substr(eq + 1));
    }
  }
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

namespace {

thread_local const SelfReferenceMarks* current_marks = nullptr;

}  // namespace

SelfReferenceMarks::SelfReferenceMarks() : outer_(current_marks) {
  std::random_device rd;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 4; ++i) {
    uint32_t r = rd();
    // Each draw gives eight hex digits, low nibble first, so the nonce is 32 characters long.
    for (int j = 0; j < 8; ++j, r >>= 4) nonce_ += kHex[r & 15];
  }
  current_marks = this;
}

SelfReferenceMarks::~SelfReferenceMarks() { current_marks = outer_; }

std::string SelfReferenceMarks::Mark(std::string_view name) const {
  std::string out;
  out.reserve(nonce_.size() + name.size() + 2);
  out += '\x01';
  out += nonce_;
  out += name;
  out += '\x02';
  return out;
}

const SelfReferenceMarks* SelfReferenceMarks::Current() { return current_marks; }

}  // namespace vantor::envfile
