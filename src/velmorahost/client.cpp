/*
 * Talks to the host's HTTP API through libcurl. Each public call builds a path and hands it to
 * doRequest. doRequest takes a locked snapshot of base URL, token and timeout, runs one exchange
 * through Send, and passes a 2xx body to DecodeEnvelope, which checks the JSON envelope before
 * giving `data` to the caller's decoder. Send keeps only 2xx bodies, capped at max_answer_bytes_,
 * and sorts failures into multi, cancellation, size and transport errors. For calls that ask for
 * it, transport failures and 401 or 5xx answers run the installed wake-up callback.
 */
#include "velmorahost/client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/http_codec.h"
#include "base/json.h"
#include "base/strings.h"
#include "fetch/transfer.h"

namespace vantor::velmorahost {
namespace {

std::string TrimSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Reason phrases for status lines that carry none (HTTP/2 has no reason phrase).
std::string_view ReasonPhrase(long code) {
  // Linear lookup over a fixed table; a code not listed yields an empty phrase, and StatusText
  // then falls back to the bare number.
  static constexpr std::pair<long, std::string_view> kPhrases[] = {
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {413, "Request Entity Too Large"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  for (const auto& [c, phrase] : kPhrases) {
    if (c == code) return phrase;
  }
  return "";
}

// "503 Service Unavailable" from the last status line seen, or from the code alone.
std::string StatusText(std::string_view status_line, long code) {
  // Takes what follows the first space of the status line. If that remainder still holds a space
  // it already reads like "503 Service Unavailable" and is used as is. A line such as "HTTP/2 503"
  // leaves only "503", so the text is rebuilt from the code: 503 gives "503 Service Unavailable",
  // 418 gives just "418".
  std::string_view rest = status_line;
  auto sp = rest.find(' ');
  if (sp != std::string_view::npos) {
    rest = base::TrimSpace(rest.substr(sp + 1));
    if (rest.find(' ') != std::string_view::npos) return std::string(rest);
  }
  std::string out = std::to_string(code);
  std::string_view reason = ReasonPhrase(code);
  if (!reason.empty()) out += " " + std::string(reason);
  return out;
}

// Lets unique_ptr free the header list built with curl_slist_append.
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The outcome of one HTTP exchange: a status (and, for 2xx, the body) or an error.
struct Exchange {
  // Empty on success; code and status_line are set only on the path that leaves err empty.
  base::Error err;
  bool transport_failure = false;  // err came from the network, not from us
  long code = 0;
  // Raw last status line from the transfer, used only to find a reason phrase.
  std::string status_line;
  // Filled only for 2xx answers within the limit and cleared on every error path.
  std::string body;
};

// Runs one request until it completes or ctx cancels it, with `what` prefixing every error
// message. A non-2xx answer is not an error here: it comes back with code and status line set and
// an empty body, and doRequest reports it.
Exchange Send(const base::Context& ctx, const std::string& what, std::string_view method,
              const std::string& url, const std::optional<std::string>& payload,
              const std::string& token, std::chrono::milliseconds timeout, size_t limit) {
  Exchange x;
  // Library-wide initialisation has to succeed before any transfer is created; its error is passed
  // on unchanged.
  if (auto st = fetch::GlobalInit(); !st) {
    x.err = st.error();
    return x;
  }
  fetch::Transfer t(url, timeout);
  if (!t.Valid()) {
    x.err = base::Error::New(what + ": cannot create request");
    return x;
  }
  // curl_slist_append returns the list head, so ownership is handed to it and taken back on every
  // call; the list lives until Send returns, after the transfer has run.
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&](const std::string& h) {
    headers.reset(curl_slist_append(headers.release(), h.c_str()));
  };
  add_header("Expect:");  // no 100-continue round trip
  if (payload) add_header("Content-Type: application/json");
  if (!token.empty()) add_header("Authorization: Bearer " + token);

  CURL* e = t.Easy();
  // CURLOPT_POSTFIELDS uses the caller's buffer without copying it, so payload must outlive Run,
  // which it does as a caller-owned reference; the explicit size means the body need not be
  // NUL-terminated.
  if (payload) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, payload->data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload->size()));
  }
  // GET is the default and a body makes a POST; only other methods need naming (libcurl
  // copies the string).
  if (method != "GET" && !(method == "POST" && payload)) {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

  bool non_2xx = false;  // body of a failed answer left unread: only the status is reported
  bool too_large = false;
  // Called for each received chunk; returning false aborts the transfer, which makes rc non-OK, so
  // the flags below tell the result branches why it stopped.
  t.OnBody([&](std::string_view piece) {
    long code = t.Code();
    if (code < 200 || code > 299) {
      non_2xx = true;
      return false;
    }
    // The test is strictly greater-than, so a body of exactly `limit` bytes is kept: with limit
    // 100000, 100000 bytes pass and 100001 fail.
    if (x.body.size() + piece.size() > limit) {
      too_large = true;
      return false;
    }
    x.body.append(piece);
    return true;
  });
  // Blocks until the transfer ends, fails or ctx is cancelled.
  fetch::Outcome out = t.Run(ctx);

  // The order matters. Multi errors and cancellation come first. too_large comes before the rc
  // check, because its abort also leaves rc non-OK. An abort caused by a non-2xx answer is not an
  // error and falls through to the last branch, which records its code.
  if (out.multi_error != CURLM_OK) {
    x.err = base::Error::New(what + ": " + fetch::ErrorText(out.multi_error));
  } else if (out.cancelled) {
    x.err = base::Error::Wrap(ctx.Err(), what);
  } else if (too_large) {
    x.err = base::Error::New(what + ": answer larger than " + std::to_string(limit) + " bytes");
  } else if (out.rc != CURLE_OK && !non_2xx) {
    x.err = base::Error::New(what + ": " + fetch::ErrorText(out.rc));
    // Only this branch marks a network failure, which doRequest may turn into a wake-up.
    x.transport_failure = true;
  } else {
    // Reached for 2xx and non-2xx answers alike; only a 2xx answer has a body here.
    x.code = t.Code();
    x.status_line = t.StatusLine();
    return x;
  }
  // No partial body is returned together with an error.
  x.body.clear();
  return x;
}

// Applies the envelope rules to a 2xx body; `decode` receives `data` unless it is null.
base::Status DecodeEnvelope(const std::string& what, const std::string& body,
                            const std::function<base::Status(const nlohmann::json&)>& decode) {
  // The body must be a JSON object. success may be absent, null or a boolean, and message absent,
  // null or a string; any other type is reported by its JSON type name.
  auto parsed = base::ParseJson(body);
  if (!parsed) return base::Fail(base::Error::Wrap(parsed.error(), what + ": decode answer"));
  const nlohmann::json& env = *parsed;
  if (!env.is_object()) {
    return base::Fail(what + ": decode answer: want object, got " + std::string(JsonTypeName(env)));
  }
  auto field = [&](const char* key) -> const nlohmann::json* {
    auto it = env.find(key);
    return it == env.end() ? nullptr : &*it;
  };
  const nlohmann::json* success = field("success");
  if (success != nullptr && !success->is_null() && !success->is_boolean()) {
    return base::Fail(what + ": decode answer: success: want boolean, got " +
                      std::string(JsonTypeName(*success)));
  }
  const nlohmann::json* message = field("message");
  if (message != nullptr && !message->is_null() && !message->is_string()) {
    return base::Fail(what + ": decode answer: message: want string, got " +
                      std::string(JsonTypeName(*message)));
  }
  // Anything but success true fails, absent and null included. A string message, even an empty
  // one, is appended after the colon; without one, the bare host error text is returned.
  if (success == nullptr || !success->is_boolean() || !success->get<bool>()) {
    if (message != nullptr && message->is_string()) {
      return base::Fail("velmora host error: " + message->get<std::string>());
    }
    return base::Fail("velmora host error");
  }
  // An empty decoder means no result is wanted, so `data` is not looked at.
  if (!decode) return base::Ok();
  const nlohmann::json* data = field("data");
  // With a decoder `data` must be present; an explicit null counts as present and returns success
  // without calling the decoder, so the caller's result keeps its default.
  if (data == nullptr) return base::Fail(what + ": decode answer: data missing");
  if (data->is_null()) return base::Ok();
  auto st = decode(*data);
  if (!st) return base::Fail(base::Error::Wrap(st.error(), what + ": decode answer"));
  return base::Ok();
}

}  // namespace

// Only trailing slashes are removed here; unlike UpdateConfig, surrounding spaces in the URL and
// token are kept.
Client::Client(std::string_view base_url, std::string_view token, std::chrono::milliseconds timeout,
               size_t max_answer_bytes)
    : base_url_(TrimSlashes(base_url)),
      token_(token),
      timeout_(timeout),
      max_answer_bytes_(max_answer_bytes) {}

// The result is moved into `out` only when decoding succeeds, so a null `data` returns a default
// Catalog; passing true lets transport failures, 401 and 5xx wake registration.
base::Result<velmorahost::Catalog> Client::Catalog(const base::Context& ctx) {
  velmorahost::Catalog out;
  auto st = doRequest(
      ctx, "GET", "/catalog", nullptr,
      [&](const nlohmann::json& data) -> base::Status {
        // "data" is the prefix for field errors, giving paths such as "data.projects[0].name".
        auto c = DecodeCatalog(data, "data");
        if (!c) return base::Fail(c.error());
        out = std::move(*c);
        return base::Ok();
      },
      true);
  if (!st) return base::Fail(st.error());
  return out;
}

base::Result<velmorahost::Context> Client::Context(const base::Context& ctx,
                                                   std::string_view project_id,
                                                   std::string_view task_id) {
  // project_id is always appended, even when empty ("/context?project_id="), while an empty
  // task_id is left out; both are percent-encoded with space as '+'.
  std::string path =
      "/context?project_id=" + base::PercentEncode(project_id, {}, base::SpaceAs::kPlus);
  if (!task_id.empty())
    path += "&task_id=" + base::PercentEncode(task_id, {}, base::SpaceAs::kPlus);
  velmorahost::Context out;
  auto st = doRequest(
      ctx, "GET", path, nullptr,
      [&](const nlohmann::json& data) -> base::Status {
        auto c = DecodeContext(data, "data");
        if (!c) return base::Fail(c.error());
        out = std::move(*c);
        return base::Ok();
      },
      true);
  if (!st) return base::Fail(st.error());
  return out;
}

base::Status Client::RegisterRuntime(const base::Context& ctx, const RuntimeRegistration& reg) {
  // The no-op decoder still makes DecodeEnvelope demand a `data` field, and false keeps a failing
  // registration from waking the loop that called it.
  base::OJson body = ToJson(reg);
  // Any data is accepted; an answer without `data` is still refused like any other.
  return doRequest(
      ctx, "POST", "/runtime", &body, [](const nlohmann::json&) { return base::Ok(); }, false);
}

// The exclusive lock makes URL and token change together, so no snapshot mixes the old with the
// new; requests already in flight keep the snapshot they took.
void Client::UpdateConfig(std::string_view api_base, std::string_view token) {
  std::unique_lock lock(mu_);
  base_url_ = TrimSlashes(base::TrimSpace(api_base));
  token_ = std::string(base::TrimSpace(token));
}

void Client::SetRuntimeRegistrationSignal(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  runtime_registration_signal_ = std::move(fn);
}

// Copies all three settings under one shared lock, giving each request a consistent set.
Client::Snapshot Client::snapshot() const {
  std::shared_lock lock(mu_);
  return Snapshot{base_url_, token_, timeout_};
}

// The callback is copied under the lock and run after it is released, so it can call back into the
// client, UpdateConfig included, without deadlocking on mu_.
void Client::signalRuntimeRegistration() const {
  std::function<void()> fn;
  {
    std::shared_lock lock(mu_);
    fn = runtime_registration_signal_;
  }
  if (fn) fn();
}

// Encodes the body once, takes the settings snapshot, runs the exchange and turns it into a
// status.
base::Status Client::doRequest(const base::Context& ctx, std::string_view method,
                               const std::string& path, const base::OJson* body,
                               const DecodeData& decode, bool signal_recoverable_failure) {
  // `what` includes the path with its query string, so errors name the exact request.
  const std::string what = "velmora host " + std::string(method) + " " + path;
  std::optional<std::string> payload;
  if (body != nullptr) payload = base::EncodeJson(*body);
  Snapshot snap = snapshot();

  Exchange x = Send(ctx, what, method, snap.base_url + path, payload, snap.token, snap.timeout,
                    max_answer_bytes_);
  // Of the errors Send returns, only transport failures wake; setup, cancellation and size errors
  // never do.
  if (!x.err.Empty()) {
    if (x.transport_failure && signal_recoverable_failure) signalRuntimeRegistration();
    return base::Fail(x.err);
  }
  if (x.code < 200 || x.code > 299) {
    // 401 and any code from 500 up wake the loop; 403, 404 and other 4xx do not.
    if (signal_recoverable_failure && (x.code == 401 || x.code >= 500)) {
      signalRuntimeRegistration();
    }
    return base::Fail(what + " returned " + StatusText(x.status_line, x.code));
  }
  // Only a 2xx body reaches the envelope check.
  return DecodeEnvelope(what, x.body, decode);
}

}  // namespace vantor::velmorahost
