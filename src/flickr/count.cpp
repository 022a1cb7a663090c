/*
 * Turns loosely typed JSON into 32-bit counts: a path lookup feeds the value rule, which hands
 * strings to the digit parser, and a value that holds no count gives nullopt.
 */
#include "flickr/count.hpp"

#include <limits>

namespace tessary::flickr {

std::optional<uint32_t> as_u32(const Json& value) {
  if (value.is_number_unsigned()) return static_cast<uint32_t>(value.get<uint64_t>());
  if (value.is_number_integer()) {
    int64_t n = value.get<int64_t>();
    if (n < 0) return std::nullopt;
    return static_cast<uint32_t>(static_cast<uint64_t>(n));
  }
  if (!value.is_string()) return std::nullopt;
  return count_of_text(value.get_ref<const std::string&>());
}

std::optional<uint32_t> count_of_text(std::string_view text) {
  size_t i = (!text.empty() && text[0] == '+') ? 1 : 0;
  if (i == text.size()) return std::nullopt;
  uint64_t n = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    // Tested after each digit, so n is at most 4294967295 before the next multiplication and the
    // 64-bit arithmetic cannot wrap, however long the text.
    if (n > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  return static_cast<uint32_t>(n);
}

std::optional<uint32_t> count_at(const Json& doc, std::string_view pointer) {
  const Json* v = jsonu::at(doc, pointer);
  if (v == nullptr) return std::nullopt;
  return as_u32(*v);
}

}  // namespace tessary::flickr
