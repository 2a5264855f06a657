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

// A long-lived raw connection for reading a streamed answer piece by piece.
class RawStream {
 public:
  RawStream(int port, const std::string& request);
  ~RawStream();
  RawStream(const RawStream&) = delete;
  RawStream& operator=(const RawStream&) = delete;
  // Reads until pred(text()) holds, the server closes, or timeout_ms pass; returns pred's value.
  template <class P>
  bool ReadUntil(P pred, int timeout_ms = 10000) {
    while (!pred(text_)) {
      if (!ReadSome(timeout_ms)) return pred(text_);
    }
    return true;
  }
  // True once the server closed the connection.
  bool Closed() const { return closed_; }
  const std::string& text() const { return text_; }
  void Close();

 private:
  bool ReadSome(int timeout_ms);
  int fd_ = -1;
  bool closed_ = false;
  std::string text_;
};

}  // namespace vantor::web::testing
