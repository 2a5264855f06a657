#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "base/http_codec.h"
#include "base/result.h"

namespace vantor::ctl {

// One answer of the daemon.
struct Reply {
  int status = 0;
  std::string body;
};

// A client of the daemon's HTTP API at "host:port": plain HTTP/1.1 over one kept-alive
// connection. It is written on sockets because every run of the client starts a process, and
// loading a TLS-capable HTTP library costs more than the whole rest of a command. A daemon that
// cannot be reached gives an error carrying std::errc::connection_refused.
class Http {
 public:
  Http(std::string addr, std::string token);
  Http(const Http&) = delete;
  Http& operator=(const Http&) = delete;

  const std::string& Addr() const { return addr_; }
  // "http://host:port".
  std::string BaseURL() const;

  // One request with an overall bound of 30 s; any HTTP status is a Reply, only transport
  // failures are errors.
  base::Result<Reply> Get(std::string_view path);
  base::Result<Reply> Post(std::string_view path);
  // GET or POST that must answer 200; other statuses become errors with the body's text (401 and
  // 403 carry std::errc::permission_denied). The Json forms also parse the body.
  base::Result<std::string> GetText(std::string_view path);
  base::Result<std::string> PostText(std::string_view path);
  base::Result<nlohmann::json> GetJson(std::string_view path);
  base::Result<nlohmann::json> PostJson(std::string_view path);

  // Reads a GET answer as it arrives, handing each piece to on_data until it returns false, the
  // server ends the answer, or timeout_ms passes (0: no bound; an error carrying
  // std::errc::timed_out). A connection silent for 15 s ends too (event streams ping twice a
  // second). Ending by on_data is success.
  base::Status Stream(std::string_view path, long timeout_ms,
                      const std::function<bool(std::string_view)>& on_data);

 private:
  using Clock = std::chrono::steady_clock;
  // Sends one request and reads its answer; body pieces go to on_body with the status (it may
  // take the piece's bytes).
  base::Result<int> Exchange(const char* method, std::string_view path, Clock::time_point deadline,
                             const std::function<bool(int, std::string&)>& on_body);
  base::Result<int> ExchangeOnce(const char* method, std::string_view path,
                                 Clock::time_point deadline,
                                 const std::function<bool(int, std::string&)>& on_body,
                                 bool& nothing_read);
  base::Status Connect();

  std::string addr_;
  std::string token_;
  base::Fd conn_;  // the kept-alive connection, empty when none
};

// Whether a TCP connection to `port` on the host of daemon address `addr` is accepted within
// 500 ms: how the daemon itself judges a declared port ready.
bool PortAccepts(const std::string& addr, int port);

// Percent-encodes s for use as one path segment or query value; ":" stays, so task keys read
// as themselves in paths.
inline std::string Escape(std::string_view s) { return base::PercentEncode(s, ":"); }
// An error from a non-200 answer: its body, trimmed, or "HTTP <status>" when the body is empty.
base::Error ReplyError(const Reply& r);

}  // namespace vantor::ctl
