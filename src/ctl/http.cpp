#include "ctl/http.h"

#include <curl/curl.h>

#include "base/strings.h"

namespace vantor::ctl {

namespace {

constexpr long kConnectTimeoutMs = 2000;
constexpr long kRequestTimeoutMs = 30000;
// Event streams send a ping every half second; this much silence means the daemon is gone.
constexpr long kStreamSilenceSeconds = 15;

size_t CollectBody(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

struct StreamSink {
  CURL* curl;
  const std::function<bool(std::string_view)>* on_data;
  bool stopped = false;
  std::string error_body{};  // the body of an answer other than 200
};

size_t StreamBody(char* p, size_t size, size_t n, void* sink) {
  auto* s = static_cast<StreamSink*>(sink);
  long status = 0;
  curl_easy_getinfo(s->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    s->error_body.append(p, size * n);
    return size * n;
  }
  if (!(*s->on_data)(std::string_view(p, size * n))) {
    s->stopped = true;
    return 0;  // makes curl end the transfer
  }
  return size * n;
}

bool IsUnreachable(CURLcode rc) {
  return rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST ||
         rc == CURLE_COULDNT_RESOLVE_PROXY;
}

base::Error TransportError(CURLcode rc, const std::string& addr) {
  if (IsUnreachable(rc)) {
    return base::Error::New(addr + ": " + curl_easy_strerror(rc), std::errc::connection_refused);
  }
  return base::Error::New(base::ToLower(curl_easy_strerror(rc)));
}

}  // namespace

Http::Http(std::string addr, std::string token) : addr_(std::move(addr)), token_(std::move(token)) {
  curl_global_init(CURL_GLOBAL_NOTHING);
  curl_ = curl_easy_init();
  if (!token_.empty()) {
    headers_ = curl_slist_append(headers_, ("Authorization: Bearer " + token_).c_str());
  }
}

Http::~Http() {
  if (curl_) curl_easy_cleanup(curl_);
  if (headers_) curl_slist_free_all(headers_);
}

std::string Http::BaseURL() const { return "http://" + addr_; }

void Http::Prepare(const char* method, std::string_view path) {
  curl_easy_reset(curl_);
  std::string url = BaseURL() + std::string(path);
  curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl_, CURLOPT_NOPROXY, "*");
  if (headers_) curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
  if (std::string_view(method) == "POST") {
    curl_easy_setopt(curl_, CURLOPT_POST, 1L);
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, 0L);
  }
}

base::Result<Reply> Http::Do(const char* method, std::string_view path) {
  if (!curl_) return base::Fail("http client unavailable");
  Prepare(method, path);
  Reply reply;
  curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply.body);
  CURLcode rc = curl_easy_perform(curl_);
  if (rc != CURLE_OK) return base::Fail(TransportError(rc, addr_));
  long status = 0;
  curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
  reply.status = static_cast<int>(status);
  return reply;
}

base::Result<Reply> Http::Get(std::string_view path) { return Do("GET", path); }
base::Result<Reply> Http::Post(std::string_view path) { return Do("POST", path); }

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
  if (!curl_) return base::Fail("http client unavailable");
  Prepare("GET", path);
  StreamSink sink{.curl = curl_, .on_data = &on_data};
  curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_TIME, kStreamSilenceSeconds);
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, StreamBody);
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(curl_);
  if (sink.stopped) return base::Ok();
  if (rc == CURLE_OPERATION_TIMEDOUT && timeout_ms > 0) {
    return base::Fail(base::Error::New("timed out", std::errc::timed_out));
  }
  if (rc != CURLE_OK) return base::Fail(TransportError(rc, addr_));
  long status = 0;
  curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return base::Fail(ReplyError(Reply{static_cast<int>(status), sink.error_body}));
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
