#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

// The pieces of HTTP/1.1 text that the daemon's server and its clients (vantorctl, the host
// client) share: percent-encoding, field lines and chunked bodies. Pure code over bytes.
namespace vantor::base {

// How a space is written: %20 reads as a space in a path and a query alike; "+" is what form
// encoding writes in a query (the host's API expects it).
enum class SpaceAs { kPercent, kPlus };
// Percent-encodes every byte of s except the unreserved ones (letters, digits, "-._~") and
// those in `keep`, as %XX with upper-case digits.
std::string PercentEncode(std::string_view s, std::string_view keep = {},
                          SpaceAs space = SpaceAs::kPercent);
// The value of a hex digit, -1 for any other character.
int HexValue(char c);

// Whether s is a non-empty HTTP token (a method or a field name).
bool IsHttpToken(std::string_view s);
// Whether s holds a control character other than HTAB (never allowed in a field or a request
// line: a bare CR or LF could split it differently in a proxy, a NUL ends it early in C code).
bool HasHttpControl(std::string_view s);
// s without the optional white space of HTTP (SP and HTAB only; other spaces are content) at
// either end.
std::string_view TrimHttpOws(std::string_view s);
// A line's content without its CR (`raw` ends before the LF), and whether the CR was there.
std::string_view HttpLineContent(std::string_view raw, bool& has_cr);
// How long a partial line is so far; a CR at its end may yet start its CRLF.
size_t HttpPartialLength(std::string_view partial);
// Splits "Name: value"; false when the name is not a token or the value holds a control
// character. The value is trimmed of SP and HTAB.
bool SplitHttpField(std::string_view line, std::string_view& name, std::string_view& value);

// What a chunked body may hold before its decoder refuses it. The defaults take a body of any
// length (an event stream that never ends); a server sets tighter ones.
struct ChunkedLimits {
  static constexpr size_t kAny = std::numeric_limits<size_t>::max();
  size_t max_data = kAny;  // decoded bytes
  size_t max_wire = kAny;  // encoded bytes: sizes, extensions, data and trailers
  size_t max_line = 4096;  // a chunk-size line, extensions included
  size_t max_trailer_lines = kAny;
  size_t max_trailer_bytes = kAny;  // trailer lines with their CRLFs
};

// What one call of ChunkedDecoder::Feed gave.
struct ChunkedStep {
  enum Kind {
    kIncomplete,        // more input wanted
    kDone,              // the last chunk and the trailers are read
    kTooLarge,          // past max_data or max_wire, or a size beyond any limit
    kTrailersTooLarge,  // past max_trailer_lines or max_trailer_bytes
    kMalformed,         // a bad size line, a missing CRLF, a bad trailer field
  } kind = kIncomplete;
  size_t consumed = 0;  // bytes of the input used; the caller drops them before the next call
};

// Decodes a chunked body as it arrives: data goes to `body` as soon as it is there, and only a
// partial line stays unconsumed. Lines end in CRLF. Only whole lines are judged, a partial one
// by its length alone, so the outcome does not depend on how the input was split. After any
// outcome but kIncomplete the decoder takes nothing more.
class ChunkedDecoder {
 public:
  ChunkedDecoder() = default;
  explicit ChunkedDecoder(const ChunkedLimits& limits) : limits_(limits) {}
  // `in` starts where the previous call's `consumed` ended.
  ChunkedStep Feed(std::string_view in, std::string& body);

 private:
  enum class State { kSize, kData, kDataEnd, kTrailer, kEnded };
  ChunkedStep End(ChunkedStep::Kind kind);

  ChunkedLimits limits_;
  State state_ = State::kSize;
  size_t remaining_ = 0;  // kData: bytes of the chunk still to come
  size_t data_ = 0;       // bytes decoded so far
  size_t wire_ = 0;       // bytes consumed so far
  size_t scanned_ = 0;    // how far the partial line at the front was searched
  size_t trailer_bytes_ = 0;
  size_t trailer_lines_ = 0;
};

}  // namespace vantor::base
