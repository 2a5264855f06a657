/*
 * Error handling through std::expected: Result<T> holds a value or an Error, and Status holds
 * nothing or an Error. Fail wraps an Error or a message into an unexpected that converts to
 * either, and Ok is the success Status.
 */
#pragma once

#include <expected>
#include <utility>

#include "base/error.h"

namespace vantor::base {

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string msg) {
  return std::unexpected<Error>(Error::New(std::move(msg)));
}
inline Status Ok() { return {}; }

}  // namespace vantor::base

// Propagates the error of an expression yielding a Result/Status from the enclosing function.
#define VANTOR_TRY(expr)                                                              \
  do {                                                                                \
    auto&& vantor_try_result_ = (expr);                                               \
    if (!vantor_try_result_) return ::vantor::base::Fail(vantor_try_result_.error()); \
  } while (0)
