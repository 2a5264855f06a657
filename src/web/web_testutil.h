#pragma once

#include <map>
#include <string>
#include <vector>

// Test-only HTTP client over libcurl and raw sockets, always on 127.0.0.1.
namespace vantor::web::testing {

struct Reply {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string Header(const std::string& lower_name) const;
};

// One request; paths are sent as given (no normalisation). Fails the test on transport errors.
Reply Fetch(int port, const std::string& method, const std::string& path,
            const std::vector<std::string>& headers = {}, const std::string& body = "");
// Sends raw bytes on a fresh connection and returns what the server sent until it closed or
// `timeout_ms` passed.
std::string RawExchange(int port, const std::string& bytes, int timeout_ms = 3000);

}  // namespace vantor::web::testing
