// Error values for the daemon.
//
// Every failure travels up the stack as an `Error` carrying the message text
// that the operator will read; functions that produce a value return
// `Result<T>`. Neither throws. Both are cheap to move and safe to hand from
// one thread to another. Both answer ok() and neither converts to bool, so
// a test reads the same way on both:
//   if (Error err = Write(); !err.ok()) return err;
//   Result<Config> c = Load(); if (!c.ok()) return c.error();
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace quillet {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)), set_(true) {}

  // The empty Error means "no failure".
  static Error None() { return Error(); }

  bool ok() const { return !set_; }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
  bool set_ = false;
};

// A value or an error. Access to the wrong alternative is a programming error.
template <typename T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace quillet
