#pragma once
// Where an exception becomes an error value. The transports (the window's bridge, the routes of
// tessary-headless) and the runtime's tasks catch here, so that no exception leaves the code that
// threw it, and every one of them ends the same way: an error with the code kInternal, whose text
// is "internal error: <what the exception says>", and one log line naming the call.

#include <string_view>
#include <utility>

#include "util/result.hpp"

namespace tessary {

// Only inside a catch block: the exception being handled as an internal error, logged once as
// "[area] what: internal error: ...".
Error internal_error(std::string_view area, std::string_view what);

// Runs `f`, which answers a Result; an exception it throws answers internal_error(area, what).
template <class F>
auto guarded(std::string_view area, std::string_view what, F&& f) -> decltype(f()) {
  try {
    return std::forward<F>(f)();
  } catch (...) {
    return internal_error(area, what);
  }
}

}  // namespace tessary
