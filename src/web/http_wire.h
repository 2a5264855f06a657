#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/http_codec.h"
#include "web/http_message.h"

// The HTTP/1.1 wire format as the server reads and writes it: request heads, body framing,
// chunked bodies and response heads. Pure code over bytes, so every limit can be tested without
// a socket. The readers keep their position between calls: a request that arrives a byte at a
// time costs no more than one that arrives whole, and gets the same answer.
namespace vantor::web::wire {

inline constexpr size_t kMaxHeaderLines = 100;
inline constexpr size_t kMaxHeaderBytes = 64 * 1024;
inline constexpr size_t kMaxRequestLine = 8192;
inline constexpr size_t kMaxBodyBytes = 1 << 20;
// A chunk-size line, extensions included.
inline constexpr size_t kMaxChunkLine = 4096;
// All of a chunked body on the wire (sizes, extensions, data, trailers): 1-byte chunks may not
// turn a 1 MiB body into an endless stream.
inline constexpr size_t kMaxChunkedWireBytes = 2 * kMaxBodyBytes;

// What reading a request head gave.
struct HeadResult {
  enum Kind { kIncomplete, kDone, kRefused } kind = kIncomplete;
  size_t consumed = 0;  // kDone: bytes of the head including the blank line
  int status = 0;       // kRefused: the status to answer with and close
  std::string message;
};

// Reads one request head into a Request as its bytes arrive. Refuses 431 above kMaxHeaderLines
// header lines or kMaxHeaderBytes (request line and header lines with their CRLFs), 414 for a
// request line longer than kMaxRequestLine, 400 for anything malformed (a line not ended by
// CRLF, a control character other than HTAB in a line, a bad name), and 404 for methods the
// server knows but serves nothing for. Only whole lines are judged, and a partial line only by
// its length, so the answer does not depend on how the bytes were split.
class HeadReader {
 public:
  // `in` holds the head from its first byte, with everything received so far; earlier calls saw
  // a prefix of it. Fills `req` line by line.
  HeadResult Feed(std::string_view in, Request& req);

 private:
  size_t line_start_ = 0;  // where the line being read starts
  size_t scanned_ = 0;     // how far the line end has been searched for
  size_t lines_ = 0;       // whole lines so far, the request line included
};
// A whole-buffer read of the head at the front of `in`.
HeadResult ParseHead(std::string_view in, Request& req);

// How a request's body is framed, judged from its head.
struct Framing {
  enum Kind { kNone, kLength, kChunked, kRefused } kind = kNone;
  size_t length = 0;  // kLength
  int status = 0;     // kRefused: the status to answer with, closing the connection
  std::string message;
};
// Transfer-Encoding with Content-Length: 400; a transfer coding other than exactly "chunked":
// 501; more than one Content-Length value, or one with anything but ASCII digits: 400; a length
// above kMaxBodyBytes: 413.
Framing BodyFraming(const Request& req);

// What decoding a chunked body gave.
struct ChunkResult {
  enum Kind { kIncomplete, kDone, kRefused } kind = kIncomplete;
  size_t consumed = 0;  // bytes of the input used; the caller drops them before the next call
  int status = 0;
  std::string message;
};

// Decodes a chunked body as it arrives: data goes to `body` as soon as it is there, and only a
// partial line stays unconsumed. Refuses 413 once the data passes kMaxBodyBytes or the encoded
// body kMaxChunkedWireBytes, 400 for a malformed or over-long chunk line, 431 for trailers
// beyond the head limits.
class ChunkedReader {
 public:
  // `in` starts where the previous call's `consumed` ended.
  ChunkResult Feed(std::string_view in, std::string& body);

 private:
  base::ChunkedDecoder decoder_{base::ChunkedLimits{.max_data = kMaxBodyBytes,
                                                    .max_wire = kMaxChunkedWireBytes,
                                                    .max_line = kMaxChunkLine,
                                                    .max_trailer_lines = kMaxHeaderLines,
                                                    .max_trailer_bytes = kMaxHeaderBytes}};
};
// A whole-buffer decode of the chunked body at the front of `in`.
ChunkResult DecodeChunked(std::string_view in, std::string& body);

// The reason phrase of a status ("Not Found"), "" for unknown ones.
const char* ReasonPhrase(int status);

// The response head: status line and headers (with Content-Type, Content-Length or chunked
// framing, and Connection or Keep-Alive filled in as needed), ending with the blank line.
// `body_length` is nullopt for a chunked body.
std::string ResponseHead(const Request& req, Response& res, bool close,
                         std::optional<size_t> body_length);

// One chunk of a chunked body; an empty `data` gives nothing (the end is EndChunk()).
std::string Chunk(std::string_view data);
inline constexpr std::string_view kEndChunk = "0\r\n\r\n";

}  // namespace vantor::web::wire
