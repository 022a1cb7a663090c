#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessary::text {

// Trims Unicode white space (White_Space property) from both ends of UTF-8 text.
std::string trim(std::string_view s);

// Replaces invalid UTF-8 sequences with U+FFFD.
std::string utf8_lossy(std::string_view s);

// Number of Unicode scalar values in valid UTF-8 text.
size_t utf8_length(std::string_view s);

// ASCII letters lower-cased, every other byte as it is (schemes, host names, file extensions).
std::string lower(std::string_view s);

// The pieces between each `sep`, empty ones included: "a..b" gives "a", "", "b"; "" gives "".
// The pieces point into `s`.
std::vector<std::string_view> split(std::string_view s, char sep);

// The value of one hexadecimal digit of either case, or -1 for any other character.
int hex_value(char c);

// Bytes as lower-case hexadecimal digits, two for each byte.
std::string to_hex(const unsigned char* bytes, size_t size);

// Percent-decoding of a URL's query or a form body: "%XX" becomes its byte (a "%" without two hex
// digits after it stays as it is), and "+" a space when `plus_is_space`.
std::string percent_decode(std::string_view s, bool plus_is_space);

// A base address without the slashes at its end, so that paths starting with "/" can follow it.
std::string without_trailing_slash(std::string url);

// Whether an address is a web one: "http://" or "https://", the scheme in any case (schemes are
// case-insensitive). What the application hands to a browser or asks a media host for must be.
bool is_web_address(std::string_view url);

}  // namespace tessary::text
