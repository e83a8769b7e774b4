// Errors as values: a Result<T> holds a T or an Error. It is shaped like
// std::expected<T, Error> (has_value, operator*, value, error, value_or, and
// `return unexpected(...)` for a failure) so that it can become an alias once
// the standard library has it.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "support/log.h"

namespace oz {

struct Error {
  std::string text;  // what failed, for a log or a message
  int code = 0;      // the errno behind it, 0 when none

  // "what: strerror(code)", or just "what" without a code.
  std::string message() const { return code == 0 ? text : text + ": " + std::strerror(code); }
};

// An Error with the current errno, taken before anything can change it.
inline Error errno_error(std::string text, int code = errno) {
  return Error{std::move(text), code};
}

template <class E>
struct Unexpected {
  E error;
};

inline Unexpected<Error> unexpected(Error error) { return {std::move(error)}; }
inline Unexpected<Error> unexpected(std::string text, int code = 0) {
  return {Error{std::move(text), code}};
}

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  template <class U = T, class = std::enable_if_t<std::is_constructible_v<T, U&&>>>
  Result(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}
  Result(Unexpected<Error> failure) : state_(std::in_place_index<1>, std::move(failure.error)) {}

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& operator*() & { return std::get<0>(state_); }
  const T& operator*() const& { return std::get<0>(state_); }
  T&& operator*() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &std::get<0>(state_); }
  const T* operator->() const { return &std::get<0>(state_); }

  // The value; asking a failure for its value is a programming error.
  T& value() & { return checked(); }
  T&& value() && { return std::move(checked()); }
  const Error& error() const { return std::get<1>(state_); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  T& checked() {
    if (!has_value()) fatal("a failed result was asked for its value");
    return std::get<0>(state_);
  }
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  Result() = default;
  Result(Unexpected<Error> failure) : error_(std::move(failure.error)), failed_(true) {}

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return has_value(); }
  void value() const {
    if (failed_) fatal("a failed result was asked for its value");
  }
  const Error& error() const { return error_; }

 private:
  Error error_;
  bool failed_ = false;
};

}  // namespace oz

// Ends the calling function with the error of a failed result.
#define OZ_RETURN_IF_FAILED(result)                           \
  do {                                                        \
    if (!(result)) return ::oz::unexpected((result).error()); \
  } while (false)
