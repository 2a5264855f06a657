/*
 * Implements the test client. Fetch makes one libcurl request and collects status, headers and
 * body into a Reply. RawExchange writes bytes on a new loopback socket, then reads until the peer
 * closes, a read fails or the deadline passes. RawStream keeps one such socket open so a test can
 * read a streamed answer in steps. A connect or transfer failure is recorded as a test failure
 * rather than thrown, and the caller gets whatever was read.
 */
#include "web/web_testutil.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "base/strings.h"

namespace vantor::web::testing {
namespace {

// libcurl write callback: appends each chunk to the string given as WRITEDATA. Returning the full
// size tells libcurl the chunk was taken.
size_t OnBody(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// libcurl header callback, called once per header line. Lines without a colon, such as the status
// line and the closing blank line, are skipped. Names are lower-cased, values are trimmed of
// whitespace including CRLF, and the multimap keeps repeated headers.
size_t OnHeader(char* p, size_t size, size_t n, void* out) {
  std::string_view line(p, size * n);
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    static_cast<Reply*>(out)->headers.emplace(base::ToLower(line.substr(0, colon)),
                                              std::string(base::TrimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

}  // namespace

// Returns one stored value for the name, or "" when it is absent. The caller must pass the name
// already in lower case.
std::string Reply::Header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? "" : it->second;
}

Reply Fetch(int port, const std::string& method, const std::string& path,
            const std::vector<std::string>& headers, const std::string& body) {
  Reply r;
  CURL* c = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // PATH_AS_IS keeps "..", "." and repeated slashes as written, so tests can send paths the server
  // has to refuse.
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  // NOSIGNAL stops libcurl from using signals for its timeouts, which could otherwise interfere
  // with threads in the test process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 10000L);
  // HEAD needs NOBODY; otherwise libcurl would wait for a body that a HEAD reply never has.
  if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  // A body is set for POST and PUT even when it is empty, so such requests always carry a
  // Content-Length.
  if (!body.empty() || method == "POST" || method == "PUT") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_slist* hs = nullptr;
  for (const auto& h : headers) hs = curl_slist_append(hs, h.c_str());
  // "Expect:" with no value removes the header libcurl would add for larger bodies, so the server
  // answers without a 100 Continue round trip.
  hs = curl_slist_append(hs, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hs);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r);
  CURLcode rc = curl_easy_perform(c);
  // The status is read even after a failed transfer; in that case it stays 0 when no response
  // arrived.
  EXPECT_EQ(rc, CURLE_OK) << method << " " << path << ": " << curl_easy_strerror(rc);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  r.status = static_cast<int>(status);
  curl_slist_free_all(hs);
  curl_easy_cleanup(c);
  return r;
}

// Sends all bytes first and stops early if a send fails, then reads. timeout_ms bounds the whole
// read phase, not each wait. MSG_NOSIGNAL turns a write to a closed peer into an error instead of
// SIGPIPE.
std::string RawExchange(int port, const std::string& bytes, int timeout_ms) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    ADD_FAILURE() << "connect failed";
    return out;
  }
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[4096];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    until - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The request goes out in one send inside the constructor. A connect failure marks the stream
// closed, so every later read returns false at once.
RawStream::RawStream(int port, const std::string& request) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "connect failed";
    closed_ = true;
    return;
  }
  ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
}

RawStream::~RawStream() { Close(); }

// Calling it twice does nothing more, because fd_ becomes -1 after the first call; the destructor
// relies on this.
void RawStream::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Waits up to timeout_ms for data and appends what one recv returns. A timeout returns false but
// leaves the stream open; end of stream or a read error sets closed_.
bool RawStream::ReadSome(int timeout_ms) {
  if (closed_ || fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return false;
  char buf[8192];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  text_.append(buf, static_cast<size_t>(n));
  return true;
}

}  // namespace vantor::web::testing
