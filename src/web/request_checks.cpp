/*
 * Vets each request before routing: CheckRequestHead bounds the head's size and demands one
 * non-blank Host header. CheckAccess then enforces the access token, applies the loopback Host and
 * same-origin rules through CheckRequestSafety, and serves the ticket endpoint. CheckAccess
 * returns true once it has written a response and false to let the request go on. Tokens come from
 * getrandom as lowercase hex, are compared with SecretEquals, and may be read from an owner-only
 * file. TicketBook keeps short-lived tickets under a mutex; they are accepted only in the query of
 * GET and HEAD requests.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>

#include "base/fd.h"
#include "base/fs.h"
#include "base/strings.h"
#include "web/http_message.h"
#include "web/http_server.h"
#include "web/http_wire.h"
#include "web/respond.h"

// The checks a request passes before any handler sees it, and the access token's helpers.
namespace vantor::web {
namespace {

// Sent as the 401 body when a token is required and the request carries neither a matching bearer
// header nor a valid ticket.
constexpr const char* kTokenHint =
    "unauthorized: this daemon listens beyond loopback and needs its access token; open the URL "
    "it printed at start-up (it carries the token) or send \"Authorization: Bearer <token>\"";

// Plain-text body for a status the HTTP layer set without a body; any status not listed, 500
// included, gets "internal server error".
const char* LibraryErrorText(int status) {
  switch (status) {
    case 400:
      return "bad request";
    case 404:
      return "404 page not found";
    case 413:
      return "request body too large";
    case 414:
      return "uri too long";
    case 416:
      return "range not satisfiable";
    default:
      return "internal server error";
  }
}

bool IsLoopbackHostName(std::string_view host) {
  if (host == "localhost") return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

// Host and port of a Host header value or an origin's authority; port defaults to `def`.
std::pair<std::string, int> ParseAuthority(std::string_view a, int def) {
  std::string_view host = a, port_text;
  // A bracketed IPv6 literal keeps its brackets in the host, and only ":port" may follow the
  // closing bracket: "[::1]:8080" gives ("[::1]", 8080), while "[::1]x" or a missing "]" gives
  // port -1.
  if (!a.empty() && a.front() == '[') {
    auto close = a.find(']');
    if (close == std::string_view::npos) return {std::string(a), -1};
    host = a.substr(0, close + 1);
    if (close + 1 < a.size()) {
      if (a[close + 1] != ':') return {std::string(a), -1};
      port_text = a.substr(close + 2);
    }
  } else if (auto colon = a.rfind(':'); colon != std::string_view::npos) {
    // Without brackets the last colon splits off the port: "localhost:8080" gives ("localhost",
    // 8080).
    host = a.substr(0, colon);
    port_text = a.substr(colon + 1);
  }
  int port = def;
  if (!port_text.empty()) {
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // A port with trailing non-digits, or one too large for int, becomes -1, which no caller here
    // accepts as a match: "host:80x" gives -1. An empty port after a colon keeps the default.
    if (ec != std::errc() || p != port_text.data() + port_text.size()) port = -1;
  }
  // The host is lowercased so comparisons ignore case.
  return {base::ToLower(host), port};
}

// The request target with every "token=..." query parameter removed.
std::string TargetWithoutToken(std::string_view target) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q));
  char sep = '?';
  // Drops empty parameters and every bare "token" or "token=..." one, rejoining the rest with '?'
  // then '&': "/ui?token=ab&x=1" becomes "/ui?x=1", and "/ui?token=ab" becomes "/ui" with no
  // trailing '?'.
  for (const auto& part : base::Split(target.substr(q + 1), "&")) {
    if (part.empty() || part == "token" || part.starts_with("token=")) continue;
    out += sep;
    out += part;
    sep = '&';
  }
  return out;
}

// Answers a request that shows the token in its query (the link of older start-up lines) with
// the same URL, the token moved into the fragment: the browser keeps a fragment to itself, the
// UI takes it from there, and the secret leaves the query, which servers and logs see. A cookie
// an older daemon set is cleared: cookies are shared by every port of the host.
bool AdoptTokenFromQuery(const Request& req, Response& res, const std::string& token) {
  if (req.method != "GET" && req.method != "HEAD") return false;
  // Only a query token equal to the configured one triggers the redirect; a wrong one falls
  // through to the 401 path in CheckAccess.
  if (!req.has_param("token") || !SecretEquals(req.get_param_value("token"), token)) return false;
  res.set_header("Set-Cookie", std::string(kTokenCookie) + "=; Path=/; Max-Age=0");
  res.set_header("Cache-Control", "no-store");
  res.set_header("Referrer-Policy", "no-referrer");
  // The Location is the target without its token parameters plus "#token=<token>", sent as a
  // temporary 302.
  res.set_redirect(TargetWithoutToken(req.target) + "#token=" + token, 302);
  return true;
}

// A ticket counts only in the query of a GET or HEAD, and only while TicketBook still holds it
// unexpired; with no TicketBook nothing counts.
bool CarriesTicket(const Request& req, TicketBook* tickets) {
  if (tickets == nullptr || (req.method != "GET" && req.method != "HEAD")) return false;
  return req.has_param("ticket") && tickets->Valid(req.get_param_value("ticket"));
}

}  // namespace

std::optional<Refusal> CheckRequestHead(const Request& req) {
  // Estimates the head's wire size: the request line's parts plus two spaces and CRLF, then each
  // header's name and value plus ": " and CRLF. "GET / HTTP/1.1" counts 3 + 1 + 8 + 4 = 16 bytes.
  size_t bytes = req.method.size() + req.target.size() + req.version.size() + 4;
  size_t lines = 0;
  for (const auto& [k, v] : req.headers) {
    bytes += k.size() + v.size() + 4;
    ++lines;
  }
  // Exceeding either the line count or the byte total gives 431 before the Host checks run.
  if (lines > wire::kMaxHeaderLines || bytes > wire::kMaxHeaderBytes) {
    return Refusal{431, "request header fields too large"};
  }
  // Exactly one Host header with a non-blank value is required; CheckRequestSafety vets the target
  // host from that header.
  size_t hosts = req.get_header_value_count("Host");
  if (hosts == 0) return Refusal{400, "host header missing"};
  if (hosts > 1) return Refusal{400, "host header repeated"};
  if (base::TrimSpace(req.get_header_value("Host")).empty()) {
    return Refusal{400, "host header empty"};
  }
  return std::nullopt;
}

bool SecretEquals(std::string_view a, std::string_view b) {
  // Runs over the longer text whatever the contents, folding the length difference in.
  size_t n = std::max(a.size(), b.size());
  // Differing lengths start the difference at 1, so a text that is a prefix of the other, like
  // "ab" against "abc", still fails.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    // Bytes past the end of the shorter text read as 0; any differing bit survives the OR, and the
    // loop never stops early.
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

bool CarriesToken(const Request& req, std::string_view token) {
  // With no token configured nothing matches, so an empty bearer value never passes.
  if (token.empty()) return false;
  bool ok = false;
  // Every Authorization header is checked and the results are ORed, so one matching header among
  // several is enough and the loop never stops at the first match.
  for (size_t i = 0, n = req.get_header_value_count("Authorization"); i < n; ++i) {
    std::string auth(base::TrimSpace(req.get_header_value("Authorization", i)));
    // The scheme word "Bearer " is matched in any case, and a header holding only the scheme is
    // skipped; the rest is trimmed before comparing.
    if (auth.size() > 7 && base::ToLower(auth.substr(0, 7)) == "bearer ") {
      ok |= SecretEquals(base::TrimSpace(std::string_view(auth).substr(7)), token);
    }
  }
  return ok;
}

std::string TicketBook::Issue() {
  // A failed random read yields "", which CheckAccess answers with 500.
  auto ticket = GenerateToken();
  if (!ticket) return "";
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  // Expired tickets are dropped each time one is issued.
  std::erase_if(tickets_, [&](const auto& t) { return t.second <= now; });
  // If the book is still full, the front entry, the earliest appended, is evicted, so the count
  // stays at kMaxTickets.
  if (tickets_.size() >= kMaxTickets) tickets_.erase(tickets_.begin());
  // 128 random bits are plenty for something that lives a minute.
  std::string short_ticket = ticket->substr(0, 32);
  // The deadline is set on the steady clock, so wall-clock changes neither stretch nor cut a
  // ticket's life.
  tickets_.emplace_back(short_ticket, now + kTicketLifetime);
  return short_ticket;
}

bool TicketBook::Valid(std::string_view ticket) {
  // An empty ticket never matches.
  if (ticket.empty()) return false;
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  bool ok = false;
  // Every held ticket is compared in full. Expired entries still present cannot pass, and a ticket
  // stays valid for repeated use until it expires.
  for (const auto& [t, until] : tickets_) ok |= SecretEquals(t, ticket) && until > now;
  return ok;
}

base::Result<std::string> GenerateToken() {
  unsigned char raw[32];
  size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop resumes at the offset; an interrupted
  // call is retried, and any other failure returns an error.
  while (got < sizeof raw) {
    ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::Errno("token: getrandom", errno));
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Each byte becomes two lowercase hex digits, high nibble first, giving a 64-character token:
  // byte 0xa5 becomes "a5".
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

base::Result<std::string> ReadTokenFile(const std::string& path) {
  auto file = base::fs::OpenRegular(path);
  if (!file) return base::Fail(file.error());
  struct stat st {};
  // Mode and owner are read through the descriptor already opened, so they belong to the same file
  // that is then read.
  if (::fstat(file->Get(), &st) != 0) return base::Fail(base::Error::Errno("stat " + path, errno));
  // Any group or other permission bit refuses the file; mode 0640, for example, is reported as
  // "0640" in the error.
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return base::Fail("token file " + path + ": mode " + mode + " lets others read it; want 0600");
  }
  // The owner must be the effective user the process runs as.
  if (st.st_uid != ::geteuid()) {
    return base::Fail("token file " + path + ": not owned by the current user");
  }
  auto text = base::fs::ReadAll(file->Get(), path, 4096);
  if (!text) return base::Fail(text.error());
  // Surrounding white space, such as a trailing newline, is trimmed; what remains must be
  // non-empty and free of inner blanks and ';'.
  std::string token(base::TrimSpace(*text));
  if (token.empty() || token.find_first_of(" \t\r\n;") != std::string::npos) {
    return base::Fail("token file " + path + ": want one token without blanks or \";\"");
  }
  return token;
}

void RaiseOpenFileLimit() {
  rlimit lim{};
  // Lifts the soft open-file limit to the hard one. Nothing changes if the limits can't be read or
  // the soft one already reaches the hard one, and a failing setrlimit is ignored.
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

std::optional<std::string> CheckRequestSafety(const Request& req, int loopback_port) {
  std::string host_header(base::TrimSpace(req.get_header_value("Host")));
  if (loopback_port > 0 && !host_header.empty()) {
    auto [host, port] = ParseAuthority(host_header, 80);
    if (!IsLoopbackHostName(host) || port != loopback_port) return "host not allowed";
  }
  // GET and HEAD skip the cross-site checks below.
  if (req.method == "GET" || req.method == "HEAD") return std::nullopt;
  std::string site = base::ToLower(base::TrimSpace(req.get_header_value("Sec-Fetch-Site")));
  // Sec-Fetch-Site values "same-origin" and "none", or an absent header, pass here.
  if (site == "cross-site" || site == "same-site") return "cross-site request refused";
  if (req.has_header("Origin")) {
    std::string origin(base::TrimSpace(req.get_header_value("Origin")));
    auto scheme_end = origin.find("://");
    // An Origin without "://", such as "null", is refused outright, as is any Origin when there is
    // no Host to compare with.
    if (scheme_end == std::string::npos || host_header.empty()) return "cross-site request refused";
    std::string scheme = base::ToLower(origin.substr(0, scheme_end));
    std::string authority = origin.substr(scheme_end + 3);
    if (auto slash = authority.find('/'); slash != std::string::npos) authority.resize(slash);
    auto from = ParseAuthority(authority, scheme == "https" ? 443 : 80);
    auto to = ParseAuthority(host_header, 80);
    if (from != to || from.second < 0) return "cross-site request refused";
  }
  return std::nullopt;
}

bool CheckAccess(const Request& req, Response& res, const std::string& token, int loopback_port,
                 TicketBook* tickets, bool public_page) {
  // With no token configured, the token step below is skipped entirely.
  bool bearer = !token.empty() && CarriesToken(req, token);
  // A request with neither the bearer token nor a valid ticket gets, in order: the query-token
  // redirect, a pass-through for a GET or HEAD of a public page, or 401 with a Bearer challenge.
  if (!token.empty() && !bearer && !CarriesTicket(req, tickets)) {
    if (AdoptTokenFromQuery(req, res, token)) return true;
    if (public_page && (req.method == "GET" || req.method == "HEAD")) return false;
    res.set_header("WWW-Authenticate", "Bearer");
    writeError(res, 401, kTokenHint);
    return true;
  }
  // Host and origin checks run only after authentication, so an unauthenticated request sees 401
  // before any 403.
  if (auto refused = CheckRequestSafety(req, loopback_port)) {
    writeError(res, 403, *refused);
    return true;
  }
  // Tickets are issued only on the ticket path and only to a request holding the bearer token, so
  // a ticket cannot obtain another ticket; any method other than POST there gets 405.
  if (bearer && tickets != nullptr && req.path == kTicketPath) {
    if (req.method != "POST") {
      writeError(res, 405, "method not allowed");
      return true;
    }
    std::string ticket = tickets->Issue();
    if (ticket.empty()) {
      writeError(res, 500, "ticket: no randomness");
      return true;
    }
    // no-store keeps caches from holding the ticket.
    res.set_header("Cache-Control", "no-store");
    // The body carries the ticket and kTicketLifetime's count under "expiresInSeconds".
    writeJSONText(res, 200,
                  R"({"ticket":")" + ticket + R"(","expiresInSeconds":)" +
                      std::to_string(kTicketLifetime.count()) + "}");
    return true;
  }
  return false;
}

// Gives a status the HTTP layer left without a body a plain-text message; a response that already
// has a body is left alone.
void FillEmptyError(Response& res) {
  if (res.body.empty()) writeError(res, res.status, LibraryErrorText(res.status));
}

}  // namespace vantor::web
