// What both database backends share.
#include "service/db.hpp"

namespace tessary::service {

int64_t as_int(const std::optional<std::string>& cell, int64_t fallback) {
  if (!cell || cell->empty()) return fallback;
  try {
    size_t used = 0;
    long long v = std::stoll(*cell, &used);
    // The whole cell must be the number: "12abc" stops after two characters and gives the
    // fallback, as does an overflowing value.
    return used == cell->size() ? v : fallback;
  } catch (...) {
    return fallback;
  }
}

}  // namespace tessary::service
