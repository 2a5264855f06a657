#include "ctl/http.h"

#include <httplib.h>

#include <chrono>

#include "base/strings.h"

namespace vantor::ctl {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kConnectTimeout = std::chrono::seconds(2);
// The daemon answers from memory; a request this slow means it is stuck.
constexpr auto kReadTimeout = std::chrono::seconds(30);
// Event streams send a ping every half second; this much silence means the daemon is gone.
constexpr auto kStreamSilence = std::chrono::seconds(15);

base::Error TransportError(httplib::Error e, const std::string& addr) {
  std::string text = base::ToLower(httplib::to_string(e));
  if (e == httplib::Error::Connection || e == httplib::Error::ConnectionTimeout) {
    return base::Error::New(addr + ": " + text, std::errc::connection_refused);
  }
  return base::Error::New(text);
}

}  // namespace

Http::Http(std::string addr, std::string token)
    : addr_(std::move(addr)), client_(std::make_unique<httplib::Client>("http://" + addr_)) {
  client_->set_connection_timeout(kConnectTimeout);
  client_->set_read_timeout(kReadTimeout);
  client_->set_keep_alive(true);
  client_->set_url_encode(false);  // paths are escaped by us
  if (!token.empty()) client_->set_bearer_token_auth(token);
}

Http::~Http() = default;

std::string Http::BaseURL() const { return "http://" + addr_; }

namespace {
base::Result<Reply> ReplyOf(httplib::Result r, const std::string& addr) {
  if (!r) return base::Fail(TransportError(r.error(), addr));
  return Reply{r->status, std::move(r->body)};
}
}  // namespace

base::Result<Reply> Http::Get(std::string_view path) {
  return ReplyOf(client_->Get(std::string(path)), addr_);
}

base::Result<Reply> Http::Post(std::string_view path) {
  return ReplyOf(client_->Post(std::string(path)), addr_);
}

namespace {
base::Result<nlohmann::json> JsonOf(base::Result<Reply> r) {
  if (!r) return base::Fail(r.error());
  if (r->status != 200) return base::Fail(ReplyError(*r));
  auto j = nlohmann::json::parse(r->body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return base::Fail("daemon answered malformed json");
  return j;
}
}  // namespace

base::Result<nlohmann::json> Http::GetJson(std::string_view path) { return JsonOf(Get(path)); }
base::Result<nlohmann::json> Http::PostJson(std::string_view path) { return JsonOf(Post(path)); }

base::Status Http::Stream(std::string_view path, long timeout_ms,
                          const std::function<bool(std::string_view)>& on_data) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  std::string error_body;
  bool stopped = false, timed_out = false;
  client_->set_read_timeout(kStreamSilence);
  auto r = client_->Get(
      std::string(path),
      [&](const httplib::Response& res) {
        status = res.status;
        return true;
      },
      [&](const char* data, size_t n) {
        if (status != 200) {
          error_body.append(data, n);
          return true;
        }
        if (timeout_ms > 0 && Clock::now() >= deadline) {
          timed_out = true;
          return false;
        }
        stopped = !on_data(std::string_view(data, n));
        return !stopped;
      });
  client_->set_read_timeout(kReadTimeout);
  if (stopped) return base::Ok();
  if (timed_out) return base::Fail(base::Error::New("timed out", std::errc::timed_out));
  if (!r) return base::Fail(TransportError(r.error(), addr_));
  if (status != 200) return base::Fail(ReplyError(Reply{status, error_body}));
  return base::Fail("the daemon ended the stream");
}

std::string Escape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == ':') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

base::Error ReplyError(const Reply& r) {
  std::string text(base::TrimSpace(r.body));
  if (text.empty()) text = "HTTP " + std::to_string(r.status);
  if (r.status == 401 || r.status == 403) {
    return base::Error::New("access refused: " + text, std::errc::permission_denied);
  }
  return base::Error::New(text);
}

}  // namespace vantor::ctl
