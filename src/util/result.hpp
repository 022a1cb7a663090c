#pragma once
// Errors are values: a Result holds either a value or an Error, whose message is the
// human-readable text that the page will eventually see and whose code is what the program
// decides on (never the text). No exception crosses a module boundary.

#include <string>
#include <utility>
#include <variant>

#include "util/error_codes.hpp"

namespace tessary {

// ErrorCode and page_code(): generated from error_codes.json, which the page reads too.

// The error side of a Result; built with err("...") or err(code, "...").
struct Error {
  ErrorCode code = ErrorCode::kOther;
  std::string message;
  // The HTTP status a host answered when it refused the request; 0 for any other failure.
  long http_status = 0;
};

inline Error err(std::string message) {
  return Error{ErrorCode::kOther, std::move(message)};
}

inline Error err(ErrorCode code, std::string message) {
  return Error{code, std::move(message)};
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}      // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const { return failure().message; }
  ErrorCode code() const { return failure().code; }
  // The whole error, to pass up unchanged: `if (!r) return r.failure();`.
  const Error& failure() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : error_(std::move(e)), ok_(false) {}  // NOLINT: implicit by design

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const std::string& error() const { return error_.message; }
  ErrorCode code() const { return error_.code; }
  const Error& failure() const { return error_; }

 private:
  Error error_;
  bool ok_ = true;
};

using Status = Result<void>;

}  // namespace tessary
