/*
 * Turns the exception being handled into an error value and logs the same text.
 */
#include "util/guard.hpp"

#include <exception>
#include <string>

#include "util/log.hpp"

namespace tessary {

Error internal_error(std::string_view area, std::string_view what) {
  std::string detail;
  try {
    // Rethrows the current exception to learn its type; with none being handled, a bare throw ends
    // the program.
    throw;
  } catch (const std::exception& e) {
    detail = e.what();
  } catch (...) {
    detail = "an exception that is not a std::exception";
  }
  Error error = err(ErrorCode::kInternal, "internal error: " + detail);
  logu::failed(area, what, error.message);
  return error;
}

}  // namespace tessary
