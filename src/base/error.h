#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace vantor::base {

// An error value: a message, an optional error code and an optional cause. Cheap to copy and
// immutable. Message() is the full text ("context: cause"), Is() walks the cause chain.
class Error {
 public:
  Error() = default;

  // A new error with the given text and, optionally, a code callers can test with Is().
  static Error New(std::string msg, std::errc code = {});
  // "<what>: <strerror(e) lower-cased>", carrying the errno as its code.
  static Error Errno(std::string_view what, int e);
  // "<context>: <cause message>", keeping the cause for Is() and Cause().
  static Error Wrap(const Error& cause, std::string_view context);

  const std::string& Message() const;
  std::error_code Code() const;
  const Error* Cause() const;
  // True when this error or any error in its cause chain carries `code`.
  bool Is(std::errc code) const;
  bool IsNotExist() const { return Is(std::errc::no_such_file_or_directory); }
  // True for errors made by New/Errno/Wrap; a default-constructed Error is empty.
  bool Empty() const { return rep_ == nullptr; }

 private:
  struct Rep;
  std::shared_ptr<const Rep> rep_;
};

// The lower-cased text of an errno value ("no such file or directory").
std::string ErrnoText(int e);

}  // namespace vantor::base
