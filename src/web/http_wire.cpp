#include "web/http_wire.h"

#include <charconv>

#include "base/strings.h"
#include "web/http_message.h"

namespace vantor::web::wire {
namespace {

constexpr std::string_view kCrlf = "\r\n";

bool IsTokenChar(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(c)) return false;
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

// Methods the routes take; the others that HTTP names are answered 404, anything else 400.
bool Served(std::string_view m) {
  for (std::string_view s : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) {
    if (m == s) return true;
  }
  return false;
}
bool Known(std::string_view m) { return m == "CONNECT" || m == "TRACE" || m == "PRI"; }

bool ParseRequestLine(std::string_view line, Request& req) {
  auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return false;
  auto sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return false;
  }
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!IsToken(method) || target.empty()) return false;
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
  req.method = std::string(method);
  req.target = std::string(target);
  req.version = std::string(version);
  auto q = target.find('?');
  req.path = DecodeURL(std::string(target.substr(0, q)), false);
  if (q != std::string_view::npos) {
    ParseQuery(std::string(target.substr(q + 1)), req.params);
  }
  return true;
}

bool ParseHeaderLine(std::string_view line, Request& req) {
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view name = line.substr(0, colon);
  if (!IsToken(name)) return false;
  req.headers.emplace(std::string(name), std::string(base::TrimSpace(line.substr(colon + 1))));
  return true;
}

}  // namespace

HeadResult ParseHead(std::string_view in, Request& req) {
  auto end = in.find("\r\n\r\n");
  std::string_view seen = end == std::string_view::npos ? in : in.substr(0, end + 2);
  auto first = seen.find(kCrlf);
  if ((first == std::string_view::npos ? seen.size() : first) > kMaxRequestLine) {
    return Refuse(414, "uri too long");
  }
  size_t lines = 0;
  for (auto at = seen.find(kCrlf); at != std::string_view::npos; at = seen.find(kCrlf, at + 2)) {
    ++lines;
  }
  // The request line is not a header line.
  if (lines > kMaxHeaderLines + 1 || seen.size() > kMaxHeaderBytes) {
    return Refuse(431, "request header fields too large");
  }
  if (end == std::string_view::npos) return {};
  std::string_view head = in.substr(0, end + 2);
  size_t pos = head.find(kCrlf);
  if (!ParseRequestLine(head.substr(0, pos), req)) return Refuse(400, "bad request");
  for (pos += 2; pos < head.size();) {
    size_t next = head.find(kCrlf, pos);
    if (!ParseHeaderLine(head.substr(pos, next - pos), req)) return Refuse(400, "bad request");
    pos = next + 2;
  }
  if (!Served(req.method)) {
    return Known(req.method) ? Refuse(404, "404 page not found") : Refuse(400, "bad request");
  }
  HeadResult r;
  r.kind = HeadResult::kDone;
  r.consumed = end + 4;
  return r;
}

ChunkResult DecodeChunked(std::string_view in, std::string& body) {
  ChunkResult r;
  size_t pos = 0;
  std::string out;
  while (true) {
    auto eol = in.find(kCrlf, pos);
    if (eol == std::string_view::npos) {
      if (in.size() - pos > 1024) r = {ChunkResult::kRefused, 0, 400, "bad request"};
      return r;
    }
    std::string_view size_text = in.substr(pos, eol - pos);
    size_text = size_text.substr(0, size_text.find(';'));  // chunk extensions are ignored
    size_text = base::TrimSpace(size_text);
    size_t size = 0;
    auto [p, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
    if (size_text.empty() || ec != std::errc() || p != size_text.data() + size_text.size()) {
      return {ChunkResult::kRefused, 0, 400, "bad request"};
    }
    if (size > kMaxBodyBytes || out.size() + size > kMaxBodyBytes) {
      return {ChunkResult::kRefused, 0, 413, "request body too large"};
    }
    pos = eol + 2;
    if (size == 0) {
      // Trailers, if any, end with an empty line.
      while (true) {
        auto t = in.find(kCrlf, pos);
        if (t == std::string_view::npos) return r;
        bool blank = t == pos;
        pos = t + 2;
        if (blank) break;
      }
      body = std::move(out);
      return {ChunkResult::kDone, pos, 0, ""};
    }
    if (in.size() < pos + size + 2) return r;
    if (in.substr(pos + size, 2) != kCrlf) return {ChunkResult::kRefused, 0, 400, "bad request"};
    out.append(in.substr(pos, size));
    pos += size + 2;
  }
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
  bool has_body = body_length.value_or(1) > 0;
  if (!res.has_header("Content-Type") && has_body) res.set_header("Content-Type", "text/plain");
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
