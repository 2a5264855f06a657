/*
 * Turns a repository key and a worktree root into a 12-digit hex key by hashing them joined with a
 * newline and keeping the first six digest bytes.
 */
#include "workspaceid/workspaceid.h"

#include "workspaceid/sha256.h"

namespace vantor::workspaceid {

std::string Derive(std::string_view repoKey, std::string_view worktreeRoot) {
  std::string data;
  data.reserve(repoKey.size() + 1 + worktreeRoot.size());
  data.append(repoKey).append("\n").append(worktreeRoot);
  auto md = Sha256(data);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(12, '0');
  for (size_t i = 0; i < 6; ++i) {
    // High nibble first: a byte 0xa5 becomes "a5".
    out[2 * i] = kHex[md[i] >> 4];
    out[2 * i + 1] = kHex[md[i] & 0xF];
  }
  return out;
}

}  // namespace vantor::workspaceid
