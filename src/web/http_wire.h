#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "web/http_message.h"

// The HTTP/1.1 wire format as the server reads and writes it: request heads, chunked bodies and
// response heads. Pure functions over bytes, so every limit can be tested without a socket.
namespace vantor::web::wire {

inline constexpr size_t kMaxHeaderLines = 100;
inline constexpr size_t kMaxHeaderBytes = 64 * 1024;
inline constexpr size_t kMaxRequestLine = 8192;
inline constexpr size_t kMaxBodyBytes = 1 << 20;

// What reading a request head from the front of a buffer gave.
struct HeadResult {
  enum Kind { kIncomplete, kDone, kRefused } kind = kIncomplete;
  size_t consumed = 0;  // kDone: bytes of the head including the blank line
  int status = 0;       // kRefused: the status to answer with and close
  std::string message;
};
// Parses the request head at the front of `in` into req (method, target, version, path,
// params, headers). Refuses 431 above kMaxHeaderLines header lines or kMaxHeaderBytes, 414 for a
// request line longer than kMaxRequestLine, 400 for anything malformed, and 404 for methods the
// server knows but serves nothing for. Only checks what has arrived so far when incomplete.
HeadResult ParseHead(std::string_view in, Request& req);

// Decodes a chunked body from the front of `in` into `body`.
struct ChunkResult {
  enum Kind { kIncomplete, kDone, kRefused } kind = kIncomplete;
  size_t consumed = 0;  // kDone: bytes used, the final chunk and trailers included
  int status = 0;
  std::string message;
};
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
