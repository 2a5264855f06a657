/*
 * Checks the wire code two ways. Table-driven suites run ParseHead and DecodeChunked once over
 * each whole input and compare kind, status and result. ReadRequest plays a server loop: it
 * appends each piece to one buffer and feeds the same HeadReader until the head is done. It then
 * drops the head, takes the framing once, and feeds a ChunkedReader or waits for the length.
 * SplitInvariance demands the same Outcome whole, byte by byte, and 7 and 4096 bytes at a time,
 * while helpers size heads and bodies right at the limits.
 */
#include "web/http_wire.h"

#include <gtest/gtest.h>

#include <optional>

#include "web/http_message.h"

namespace vantor::web::wire {
namespace {

// Names run X-0 to X-(n-1); Lines(101, 1) puts one header line past kMaxHeaderLines.
std::string Lines(int n, size_t value_size) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += "X-" + std::to_string(i) + ": " + std::string(value_size, 'v') + "\r\n";
  return out;
}

// status and message default to what kDone and kIncomplete results carry, so only refusals fill
// them.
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
// Each name becomes the test name through the last lambda, so names must be distinct and use only
// letters, digits and underscores. The _early cases never send a blank line, so their refusal
// comes from the limits before the head could finish.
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
  // Host's surrounding blanks are trimmed to "h:1", and lookups ignore name case, so "host" finds
  // both Host fields. An empty value still counts as present, %20 becomes a space in params, and
  // %2F becomes a slash in the path.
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
  // Body and consumed are compared only on kDone, since DecodeChunked leaves body untouched
  // otherwise.
  if (got.kind == ChunkResult::kDone) {
    EXPECT_EQ(body, GetParam().body);
    EXPECT_EQ(got.consumed, GetParam().in.size());
  }
}
// "A" is hex 10, matching "0123456789". "200000" is hex 2097152, above kMaxBodyBytes, so the size
// line alone gets 413. In bad_terminator, "XY" stands where the CRLF after the data belongs.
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

// What the server makes of a request sent in pieces of `piece` bytes (0: in one piece): the
// refusal status, 200 with the body once it is whole, or 0 while it is incomplete.
struct Outcome {
  int status = 0;
  std::string body;
  bool operator==(const Outcome&) const = default;
};
// The head phase never erases, because HeadReader needs `in` from the head's first byte. After
// kDone the head is erased so the body begins at offset 0, and each ChunkedReader call then starts
// where the last one's consumed ended.
Outcome ReadRequest(std::string_view bytes, size_t piece) {
  std::string in;
  Request req;
  HeadReader head;
  ChunkedReader chunks;
  std::optional<Framing> framing;
  for (size_t at = 0; at < bytes.size();) {
    size_t n = piece == 0 ? bytes.size() : std::min(piece, bytes.size() - at);
    in.append(bytes.substr(at, n));
    at += n;
    if (!framing) {
      auto h = head.Feed(in, req);
      if (h.kind == HeadResult::kRefused) return {h.status, ""};
      if (h.kind == HeadResult::kIncomplete) continue;
      in.erase(0, h.consumed);
      // Framing is decided once. kNone leaves length 0, so a plain GET returns 200 with an empty
      // body at once.
      framing = BodyFraming(req);
      if (framing->kind == Framing::kRefused) return {framing->status, ""};
    }
    if (framing->kind == Framing::kChunked) {
      auto c = chunks.Feed(in, req.body);
      in.erase(0, c.consumed);
      if (c.kind == ChunkResult::kRefused) return {c.status, ""};
      if (c.kind == ChunkResult::kDone) return {200, req.body};
    } else if (in.size() >= framing->length) {
      // Bytes past the length stay unread; only the first length bytes are the body.
      return {200, in.substr(0, framing->length)};
    }
  }
  // Input ran out before any result, so status 0 marks it incomplete.
  return {};
}

std::string Post(const std::string& headers, const std::string& body) {
  // Each header in `headers` must bring its own CRLF; the added CRLF is the blank line.
  return "POST /x HTTP/1.1\r\nHost: a\r\n" + headers + "\r\n" + body;
}
// A head of exactly kMaxHeaderBytes (request line and header lines) plus `extra` bytes.
std::string HeadOf64k(size_t extra) {
  // start is 28 bytes, so 65536 - 28 - 2 'a's plus their CRLF make the request line and header
  // lines exactly kMaxHeaderBytes. The final blank line is not counted, and extra 1 makes 65537
  // and 431.
  std::string start = "GET / HTTP/1.1\r\nHost: a\r\nX: ";
  return start + std::string(kMaxHeaderBytes - start.size() - 2 + extra, 'a') + "\r\n\r\n";
}
// Each chunk is 6 wire bytes for 1 data byte. kMaxChunkedWireBytes / 6 + 1 = 349526 chunks make
// 2097156 bytes, over the 2097152 wire cap, while the data stays about a third of a MiB. The 413
// can therefore only come from the wire cap.
std::string OneByteChunks(size_t n) {
  std::string out;
  out.reserve(n * 6);
  for (size_t i = 0; i < n; ++i) out += "1\r\na\r\n";
  return out;
}

struct SplitCase {
  const char* name;
  std::string bytes;
  int status;  // 200: read whole; 0: still incomplete
};
class SplitInvariance : public ::testing::TestWithParam<SplitCase> {};
TEST_P(SplitInvariance, SameAnswerWholeOrByteByByte) {
  const auto& c = GetParam();
  // The whole-buffer read fixes the expected outcome, and every split must match it, body
  // included.
  Outcome whole = ReadRequest(c.bytes, 0);
  EXPECT_EQ(whole.status, c.status);
  EXPECT_EQ(ReadRequest(c.bytes, 1), whole) << "byte by byte";
  EXPECT_EQ(ReadRequest(c.bytes, 7), whole) << "7 bytes at a time";
  EXPECT_EQ(ReadRequest(c.bytes, 4096), whole) << "4 KiB at a time";
}
const std::string kChunkedHeader = "Transfer-Encoding: chunked\r\n";
// length_overflows has 26 digits, more than size_t holds, and still gets 413. chunk_extension_1500
// passes and the 5000-byte extension fails against kMaxChunkLine of 4096. unfinished_head stops
// one byte short of the blank line, so every split yields 0.
INSTANTIATE_TEST_SUITE_P(
    Wire, SplitInvariance,
    ::testing::Values(
        SplitCase{"plain_get", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", 200},
        SplitCase{"length_body", Post("Content-Length: 3\r\n", "abc"), 200},
        SplitCase{"chunked_body", Post(kChunkedHeader, "3\r\nabc\r\n0\r\n\r\n"), 200},
        SplitCase{"length_with_coding",
                  Post("Content-Length: 3\r\n" + kChunkedHeader, "3\r\nabc\r\n0\r\n\r\n"), 400},
        SplitCase{"two_lengths", Post("Content-Length: 3\r\nContent-Length: 3\r\n", "abc"), 400},
        SplitCase{"length_list", Post("Content-Length: 3, 3\r\n", "abc"), 400},
        SplitCase{"length_plus_sign", Post("Content-Length: +3\r\n", "abc"), 400},
        SplitCase{"length_nbsp_before",
                  Post("Content-Length: \xc2\xa0"
                       "3\r\n",
                       "abc"),
                  400},
        SplitCase{"length_nbsp_after", Post("Content-Length: 3\xc2\xa0\r\n", "abc"), 400},
        SplitCase{"length_too_large", Post("Content-Length: 1048577\r\n", ""), 413},
        SplitCase{"length_overflows", Post("Content-Length: 99999999999999999999999999\r\n", ""),
                  413},
        SplitCase{"unknown_coding", Post("Transfer-Encoding: gzip\r\n", "abc"), 501},
        SplitCase{"coding_before_chunked", Post("Transfer-Encoding: gzip, chunked\r\n", ""), 501},
        SplitCase{"chunked_substring", Post("Transfer-Encoding: xchunkedx\r\n", ""), 501},
        SplitCase{"second_coding_header",
                  Post(kChunkedHeader + "Transfer-Encoding: gzip\r\n", "0\r\n\r\n"), 501},
        SplitCase{"chunked_twice", Post(kChunkedHeader + kChunkedHeader, "0\r\n\r\n"), 501},
        SplitCase{"chunked_any_case", Post("Transfer-Encoding: Chunked\r\n", "0\r\n\r\n"), 200},
        SplitCase{"nul_in_value", Post(std::string("X: a\0b\r\n", 8), ""), 400},
        SplitCase{"bare_cr_in_value", Post("X: a\rb\r\n", ""), 400},
        SplitCase{"bare_lf_line", Post("X: a\n", ""), 400},
        SplitCase{"bare_lf_blank_line", "GET / HTTP/1.1\r\nHost: a\r\n\n", 400},
        SplitCase{"folded_line", Post("X: a\r\n b\r\n", ""), 400},
        SplitCase{"head_of_64k", HeadOf64k(0), 200},
        SplitCase{"head_of_64k_and_one", HeadOf64k(1), 431},
        SplitCase{"chunk_extension_1500",
                  Post(kChunkedHeader, "3;" + std::string(1500, 'e') + "\r\nabc\r\n0\r\n\r\n"),
                  200},
        SplitCase{"chunk_line_too_long",
                  Post(kChunkedHeader, "3;" + std::string(5000, 'e') + "\r\nabc\r\n0\r\n\r\n"),
                  400},
        SplitCase{"chunk_size_then_blank", Post(kChunkedHeader, "3 ;a=b\r\nabc\r\n0\r\n\r\n"), 200},
        SplitCase{"chunk_size_leading_blank", Post(kChunkedHeader, " 3\r\nabc\r\n0\r\n\r\n"), 400},
        SplitCase{"chunk_size_hex_prefix", Post(kChunkedHeader, "0x3\r\nabc\r\n0\r\n\r\n"), 400},
        SplitCase{"chunk_size_nul_extension",
                  Post(kChunkedHeader, std::string("3;\0\r\nabc\r\n0\r\n\r\n", 15)), 400},
        SplitCase{"one_byte_chunks_beyond_the_cap",
                  Post(kChunkedHeader, OneByteChunks(kMaxChunkedWireBytes / 6 + 1)), 413},
        SplitCase{"endless_trailer_line",
                  Post(kChunkedHeader, "0\r\nX: " + std::string(70000, 'a')), 431},
        SplitCase{"too_many_trailers", Post(kChunkedHeader, "0\r\n" + Lines(101, 1) + "\r\n"), 431},
        SplitCase{"trailer_bare_lf", Post(kChunkedHeader, "0\r\nX: y\n\r\n"), 400},
        SplitCase{"endless_head_line", "GET / HTTP/1.1\r\nX: " + std::string(70000, 'a'), 431},
        SplitCase{"unfinished_head", "GET / HTTP/1.1\r\nHost: a\r\n\r", 0},
        SplitCase{"unfinished_chunk", Post(kChunkedHeader, "3\r\nab"), 0}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(Wire, ChunkedReaderKeepsOnlyAPartialLine) {
  // Data is taken as it comes, so a client cannot make the server hold a chunk in its buffer.
  ChunkedReader r;
  std::string body;
  // 0x10 is 16 bytes. Consumed 7 is the 4-byte size line plus the 3 data bytes already moved to
  // body.
  auto got = r.Feed("10\r\nabc", body);
  EXPECT_EQ(got.kind, ChunkResult::kIncomplete);
  EXPECT_EQ(got.consumed, 7u);
  EXPECT_EQ(body, "abc");
  // 13 data bytes finish the chunk and its CRLF makes 15. The partial "0\r" stays unconsumed, so
  // the next call begins with it again.
  got = r.Feed("defghijklmnop\r\n0\r", body);
  EXPECT_EQ(got.consumed, 15u);
  EXPECT_EQ(r.Feed("0\r\n\r\n", body).kind, ChunkResult::kDone);
  EXPECT_EQ(body, "abcdefghijklmnop");
}

TEST(Wire, ResponseHeadFraming) {
  Request req;
  req.version = "HTTP/1.1";
  Response res;
  res.status = 404;
  res.set_header("Content-Type", "text/plain; charset=utf-8");
  // The caller's Content-Type is kept and Content-Length comes from body_length. Keep-alive is
  // offered because close is false and the request has no Connection header.
  EXPECT_EQ(ResponseHead(req, res, false, 10),
            "HTTP/1.1 404 Not Found\r\nContent-Length: 10\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nKeep-Alive: timeout=5, max=100\r\n\r\n");
  Response stream;
  stream.status = 200;
  // No Content-Type was set and nullopt counts as a body, so text/plain is added beside chunked
  // framing and Connection: close.
  EXPECT_EQ(ResponseHead(req, stream, true, std::nullopt),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain\r\n"
            "Transfer-Encoding: chunked\r\n\r\n");
  EXPECT_EQ(Chunk("hello"), "5\r\nhello\r\n");
  EXPECT_EQ(Chunk(""), "");
}

}  // namespace
}  // namespace vantor::web::wire
