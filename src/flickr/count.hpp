#pragma once
// The count rule for numbers in Flickr answers, which arrive as JSON numbers or as strings.

#include <cstdint>
#include <optional>
#include <string_view>

#include "util/json.hpp"

namespace tessary::flickr {

// A non-negative JSON integer (its low 32 bits), or a string of decimal digits with an optional
// leading "+" whose value is at most 4294967295. Everything else (negative or fractional numbers,
// other strings, "", null, booleans, arrays, objects) has no count.
std::optional<uint32_t> as_u32(const Json& value);

// The string half of that rule: the count a string holds.
std::optional<uint32_t> count_of_text(std::string_view text);

// The count at a JSON Pointer path, or nothing when the path is missing or holds no count.
std::optional<uint32_t> count_at(const Json& doc, std::string_view pointer);

}  // namespace tessary::flickr
