/*
 * Builds immutable errors on a shared Rep that holds the text, an optional std::error_code and an
 * optional cause. New, Errno and Wrap compose the full message at creation, so Message is only a
 * lookup. Is walks the cause chain, comparing each code as a generic condition.
 */
#include "base/error.h"

#include <cctype>
#include <cstring>

namespace vantor::base {

struct Error::Rep {
  std::string msg;
  std::error_code code;
  Error cause;
};

Error Error::New(std::string msg, std::errc code) {
  Error e;
  auto rep = std::make_shared<Rep>();
  rep->msg = std::move(msg);
  // A zero errc means no code, so code stays empty and Is never matches it.
  if (code != std::errc{}) rep->code = std::make_error_code(code);
  e.rep_ = std::move(rep);
  return e;
}

std::string ErrnoText(int e) {
  char buf[256];
  const char* s = strerror_r(e, buf, sizeof buf);  // GNU variant returns the text
  std::string out = s ? s : "unknown error";
  // Only the first letter is lowered, so "No such file or directory" becomes "no such file or
  // directory".
  if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

Error Error::Errno(std::string_view what, int e) {
  Error err;
  auto rep = std::make_shared<Rep>();
  rep->msg = what.empty() ? ErrnoText(e) : std::string(what) + ": " + ErrnoText(e);
  rep->code = std::error_code(e, std::generic_category());
  err.rep_ = std::move(rep);
  return err;
}

Error Error::Wrap(const Error& cause, std::string_view context) {
  Error e;
  auto rep = std::make_shared<Rep>();
  rep->msg = std::string(context);
  if (!cause.Empty()) {
    // An empty context gives just the cause's text, with no leading colon.
    if (!rep->msg.empty()) rep->msg += ": ";
    rep->msg += cause.Message();
  }
  rep->cause = cause;
  e.rep_ = std::move(rep);
  return e;
}

const std::string& Error::Message() const {
  static const std::string kEmpty;
  return rep_ ? rep_->msg : kEmpty;
}

std::error_code Error::Code() const { return rep_ ? rep_->code : std::error_code{}; }

const Error* Error::Cause() const {
  if (!rep_ || rep_->cause.Empty()) return nullptr;
  return &rep_->cause;
}

bool Error::Is(std::errc code) const {
  for (const Error* e = this; e != nullptr && !e->Empty(); e = e->Cause()) {
    // The first check skips errors without a code; the comparison against the generic condition
    // matches errno-based codes built by Errno.
    if (e->rep_->code && e->rep_->code == std::make_error_condition(code)) return true;
  }
  return false;
}

}  // namespace vantor::base
