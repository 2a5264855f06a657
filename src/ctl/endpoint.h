#pragma once

#include <functional>
#include <string>

#include "base/result.h"

// Where the daemon is and which access token to send.
namespace vantor::ctl {

inline constexpr const char kDefaultAddr[] = "127.0.0.1:19090";

// Reads an environment variable; nullptr when unset.
using EnvLookup = std::function<const char*(const char*)>;

struct EndpointFlags {
  std::string addr;        // --addr
  std::string token;       // --token
  std::string token_file;  // --token-file
};

struct Endpoint {
  std::string addr;   // "host:port"
  std::string token;  // empty: send no Authorization header
};

// --addr, else VANTOR_ADDR, else 127.0.0.1:19090 (an "http://" prefix and trailing "/" are
// dropped). The token: --token, else the file of --token-file, else VANTOR_TOKEN, else the file
// of VANTOR_TOKEN_FILE; a token file holds the token, surrounding white space ignored. A token
// file that cannot be read or is empty is an error.
base::Result<Endpoint> ResolveEndpoint(const EndpointFlags& flags, const EnvLookup& env);

}  // namespace vantor::ctl
