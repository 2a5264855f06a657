#include "ctl/response.h"

#include <algorithm>
#include <charconv>

#include "base/strings.h"

namespace vantor::ctl {

namespace {

// Our daemon's heads are a few hundred bytes; this bounds a confused peer.
constexpr size_t kMaxHead = 64 * 1024;

bool ParseInt(std::string_view s, int base, int64_t& out) {
  s = base::TrimSpace(s);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && p == s.data() + s.size() && out >= 0;
}

}  // namespace

base::Status ResponseReader::ParseHead(std::string_view head) {
  auto lines = base::Split(head, "\r\n");
  std::string_view status_line = lines[0];
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12) {
    return base::Fail("bad status line");
  }
  int64_t code = 0;
  if (!ParseInt(status_line.substr(9, 3), 10, code)) return base::Fail("bad status line");
  status_ = static_cast<int>(code);
  close_ = status_line.starts_with("HTTP/1.0");
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    std::string name = base::ToLower(base::TrimSpace(std::string_view(lines[i]).substr(0, colon)));
    std::string value =
        base::ToLower(base::TrimSpace(std::string_view(lines[i]).substr(colon + 1)));
    if (name == "content-length" && !ParseInt(value, 10, remaining_)) {
      return base::Fail("bad content-length");
    }
    if (name == "transfer-encoding") chunked_ = value.find("chunked") != std::string::npos;
    if (name == "connection") close_ = value == "close";
  }
  if (chunked_) remaining_ = -1;
  if (status_ == 204 || status_ == 304 || remaining_ == 0) {
    state_ = State::kDone;
  } else {
    state_ = State::kBody;
    if (!chunked_ && remaining_ < 0) close_ = true;  // the body ends with the connection
  }
  return base::Ok();
}

base::Status ResponseReader::FeedChunked(std::string& body) {
  base::ChunkedStep step = chunks_.Feed(buf_, body);
  // Data leaves at once; only a partial line waits for the next bytes.
  buf_.erase(0, step.consumed);
  switch (step.kind) {
    case base::ChunkedStep::kIncomplete:
      return base::Ok();
    case base::ChunkedStep::kDone:
      state_ = State::kDone;
      return base::Ok();
    default:
      return base::Fail("bad chunked body");
  }
}

namespace {

// Where the head ends in `in`, just past its blank line, or npos; `buffered` holds the earlier
// bytes of the head, which hold no blank line of their own.
size_t HeadEnd(std::string_view buffered, std::string_view in) {
  size_t back = std::min<size_t>(buffered.size(), 3);
  std::string seam(buffered.substr(buffered.size() - back));
  seam.append(in.substr(0, 3));
  if (size_t at = seam.find("\r\n\r\n"); at != std::string::npos) return at + 4 - back;
  size_t at = in.find("\r\n\r\n");
  return at == std::string_view::npos ? std::string_view::npos : at + 4;
}

}  // namespace

base::Status ResponseReader::Feed(std::string_view in, std::string& body) {
  if (state_ == State::kHead) {
    // Only the head is buffered; body bytes go to `body` once, without a copy on the way: a
    // one-shot client pays for each page it touches.
    size_t end = HeadEnd(buf_, in);
    if (end == std::string_view::npos) {
      buf_.append(in);
      if (buf_.size() > kMaxHead) return base::Fail("answer head too large");
      return base::Ok();
    }
    buf_.append(in.substr(0, end));
    in.remove_prefix(end);
    VANTOR_TRY(ParseHead(std::string_view(buf_).substr(0, buf_.size() - 4)));
    buf_.clear();
    if (state_ == State::kBody && remaining_ > 0) {
      body.reserve(body.size() + static_cast<size_t>(remaining_));
    }
  }
  if (state_ != State::kBody) return base::Ok();
  if (chunked_) {
    buf_.append(in);
    return FeedChunked(body);
  }
  size_t n = remaining_ < 0 ? in.size() : std::min<size_t>(remaining_, in.size());
  body.append(in.substr(0, n));
  if (remaining_ >= 0) {
    remaining_ -= static_cast<int64_t>(n);
    if (remaining_ == 0) state_ = State::kDone;
  }
  return base::Ok();
}

base::Status ResponseReader::End() {
  if (state_ == State::kBody && !chunked_ && remaining_ < 0) {
    state_ = State::kDone;
    return base::Ok();
  }
  if (state_ == State::kDone) return base::Ok();
  return base::Fail("connection closed mid-answer");
}

}  // namespace vantor::ctl
