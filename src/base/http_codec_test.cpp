/*
 * Tests percent-encoding against a table of inputs, and the chunked decoder against a table of
 * bodies with their expected outcome and decoded data. Each chunked case is decoded whole and in
 * pieces of 1, 2 and 7 bytes through DecodeInPieces. That helper appends each piece to a buffer
 * and erases the consumed prefix, as a socket reader would. So every case also checks that the
 * outcome does not depend on how the input was split.
 */
#include "base/http_codec.h"

#include <gtest/gtest.h>

namespace vantor::base {
namespace {

struct EncodeCase {
  const char* name;
  std::string in;
  std::string keep;
  std::string want;
  // Most cases leave this at kPercent; only the form-query case sets kPlus.
  SpaceAs space = SpaceAs::kPercent;
};
class PercentEncoding : public ::testing::TestWithParam<EncodeCase> {};
TEST_P(PercentEncoding, KeepsUnreservedAndTheKeepSet) {
  EXPECT_EQ(PercentEncode(GetParam().in, GetParam().keep, GetParam().space), GetParam().want);
}
INSTANTIATE_TEST_SUITE_P(
    Http, PercentEncoding,
    ::testing::Values(
        EncodeCase{"unreserved", "aZ09-._~", "", "aZ09-._~"},
        EncodeCase{"space_and_delimiters", "a b/c%?&+=#", "", "a%20b%2Fc%25%3F%26%2B%3D%23"},
        EncodeCase{"task_key_keeps_colons", "ab12:shop:web", ":", "ab12:shop:web"},
        EncodeCase{"colons_encoded_without_keep", "ab12:shop", "", "ab12%3Ashop"},
        EncodeCase{"path_keeps_its_separators", "/logs/a b:c@d", "/:@", "/logs/a%20b:c@d"},
        // Bytes above 0x7f are encoded one by one, upper-case digits.
        EncodeCase{"utf8_bytes", "\xE4\xB8\xAD", "", "%E4%B8%AD"},
        EncodeCase{"control_and_nul", std::string("\n\0\x7f", 3), "", "%0A%00%7F"},
        EncodeCase{"form_query_space_as_plus", "a b+c", "", "a+b%2Bc", SpaceAs::kPlus}),
    [](const auto& i) { return std::string(i.param.name); });

// Decodes `in` fed in pieces of `piece` bytes (0: whole), as a reader of a socket would: the
// unconsumed rest stays at the front of the buffer for the next call.
ChunkedStep DecodeInPieces(const ChunkedLimits& limits, std::string_view in, size_t piece,
                           std::string& body) {
  ChunkedDecoder dec(limits);
  std::string buf;
  ChunkedStep step;
  // Each round appends the next piece to whatever the decoder left unconsumed; the first step that
  // is not kIncomplete is returned at once.
  for (size_t at = 0; at < in.size();) {
    // A piece of 0 means the whole input in a single call.
    size_t n = piece == 0 ? in.size() : std::min(piece, in.size() - at);
    buf.append(in.substr(at, n));
    at += n;
    step = dec.Feed(buf, body);
    buf.erase(0, step.consumed);
    if (step.kind != ChunkedStep::kIncomplete) return step;
  }
  // If the input runs out first, the last step is returned, which is kIncomplete for a body still
  // open.
  return step;
}

struct ChunkCase {
  const char* name;
  ChunkedLimits limits;
  std::string in;
  ChunkedStep::Kind kind;
  std::string body;  // decoded so far
};
class ChunkedDecoding : public ::testing::TestWithParam<ChunkCase> {};
TEST_P(ChunkedDecoding, SameOutcomeHoweverSplit) {
  // Pieces of 1 byte send every line through the partial-line checks, and 7 bytes split lines at
  // varying offsets.
  for (size_t piece : {0, 1, 2, 7}) {
    SCOPED_TRACE("piece " + std::to_string(piece));
    std::string body;
    auto step = DecodeInPieces(GetParam().limits, GetParam().in, piece, body);
    EXPECT_EQ(step.kind, GetParam().kind);
    EXPECT_EQ(body, GetParam().body);
  }
}
// 8 data bytes, 40 wire bytes, size lines up to 10 bytes and one trailer line of at most 16 bytes
// with its CRLF.
constexpr ChunkedLimits kSmall{
    .max_data = 8, .max_wire = 40, .max_line = 10, .max_trailer_lines = 1, .max_trailer_bytes = 16};
// In wire_past_limit each chunk takes 6 wire bytes; the seventh data byte reaches 40 exactly, and
// the CRLF after it makes 42, so the body holds seven letters. In trailer_too_long the line "A: "
// plus 20 bytes, with its CRLF, needs 25 of 16 bytes.
INSTANTIATE_TEST_SUITE_P(
    Http, ChunkedDecoding,
    ::testing::Values(
        ChunkCase{"stream_without_limits",
                  {},
                  "5\r\nevent\r\n18;x=y\r\n" + std::string(24, 'd') + "\r\n0\r\nX-T: 1\r\n\r\n",
                  ChunkedStep::kDone,
                  "event" + std::string(24, 'd')},
        ChunkCase{"open_stream_waits", {}, "3\r\nabc\r\n", ChunkedStep::kIncomplete, "abc"},
        // A size past every limit is refused, not wrapped around.
        ChunkCase{"size_overflows_size_t",
                  {},
                  "1" + std::string(16, '0') + "\r\n",
                  ChunkedStep::kTooLarge,
                  ""},
        ChunkCase{"lf_without_cr", {}, "3\nabc\r\n0\r\n\r\n", ChunkedStep::kMalformed, ""},
        ChunkCase{"bad_trailer_field", {}, "0\r\nno colon\r\n\r\n", ChunkedStep::kMalformed, ""},
        ChunkCase{"data_at_limit", kSmall, "8\r\n12345678\r\n0\r\n\r\n", ChunkedStep::kDone,
                  "12345678"},
        ChunkCase{"data_past_limit_over_chunks", kSmall, "5\r\n12345\r\n4\r\n",
                  ChunkedStep::kTooLarge, "12345"},
        // 1-byte chunks: seven take 42 bytes on the wire for 7 of data.
        ChunkCase{"wire_past_limit", kSmall,
                  "1\r\na\r\n1\r\nb\r\n1\r\nc\r\n1\r\nd\r\n1\r\ne\r\n1\r\nf\r\n1\r\ng\r\n",
                  ChunkedStep::kTooLarge, "abcdefg"},
        ChunkCase{"size_line_too_long", kSmall, "1;" + std::string(12, 'x') + "\r\n",
                  ChunkedStep::kMalformed, ""},
        ChunkCase{"too_many_trailers", kSmall, "0\r\nA: 1\r\nB: 2\r\n\r\n",
                  ChunkedStep::kTrailersTooLarge, ""},
        ChunkCase{"trailer_too_long", kSmall, "0\r\nA: " + std::string(20, 'v') + "\r\n\r\n",
                  ChunkedStep::kTrailersTooLarge, ""}),
    [](const auto& i) { return std::string(i.param.name); });

// After kDone a further Feed gives kMalformed and appends nothing to body.
TEST(ChunkedDecoding, TakesNothingAfterTheEnd) {
  ChunkedDecoder dec;
  std::string body;
  ASSERT_EQ(dec.Feed("0\r\n\r\n", body).kind, ChunkedStep::kDone);
  EXPECT_EQ(dec.Feed("1\r\na\r\n", body).kind, ChunkedStep::kMalformed);
  EXPECT_EQ(body, "");
}

}  // namespace
}  // namespace vantor::base
