#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace httplib {
class Client;
}

namespace vantor::ctl {

// One answer of the daemon.
struct Reply {
  int status = 0;
  std::string body;
};

// A client of the daemon's HTTP API at "host:port". Requests reuse one connection. A daemon that
// cannot be reached gives an error carrying std::errc::connection_refused.
class Http {
 public:
  Http(std::string addr, std::string token);
  ~Http();
  Http(const Http&) = delete;
  Http& operator=(const Http&) = delete;

  const std::string& Addr() const { return addr_; }
  // "http://host:port".
  std::string BaseURL() const;

  // One request; any HTTP status is a Reply, only transport failures are errors.
  base::Result<Reply> Get(std::string_view path);
  base::Result<Reply> Post(std::string_view path);
  // GET or POST that must answer 200 with JSON; other statuses become errors with the body's text
  // (401 and 403 carry std::errc::permission_denied).
  base::Result<nlohmann::json> GetJson(std::string_view path);
  base::Result<nlohmann::json> PostJson(std::string_view path);

  // Reads a GET answer as it arrives, handing each piece to on_data until it returns false, the
  // server ends the answer, or timeout_ms passes (0: no bound; the bound is checked as pieces
  // arrive, which event streams' pings make at least twice a second; a connection silent for 15 s
  // ends). Ending by on_data is success.
  base::Status Stream(std::string_view path, long timeout_ms,
                      const std::function<bool(std::string_view)>& on_data);

 private:
  std::string addr_;
  std::unique_ptr<httplib::Client> client_;
};

// Percent-encodes s for use as one path segment or query value.
std::string Escape(std::string_view s);
// An error from a non-200 answer: its body, trimmed, or "HTTP <status>" when the body is empty.
base::Error ReplyError(const Reply& r);

}  // namespace vantor::ctl
