// The HTTP wire format: request heads, body framing, chunked bodies and response framing.
// Beyond not crashing, every input must get the same answer whole, a byte at a time and cut in
// two at the position the first byte picks: how a client splits its bytes must never matter.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "web/http_message.h"
#include "web/http_wire.h"

namespace {

using namespace vantor::web;

struct Outcome {
  int status = 0;  // 0: incomplete, 200: read whole, else the refusal
  std::string body;
  std::string method, target;
  size_t headers = 0;
  bool operator==(const Outcome&) const = default;
};

// Reads a request as the server does, the bytes arriving in the given pieces.
Outcome ReadRequest(std::string_view bytes, size_t cut, size_t piece) {
  std::string in;
  Request req;
  wire::HeadReader head;
  wire::ChunkedReader chunks;
  std::optional<wire::Framing> framing;
  Outcome out;
  for (size_t at = 0; at < bytes.size();) {
    size_t n = piece != 0 ? piece : at < cut ? cut - at : bytes.size() - at;
    n = std::min(n, bytes.size() - at);
    in.append(bytes.substr(at, n));
    at += n;
    if (!framing) {
      auto h = head.Feed(in, req);
      if (h.kind == wire::HeadResult::kRefused) return {h.status, "", "", "", 0};
      if (h.kind == wire::HeadResult::kIncomplete) continue;
      for (const auto& [k, v] : req.headers) {
        for (char c : k + v) {
          if (c == '\r' || c == '\n' || c == '\0') __builtin_trap();
        }
      }
      in.erase(0, h.consumed);
      framing = wire::BodyFraming(req);
      if (framing->kind == wire::Framing::kRefused) return {framing->status, "", "", "", 0};
      out.method = req.method;
      out.target = req.target;
      out.headers = req.headers.size();
    }
    if (framing->kind == wire::Framing::kChunked) {
      auto c = chunks.Feed(in, req.body);
      if (c.consumed > in.size()) __builtin_trap();
      in.erase(0, c.consumed);
      if (c.kind == wire::ChunkResult::kRefused) return {c.status, "", "", "", 0};
      if (c.kind == wire::ChunkResult::kDone) {
        out.status = 200;
        out.body = req.body;
        return out;
      }
      if (req.body.size() > wire::kMaxBodyBytes) __builtin_trap();
    } else if (in.size() >= framing->length) {
      out.status = 200;
      out.body = in.substr(0, framing->length);
      return out;
    }
  }
  return out;
}

// Decodes a chunked body alone, in the given pieces.
Outcome ReadChunked(std::string_view bytes, size_t cut, size_t piece) {
  std::string in, body;
  wire::ChunkedReader chunks;
  for (size_t at = 0; at < bytes.size();) {
    size_t n = piece != 0 ? piece : at < cut ? cut - at : bytes.size() - at;
    n = std::min(n, bytes.size() - at);
    in.append(bytes.substr(at, n));
    at += n;
    auto c = chunks.Feed(in, body);
    in.erase(0, c.consumed);
    if (c.kind == wire::ChunkResult::kRefused) return {c.status, "", "", "", 0};
    if (c.kind == wire::ChunkResult::kDone) return {200, body, "", "", 0};
  }
  return {};
}

void CheckSplits(std::string_view bytes, size_t cut) {
  Outcome whole = ReadRequest(bytes, bytes.size(), 0);
  if (!(ReadRequest(bytes, 0, 1) == whole)) __builtin_trap();
  if (!(ReadRequest(bytes, cut, 0) == whole)) __builtin_trap();
  Outcome chunked = ReadChunked(bytes, bytes.size(), 0);
  if (!(ReadChunked(bytes, 0, 1) == chunked)) __builtin_trap();
  if (!(ReadChunked(bytes, cut, 0) == chunked)) __builtin_trap();
}

// Whatever a handler puts in its headers, the answer has one framing and no split lines.
void CheckResponse(std::string_view bytes, uint8_t selector) {
  Response res;
  res.status = 100 + selector % 500;
  size_t at = 0;
  while (at < bytes.size() && res.headers.size() < 8) {
    size_t nl = bytes.find('\n', at);
    std::string_view line = bytes.substr(at, nl == std::string_view::npos ? nl : nl - at);
    at = nl == std::string_view::npos ? bytes.size() : nl + 1;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    res.set_header(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
  }
  Request req;
  req.version = "HTTP/1.1";
  std::optional<size_t> length;
  if (selector & 1) length = bytes.size();
  std::string head = wire::ResponseHead(req, res, selector & 2, length);
  if (!head.ends_with("\r\n\r\n") || head.find("\r\n\r\n") != head.size() - 4) __builtin_trap();
  size_t framings = 0;
  for (size_t pos = 0; pos < head.size();) {
    size_t end = head.find("\r\n", pos);
    std::string_view line(head.data() + pos, end - pos);
    if (line.find('\r') != std::string_view::npos || line.find('\n') != std::string_view::npos) {
      __builtin_trap();
    }
    if (line.starts_with("Content-Length:") || line.starts_with("Transfer-Encoding:")) ++framings;
    pos = end + 2;
  }
  if (framings != 1) __builtin_trap();
  // A chunk the server writes decodes to what it carried.
  std::string body;
  std::string encoded = wire::Chunk(bytes) + std::string(wire::kEndChunk);
  auto r = wire::DecodeChunked(encoded, body);
  if (bytes.size() <= wire::kMaxBodyBytes &&
      (r.kind != wire::ChunkResult::kDone || body != bytes || r.consumed != encoded.size())) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The first byte picks the cut; 0 cuts just before the last byte.
  size_t cut = data[0] == 0 || bytes.empty() ? bytes.size() - (bytes.empty() ? 0 : 1)
                                             : data[0] % (bytes.size() + 1);
  CheckSplits(bytes, cut);
  CheckResponse(bytes, data[0]);
  return 0;
}
