#include "web/http_wire.h"

#include <gtest/gtest.h>

#include "web/http_message.h"

namespace vantor::web::wire {
namespace {

std::string Lines(int n, size_t value_size) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += "X-" + std::to_string(i) + ": " + std::string(value_size, 'v') + "\r\n";
  return out;
}

struct HeadCase {
  const char* name;
  std::string in;
  HeadResult::Kind kind;
  int status = 0;
  const char* message = "";
};
class ParseHeadTest : public ::testing::TestWithParam<HeadCase> {};
TEST_P(ParseHeadTest, Kinds) {
  Request req;
  auto got = ParseHead(GetParam().in, req);
  EXPECT_EQ(got.kind, GetParam().kind);
  EXPECT_EQ(got.status, GetParam().status);
  EXPECT_EQ(got.message, GetParam().message);
}
INSTANTIATE_TEST_SUITE_P(
    Wire, ParseHeadTest,
    ::testing::Values(
        HeadCase{"complete", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", HeadResult::kDone},
        HeadCase{"partial_line", "GET / HT", HeadResult::kIncomplete},
        HeadCase{"partial_headers", "GET / HTTP/1.1\r\nHost: a\r\n", HeadResult::kIncomplete},
        HeadCase{"too_many_lines_early", "GET / HTTP/1.1\r\n" + Lines(101, 1), HeadResult::kRefused,
                 431, "request header fields too large"},
        HeadCase{"too_many_bytes_early", "GET / HTTP/1.1\r\nX: " + std::string(70000, 'a'),
                 HeadResult::kRefused, 431, "request header fields too large"},
        HeadCase{"hundred_lines", "GET / HTTP/1.1\r\n" + Lines(100, 1) + "\r\n", HeadResult::kDone},
        HeadCase{"long_target", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n",
                 HeadResult::kRefused, 414, "uri too long"},
        HeadCase{"garbage", "GARBAGE\r\n\r\n", HeadResult::kRefused, 400, "bad request"},
        HeadCase{"bad_version", "GET / HTTP/2.0\r\n\r\n", HeadResult::kRefused, 400, "bad request"},
        HeadCase{"no_colon", "GET / HTTP/1.1\r\nnocolon\r\n\r\n", HeadResult::kRefused, 400,
                 "bad request"},
        HeadCase{"space_in_name", "GET / HTTP/1.1\r\nA B: c\r\n\r\n", HeadResult::kRefused, 400,
                 "bad request"},
        HeadCase{"trace", "TRACE / HTTP/1.1\r\n\r\n", HeadResult::kRefused, 404,
                 "404 page not found"},
        HeadCase{"unknown_method", "FETCH / HTTP/1.1\r\n\r\n", HeadResult::kRefused, 400,
                 "bad request"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(Wire, ParseHeadFillsTheRequest) {
  Request req;
  std::string in = "POST /a%2Fb/c?x=1&y=%20z HTTP/1.0\r\nHost:  h:1 \r\nHost: h2\r\nE:\r\n\r\nBODY";
  auto got = ParseHead(in, req);
  ASSERT_EQ(got.kind, HeadResult::kDone);
  EXPECT_EQ(in.substr(got.consumed), "BODY");
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/a%2Fb/c?x=1&y=%20z");
  EXPECT_EQ(req.path, "/a/b/c");
  EXPECT_EQ(req.version, "HTTP/1.0");
  EXPECT_EQ(req.get_param_value("y"), " z");
  EXPECT_EQ(req.get_header_value_count("host"), 2u);
  EXPECT_EQ(req.get_header_value("Host"), "h:1");
  EXPECT_TRUE(req.has_header("E"));
}

struct ChunkCase {
  const char* name;
  std::string in;
  ChunkResult::Kind kind;
  std::string body;
  int status = 0;
};
class Chunked : public ::testing::TestWithParam<ChunkCase> {};
TEST_P(Chunked, Decodes) {
  std::string body;
  auto got = DecodeChunked(GetParam().in, body);
  EXPECT_EQ(got.kind, GetParam().kind);
  EXPECT_EQ(got.status, GetParam().status);
  if (got.kind == ChunkResult::kDone) {
    EXPECT_EQ(body, GetParam().body);
    EXPECT_EQ(got.consumed, GetParam().in.size());
  }
}
INSTANTIATE_TEST_SUITE_P(
    Wire, Chunked,
    ::testing::Values(ChunkCase{"two_chunks", "3\r\nabc\r\nA;ext=1\r\n0123456789\r\n0\r\n\r\n",
                                ChunkResult::kDone, "abc0123456789"},
                      ChunkCase{"trailers", "1\r\na\r\n0\r\nX: y\r\n\r\n", ChunkResult::kDone, "a"},
                      ChunkCase{"partial", "3\r\nab", ChunkResult::kIncomplete, ""},
                      ChunkCase{"no_end", "3\r\nabc\r\n", ChunkResult::kIncomplete, ""},
                      ChunkCase{"bad_size", "zz\r\nabc\r\n", ChunkResult::kRefused, "", 400},
                      ChunkCase{"bad_terminator", "3\r\nabcXY0\r\n\r\n", ChunkResult::kRefused, "",
                                400},
                      ChunkCase{"too_large", "200000\r\n", ChunkResult::kRefused, "", 413}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(Wire, ResponseHeadFraming) {
  Request req;
  req.version = "HTTP/1.1";
  Response res;
  res.status = 404;
  res.set_header("Content-Type", "text/plain; charset=utf-8");
  EXPECT_EQ(ResponseHead(req, res, false, 10),
            "HTTP/1.1 404 Not Found\r\nContent-Length: 10\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nKeep-Alive: timeout=5, max=100\r\n\r\n");
  Response stream;
  stream.status = 200;
  EXPECT_EQ(ResponseHead(req, stream, true, std::nullopt),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain\r\n"
            "Transfer-Encoding: chunked\r\n\r\n");
  EXPECT_EQ(Chunk("hello"), "5\r\nhello\r\n");
  EXPECT_EQ(Chunk(""), "");
}

}  // namespace
}  // namespace vantor::web::wire
