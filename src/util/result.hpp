#pragma once
// Errors are values: a Result holds either a value or an Error, whose message is the
// human-readable text that the page will eventually see and whose code is what the program
// decides on (never the text). No exception crosses a module boundary.

#include <string>
#include <utility>
#include <variant>

namespace tessary {

// What the program may do about an error. The page sees the message, and the code's name only
// for the codes it decides on itself (page_code).
enum class ErrorCode {
  kOther,
  kReauth,          // the service refused the session: the person must sign in again
  kCancelled,       // the person stopped the work
  kNotSignedIn,     // a command that needs a session ran without one
  kRateLimited,     // the service kept answering "too many requests"
  kKeyRefused,      // Flickr turned down the person's own API key and secret
  kInternal,        // code threw an exception; caught where it would have left its module
  kNetwork,         // no answer from a host: no connection, no name resolution, a broken transfer
  kService,         // the Tessary service answered with a failure of its own
  kFlickr,          // Flickr answered the relayed call with a failure
  kUserNotFound,    // no Flickr member has the name or address looked up
  kSignInDeclined,  // the browser came back from Flickr without the person's permission
  kSignInTimedOut,  // the browser never came back from Flickr
  kNoBrowser,       // nothing on this system opened the sign-in address
  kDiskFull,        // the file system has no room left
  kNotWritable,     // the folder or file may not be written (permissions, read-only media)
  kBusy,            // another backup holds the one-run-at-a-time lock
};

// The name a transport sends beside the message ({"err": message, "code": name}), so that the
// page can tell the person what happened in their language; nullptr for kOther and kCancelled,
// whose answer stays the message alone.
constexpr const char* page_code(ErrorCode code) {
  switch (code) {
    case ErrorCode::kOther:
    case ErrorCode::kCancelled:
      return nullptr;
    case ErrorCode::kReauth:
      return "reauth_required";
    case ErrorCode::kNotSignedIn:
      return "not_signed_in";
    case ErrorCode::kRateLimited:
      return "rate_limited";
    case ErrorCode::kKeyRefused:
      return "key_refused";
    case ErrorCode::kInternal:
      return "internal";
    case ErrorCode::kNetwork:
      return "network";
    case ErrorCode::kService:
      return "service";
    case ErrorCode::kFlickr:
      return "flickr";
    case ErrorCode::kUserNotFound:
      return "user_not_found";
    case ErrorCode::kSignInDeclined:
      return "signin_declined";
    case ErrorCode::kSignInTimedOut:
      return "signin_timed_out";
    case ErrorCode::kNoBrowser:
      return "no_browser";
    case ErrorCode::kDiskFull:
      return "disk_full";
    case ErrorCode::kNotWritable:
      return "not_writable";
    case ErrorCode::kBusy:
      return "busy";
  }
  return nullptr;
}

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
