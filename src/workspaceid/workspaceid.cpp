#include "workspaceid/workspaceid.h"

#include <openssl/evp.h>

namespace vantor::workspaceid {

std::string Derive(std::string_view repoKey, std::string_view worktreeRoot) {
  std::string data;
  data.reserve(repoKey.size() + 1 + worktreeRoot.size());
  data.append(repoKey).append("\n").append(worktreeRoot);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // Fails only when OpenSSL cannot allocate; an empty key then never matches a real one.
  if (EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr) != 1 || n < 6) {
    return "";
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(12, '0');
  for (size_t i = 0; i < 6; ++i) {
    out[2 * i] = kHex[md[i] >> 4];
    out[2 * i + 1] = kHex[md[i] & 0xF];
  }
  return out;
}

}  // namespace vantor::workspaceid
