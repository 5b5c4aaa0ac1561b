#pragma once
// The common error type of fallible functions and the result alias built on
// boost::system::result. Components with richer errors define their own
// error types (with a throw_exception_from_error overload in their namespace).
#include <boost/system/result.hpp>

#include <string>
#include <utility>

namespace qn {

// An error as a text built with context ("browser: {}"), lower case, no final period.
struct Error {
  std::string message;

  Error() = default;
  explicit Error(std::string text) : message(std::move(text)) {}

  const std::string& text() const noexcept { return message; }
  // Prefixes the text with a context: "context: text".
  Error context(std::string_view ctx) const {
    return Error(std::string(ctx) + ": " + message);
  }
  friend bool operator==(const Error&, const Error&) = default;
};

// Thrown by result::value() on an error; code should test results instead.
struct ErrorException : std::exception {
  std::string message;
  explicit ErrorException(std::string m) : message(std::move(m)) {}
  const char* what() const noexcept override { return message.c_str(); }
};

[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

template <class T, class E = Error>
using Result = boost::system::result<T, E>;

// Shorthand for returning an error from a function returning Result<T>.
inline Error make_error(std::string text) { return Error(std::move(text)); }

}  // namespace qn
