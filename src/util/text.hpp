#pragma once

#include <string>
#include <string_view>

namespace tessary::text {

// Trims Unicode white space (White_Space property) from both ends of UTF-8 text.
std::string trim(std::string_view s);

// Replaces invalid UTF-8 sequences with U+FFFD.
std::string utf8_lossy(std::string_view s);

// Number of Unicode scalar values in valid UTF-8 text.
size_t utf8_length(std::string_view s);

}  // namespace tessary::text
