#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/http_codec.h"
#include "base/result.h"

namespace vantor::ctl {

// Reads one HTTP/1.1 answer from bytes as they arrive: the status line and headers, then a body
// framed by Content-Length, by chunked transfer coding, or by the end of the connection.
class ResponseReader {
 public:
  // Consumes bytes; body bytes are appended to `body` as they become known.
  base::Status Feed(std::string_view in, std::string& body);
  // The peer closed the connection: completes a body that runs until close, else an error.
  base::Status End();
  bool Done() const { return state_ == State::kDone; }
  bool HeadDone() const { return state_ != State::kHead; }
  int StatusCode() const { return status_; }
  // Whether the connection may carry the next request.
  bool KeepAlive() const { return !close_; }

 private:
  enum class State { kHead, kBody, kDone };

  base::Status ParseHead(std::string_view head);
  base::Status FeedChunked(std::string& body);

  std::string buf_;
  State state_ = State::kHead;
  int status_ = 0;
  bool close_ = false;
  bool chunked_ = false;
  int64_t remaining_ = -1;       // Content-Length left; -1: until the connection ends
  base::ChunkedDecoder chunks_;  // a stream's body has no length limit
};

}  // namespace vantor::ctl
