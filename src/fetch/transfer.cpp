/*
 * Runs one libcurl easy handle through its own multi handle so the wait can also watch a context's
 * wake fd. The constructor sets URL, timeout, redirect and protocol rules and aims the header,
 * body and error-buffer hooks at the object; after Run, Code, StatusLine and Detail report how it
 * went.
 */
#include "fetch/transfer.h"

#include "base/strings.h"

namespace vantor::fetch {
namespace {

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

base::Status GlobalInit() {
  // Once, on the first transfer: libcurl's set-up (and its TLS library's) costs resident memory
  // that a daemon without probes or a host never needs.
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  // The result is kept, so init runs once and a failure is reported again on every call without
  // retrying.
  if (rc != CURLE_OK) return base::Fail("curl init: " + ErrorText(rc));
  return base::Ok();
}

std::string ErrorText(CURLcode rc) { return LowerFirst(curl_easy_strerror(rc)); }
std::string ErrorText(CURLMcode mc) { return LowerFirst(curl_multi_strerror(mc)); }

Transfer::Transfer(const std::string& url, std::chrono::milliseconds timeout)
    : easy_(curl_easy_init()), multi_(curl_multi_init()) {
  if (!Valid()) return;
  CURL* e = easy_.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals, which it may otherwise use for timeouts.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::HeaderCallback);
  // The object's address is handed to libcurl for the callbacks, so it must stay at one address
  // while the handle is in use; copying is deleted.
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::BodyCallback);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer_);
}

size_t Transfer::HeaderCallback(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  // Each status line replaces the last, so after redirects only the final response's line is left.
  if (line.starts_with("HTTP/")) t->status_line_ = std::string(base::TrimSpace(line));
  return size * n;
}

size_t Transfer::BodyCallback(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // Returning fewer bytes than given makes libcurl end the transfer with a write error.
  if (t->on_body_ && !t->on_body_(std::string_view(data, size * n))) return 0;
  return size * n;
}

// Driven by hand rather than with curl_easy_perform so that the context's wake fd ends the wait
// as soon as the context is cancelled.
Outcome Transfer::Run(const base::Context& ctx) {
  Outcome out;
  curl_multi_add_handle(multi_.get(), easy_.get());
  int running = 1;
  while (true) {
    out.multi_error = curl_multi_perform(multi_.get(), &running);
    if (out.multi_error == CURLM_OK && running > 0 && !ctx.Done()) {
      curl_waitfd wake{ctx.WakeFd(), CURL_WAIT_POLLIN, 0};
      // A negative wake fd means the context has none, so no extra descriptor is passed.
      unsigned n_extra = wake.fd >= 0 ? 1 : 0;
      out.multi_error =
          curl_multi_poll(multi_.get(), &wake, n_extra, ctx.PollTimeoutMs(1000), nullptr);
    }
    if (out.multi_error != CURLM_OK || running == 0) break;
    if (ctx.Done()) {
      out.cancelled = true;
      break;
    }
  }
  int left = 0;
  // The easy handle's result arrives as a CURLMSG_DONE message; if none came, as on a multi error
  // or cancel, rc stays CURLE_OK.
  while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
    if (msg->msg == CURLMSG_DONE) out.rc = msg->data.result;
  }
  curl_multi_remove_handle(multi_.get(), easy_.get());
  return out;
}

long Transfer::Code() const {
  long code = 0;
  curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &code);
  return code;
}

std::string Transfer::Detail(CURLcode rc) const {
  if (error_buffer_[0] != '\0') return LowerFirst(error_buffer_);
  return ErrorText(rc);
}

}  // namespace vantor::fetch
