/*
 * Reads HTTP/1.1 request heads and body framing from byte buffers, and writes response heads and
 * chunks. HeadReader::Feed is called again with the grown input each time bytes arrive. Between
 * calls it keeps where the current line starts, how far the line end was searched and how many
 * lines were whole, so finished lines are never parsed twice. Once the blank line ends the head,
 * BodyFraming decides from the stored headers how the body is delimited, and ChunkedReader turns
 * base::ChunkedDecoder steps into statuses. ParseHead and DecodeChunked run a fresh reader over
 * one buffer.
 */
#include "web/http_wire.h"

#include <algorithm>
#include <charconv>

#include "web/http_message.h"

namespace vantor::web::wire {
namespace {

// Folds only ASCII A to Z, so "Chunked" equals "chunked" but every other byte must match exactly.
bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

HeadResult Refuse(int status, std::string message) {
  HeadResult r;
  r.kind = HeadResult::kRefused;
  r.status = status;
  r.message = std::move(message);
  return r;
}

HeadResult TooLarge() { return Refuse(431, "request header fields too large"); }
HeadResult BadRequest() { return Refuse(400, "bad request"); }

// Methods the routes take; the others that HTTP names are answered 404, anything else 400.
bool Served(std::string_view m) {
  for (std::string_view s : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) {
    if (m == s) return true;
  }
  return false;
}
bool Known(std::string_view m) { return m == "CONNECT" || m == "TRACE" || m == "PRI"; }

// Needs exactly two spaces, so "GET / HTTP/1.1 x" fails on its third space. `req` is written only
// after every check passes, so a refused line leaves it untouched.
bool ParseRequestLine(std::string_view line, Request& req) {
  if (base::HasHttpControl(line)) return false;
  auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return false;
  auto sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return false;
  }
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  // The control check lets HTAB through, so a tab in the target is refused here.
  if (!base::IsHttpToken(method) || target.empty() || target.find('\t') != std::string_view::npos) {
    return false;
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
  req.method = std::string(method);
  req.target = std::string(target);
  req.version = std::string(version);
  // The path is the decoded part before '?', and substr with npos takes all of it when there is no
  // query. Target keeps the raw bytes, so "/a%2Fb/c" gives path "/a/b/c".
  auto q = target.find('?');
  req.path = DecodeURL(std::string(target.substr(0, q)), false);
  if (q != std::string_view::npos) {
    ParseQuery(std::string(target.substr(q + 1)), req.params);
  }
  return true;
}

}  // namespace

// The search resumes at max(scanned_, line_start_), so bytes already searched are skipped. This
// needs `in` to keep every earlier byte at the same offset.
HeadResult HeadReader::Feed(std::string_view in, Request& req) {
  while (true) {
    size_t nl = in.find('\n', std::max(scanned_, line_start_));
    if (nl == std::string_view::npos) {
      scanned_ = in.size();
      // With no line end yet, only the unfinished line's length is judged, against the bound a
      // whole line would meet: 414 for the request line, otherwise line_start_ + length + 2. After
      // "GET / HTTP/1.1\r\n" (16 bytes) and "X: " plus 70000 bytes, 16 + 70003 + 2 exceeds 65536,
      // so 431 comes before any line end.
      size_t partial = base::HttpPartialLength(in.substr(std::min(line_start_, in.size())));
      if (lines_ == 0) {
        if (partial > kMaxRequestLine) return Refuse(414, "uri too long");
      } else if (partial > 0 && line_start_ + partial + 2 > kMaxHeaderBytes) {
        return TooLarge();
      }
      return {};
    }
    bool has_cr = false;
    // has_cr tells whether the line ended in CRLF; a bare LF is refused below on every kind of
    // line.
    std::string_view line = base::HttpLineContent(in.substr(line_start_, nl - line_start_), has_cr);
    if (lines_ == 0) {
      // Checked in the order a partial line is, so a split never changes the answer.
      if (line.size() > kMaxRequestLine) return Refuse(414, "uri too long");
      if (!has_cr || !ParseRequestLine(line, req)) return BadRequest();
    } else if (line.empty()) {
      // Methods are vetted only here, after every header line has passed. A TRACE head gets 404,
      // and a FETCH head gets 400.
      if (!has_cr) return BadRequest();
      if (!Served(req.method)) {
        return Known(req.method) ? Refuse(404, "404 page not found") : BadRequest();
      }
      HeadResult r;
      r.kind = HeadResult::kDone;
      // Counts through the blank line's LF, so the body starts at in[consumed].
      r.consumed = nl + 1;
      return r;
    } else {
      // lines_ counts the request line, so the k-th header line sees lines_ == k: the 100th passes
      // and the 101st is refused.
      if (lines_ > kMaxHeaderLines) return TooLarge();
      // line_start_ already covers the request line and earlier lines with their endings, and + 2
      // adds this line's CRLF. The blank line is not counted, so a head of exactly 65536 bytes
      // passes.
      if (line_start_ + line.size() + 2 > kMaxHeaderBytes) return TooLarge();
      std::string_view name, value;
      if (!has_cr || !base::SplitHttpField(line, name, value)) return BadRequest();
      // Repeated names are kept as separate values, which BodyFraming counts.
      req.headers.emplace(std::string(name), std::string(value));
    }
    ++lines_;
    line_start_ = scanned_ = nl + 1;
  }
}

HeadResult ParseHead(std::string_view in, Request& req) { return HeadReader().Feed(in, req); }

Framing BodyFraming(const Request& req) {
  auto refuse = [](int status, const char* message) {
    Framing f;
    f.kind = Framing::kRefused;
    f.status = status;
    f.message = message;
    return f;
  };
  Framing f;
  size_t codings = req.get_header_value_count("Transfer-Encoding");
  if (codings > 0) {
    // A length beside a coding is how requests get smuggled past a proxy that reads the other.
    if (req.has_header("Content-Length")) return refuse(400, "bad request");
    // Items are counted over every field and comma list, and empty items are skipped. Only a
    // single chunked with nothing else passes, so "gzip, chunked", "xchunkedx" or two chunked
    // fields give 501.
    size_t chunked = 0, other = 0;
    for (size_t i = 0; i < codings; ++i) {
      std::string value = req.get_header_value("Transfer-Encoding", i);
      std::string_view rest(value);
      while (true) {
        auto comma = rest.find(',');
        std::string_view item = base::TrimHttpOws(rest.substr(0, comma));
        if (IEquals(item, "chunked")) {
          ++chunked;
        } else if (!item.empty()) {
          ++other;
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
    if (chunked != 1 || other != 0) return refuse(501, "transfer coding not implemented");
    f.kind = Framing::kChunked;
    return f;
  }
  size_t lengths = req.get_header_value_count("Content-Length");
  if (lengths == 0) return f;
  // Two fields are refused even when both say "3".
  if (lengths > 1) return refuse(400, "bad request");
  std::string text = req.get_header_value("Content-Length");
  if (text.empty()) return refuse(400, "bad request");
  size_t n = 0;
  bool overflow = false;
  for (char c : text) {
    // Only ASCII digits pass, so "+3", "3, 3" and a trailing non-ASCII space give 400.
    if (c < '0' || c > '9') return refuse(400, "bad request");
    // Past 10 × kMaxBodyBytes, digits stop being added, which keeps n far from size_t overflow.
    // Later characters are still checked: 26 nines give 413, but digits followed by a letter give
    // 400.
    if (n > (kMaxBodyBytes * 10)) {
      overflow = true;
    } else {
      n = n * 10 + static_cast<size_t>(c - '0');
    }
  }
  if (overflow || n > kMaxBodyBytes) return refuse(413, "request body too large");
  f.kind = Framing::kLength;
  f.length = n;
  return f;
}

// decoder_ carries its state across calls. Refusals report consumed 0, and kMalformed falls out of
// the switch to 400.
ChunkResult ChunkedReader::Feed(std::string_view in, std::string& body) {
  base::ChunkedStep step = decoder_.Feed(in, body);
  switch (step.kind) {
    case base::ChunkedStep::kIncomplete:
      return {ChunkResult::kIncomplete, step.consumed, 0, ""};
    case base::ChunkedStep::kDone:
      return {ChunkResult::kDone, step.consumed, 0, ""};
    case base::ChunkedStep::kTooLarge:
      return {ChunkResult::kRefused, 0, 413, "request body too large"};
    case base::ChunkedStep::kTrailersTooLarge:
      return {ChunkResult::kRefused, 0, 431, "request header fields too large"};
    case base::ChunkedStep::kMalformed:
      break;
  }
  return {ChunkResult::kRefused, 0, 400, "bad request"};
}

ChunkResult DecodeChunked(std::string_view in, std::string& body) {
  std::string out;
  auto r = ChunkedReader().Feed(in, out);
  if (r.kind == ChunkResult::kDone) body = std::move(out);
  return r;
}

const char* ReasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 416:
      return "Range Not Satisfiable";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "";
  }
}

std::string ResponseHead(const Request& req, Response& res, bool close,
                         std::optional<size_t> body_length) {
  if (close || req.get_header_value("Connection") == "close") {
    res.set_header("Connection", "close");
  } else {
    res.set_header("Keep-Alive", "timeout=5, max=100");
  }
  // A chunked body (nullopt) counts as a body, so only an explicit 0 skips the default
  // Content-Type.
  bool has_body = body_length.value_or(1) > 0;
  if (!res.has_header("Content-Type") && has_body) res.set_header("Content-Type", "text/plain");
  // Framing the caller set is dropped, so only the one chosen from body_length is sent.
  res.headers.erase("Content-Length");
  res.headers.erase("Transfer-Encoding");
  if (body_length) {
    res.set_header("Content-Length", std::to_string(*body_length));
  } else {
    res.set_header("Transfer-Encoding", "chunked");
  }
  std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + ReasonPhrase(res.status);
  out += "\r\n";
  for (const auto& [k, v] : res.headers) {
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

// An empty chunk is never written because a zero size would end the body. The size is lowercase
// hex, so 26 bytes give "1a\r\n", and 32 chars hold any size_t in hex.
std::string Chunk(std::string_view data) {
  if (data.empty()) return "";
  char size[32];
  auto [p, ec] = std::to_chars(size, size + sizeof size, data.size(), 16);
  (void)ec;
  std::string out(size, p);
  out += "\r\n";
  out += data;
  out += "\r\n";
  return out;
}

}  // namespace vantor::web::wire
