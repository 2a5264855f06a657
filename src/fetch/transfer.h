#pragma once

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

// One HTTP client transfer over libcurl, shared by the readiness probes and the host client so
// that both follow the same redirect, protocol and timeout rules and stop when their context ends.
namespace vantor::fetch {

// Sets libcurl up for the whole process; safe from any thread and any number of times, so each
// user calls it before its first transfer.
base::Status GlobalInit();

// libcurl's text for rc with its first letter lowered, as our error texts are.
std::string ErrorText(CURLcode rc);
std::string ErrorText(CURLMcode mc);

// How a transfer ended. Exactly one of multi_error, cancelled or "rc says" applies, in that order.
struct Outcome {
  CURLMcode multi_error = CURLM_OK;
  bool cancelled = false;
  CURLcode rc = CURLE_OK;
};

// One request: a GET of url bounded by timeout, following up to 10 redirects over http and https.
// Callers add their own options (method, payload, headers) to Easy() before Run.
class Transfer {
 public:
  // Called with each piece of the body; returning false ends the transfer with
  // CURLE_WRITE_ERROR. Without one the body is dropped.
  using BodyFunc = std::function<bool(std::string_view)>;

  Transfer(const std::string& url, std::chrono::milliseconds timeout);
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // False when libcurl could not create its handles; nothing else may be called then.
  bool Valid() const { return easy_ && multi_; }
  CURL* Easy() const { return easy_.get(); }
  void OnBody(BodyFunc fn) { on_body_ = std::move(fn); }

  // Runs the transfer to its end, or until ctx is done (the context's wake fd ends the wait).
  Outcome Run(const base::Context& ctx);

  // The response code so far (0 before any response).
  long Code() const;
  // The last status line seen ("HTTP/1.1 503 Service Unavailable"), trimmed; redirects and
  // interim answers each replace it.
  const std::string& StatusLine() const { return status_line_; }
  // libcurl's detailed message for the last failure, else its text for rc; first letter lowered.
  std::string Detail(CURLcode rc) const;

 private:
  struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
  };
  struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
  };
  static size_t HeaderCallback(char* data, size_t size, size_t n, void* user);
  static size_t BodyCallback(char* data, size_t size, size_t n, void* user);

  std::unique_ptr<CURL, EasyDeleter> easy_;
  std::unique_ptr<CURLM, MultiDeleter> multi_;
  BodyFunc on_body_;
  std::string status_line_;
  char error_buffer_[CURL_ERROR_SIZE] = {0};
};

}  // namespace vantor::fetch
