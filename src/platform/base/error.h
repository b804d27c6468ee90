// Errors as values: an Error is a message (context first, then the cause),
// optionally with the system error code that caused it. An empty Error means
// success. Result<T> holds either a value or an Error.
#pragma once

#include <boost/system/error_code.hpp>

#include <cassert>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kestro {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, boost::system::error_code code = {})
      : message_(std::move(message)), code_(code), set_(true) {}

  // An error from a system error code, with its message in the lower-case
  // form that peers print ("connection refused").
  static Error from(const boost::system::error_code& code) { return Error(Text(code), code); }
  static Error from(const boost::system::error_code& code, std::string_view context) {
    return Error(std::string(context) + ": " + Text(code), code);
  }

  // A system error's message with its first letter in lower case.
  static std::string Text(const boost::system::error_code& code) {
    std::string m = code.message();
    if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && !(m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z')) {
      m[0] = static_cast<char>(m[0] + 32);
    }
    return m;
  }

  // "context: cause", keeping the cause's code reachable.
  static Error wrap(std::string_view context, const Error& cause) {
    return Error(std::string(context) + ": " + cause.message_, cause.code_);
  }

  explicit operator bool() const { return set_; }
  bool ok() const { return !set_; }
  const std::string& message() const { return message_; }
  const boost::system::error_code& code() const { return code_; }

  friend bool operator==(const Error& a, const Error& b) {
    return a.set_ == b.set_ && a.message_ == b.message_;
  }

 private:
  std::string message_;
  boost::system::error_code code_;
  bool set_ = false;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) { assert(std::get<1>(v_)); }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace kestro
