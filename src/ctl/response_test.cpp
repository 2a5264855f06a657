/*
 * Checks how ResponseReader frames complete answers, fed whole and in pieces of one, two, three
 * and five bytes, and how it handles malformed or cut-off answers. Each parameterized case gives
 * the raw bytes, the expected status code, body and keep-alive, and whether only End() can finish
 * the body.
 */
#include "ctl/response.h"

#include <gtest/gtest.h>

namespace vantor::ctl {
namespace {

struct ResponseCase {
  std::string label;
  std::string raw;
  int status;
  std::string body;
  bool keep_alive;
  bool needs_close = false;  // the body ends only with the connection
};

class ResponseTest : public testing::TestWithParam<ResponseCase> {};

// Fed whole and in small pieces: framing must not depend on how reads split the bytes, the
// blank line that ends the head included.
TEST_P(ResponseTest, ReadsWholeAndInPieces) {
  const ResponseCase& c = GetParam();
  // A step of c.raw.size() feeds everything in one call. Steps 1 to 3 split the four-byte blank
  // line that ends the head at each possible seam between reads.
  for (size_t step : {c.raw.size(), size_t{1}, size_t{2}, size_t{3}, size_t{5}}) {
    ResponseReader r;
    std::string body;
    for (size_t i = 0; i < c.raw.size(); i += step) {
      ASSERT_TRUE(r.Feed(std::string_view(c.raw).substr(i, step), body).has_value());
    }
    // A body without a length must still be open after the last byte, because only End() can
    // finish it.
    EXPECT_EQ(r.Done(), !c.needs_close) << step;
    if (c.needs_close) {
      ASSERT_TRUE(r.End().has_value());
    }
    EXPECT_TRUE(r.Done());
    EXPECT_EQ(r.StatusCode(), c.status);
    EXPECT_EQ(body, c.body) << step;
    EXPECT_EQ(r.KeepAlive(), c.keep_alive);
  }
}

// The Chunked case uses a mixed-case header value, a chunk extension (;x=y) and a trailer, and its
// second chunk (hex 18, 24 bytes) holds bare \n characters. The HTTP/1.0 case has no Connection
// header, so its connection closes by default.
INSTANTIATE_TEST_SUITE_P(
    Framing, ResponseTest,
    testing::Values(
        ResponseCase{"ContentLength",
                     "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 3\r\n"
                     "\r\n[1]",
                     200, "[1]", true},
        ResponseCase{"Chunked",
                     "HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\n\r\n"
                     "5\r\nevent\r\n18;x=y\r\n: task_state\ndata: {}\n\n:\r\n0\r\nX-T: 1\r\n\r\n",
                     200, "event: task_state\ndata: {}\n\n:", true},
        ResponseCase{"ErrorWithClose",
                     "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 10\r\n\r\n"
                     "not found\n",
                     404, "not found\n", false},
        ResponseCase{"NoLengthRunsUntilClose", "HTTP/1.1 200 OK\r\n\r\nabc", 200, "abc", false,
                     true},
        ResponseCase{"EmptyBody", "HTTP/1.1 204 No Content\r\n\r\n", 204, "", true},
        ResponseCase{"Http10ClosesByDefault", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", 200,
                     "", false}),
    [](const auto& info) { return info.param.label; });

// Refuses a status line that is not HTTP, a negative Content-Length and a chunk size that is not
// hex. A body cut off after three of its nine bytes feeds without error and fails only at End().
TEST(ResponseReader, RefusesMalformedAnswers) {
  std::string body;
  EXPECT_FALSE(ResponseReader().Feed("SSH-2.0-OpenSSH\r\n\r\n", body).has_value());
  EXPECT_FALSE(
      ResponseReader().Feed("HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", body).has_value());
  EXPECT_FALSE(ResponseReader()
                   .Feed("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", body)
                   .has_value());
  ResponseReader cut;
  ASSERT_TRUE(cut.Feed("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", body).has_value());
  EXPECT_EQ(cut.End().error().Message(), "connection closed mid-answer");
}

}  // namespace
}  // namespace vantor::ctl
