// Deterministic helpers: every value the sim invents is a pure function of the seed and a few
// integers, so two runs with the same options serve the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessary::sim {

inline uint64_t mix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

inline uint64_t mix64(uint64_t a, uint64_t b) {
  return mix64(a ^ mix64(b));
}
inline uint64_t mix64(uint64_t a, uint64_t b, uint64_t c) {
  return mix64(mix64(a, b), c);
}

inline uint64_t hash_text(std::string_view s) {
  uint64_t h = 0xCBF29CE484222325ULL;  // FNV-1a, then mixed
  for (unsigned char c : s) h = (h ^ c) * 0x100000001B3ULL;
  return mix64(h);
}

inline std::string hex_digits(uint64_t v, int n) {
  static const char* kHex = "0123456789abcdef";
  std::string s(static_cast<size_t>(n), '0');
  for (int i = n - 1; i >= 0; --i) {
    s[static_cast<size_t>(i)] = kHex[v & 15];
    v >>= 4;
  }
  return s;
}

template <typename T, size_t N>
const T& pick(const T (&arr)[N], uint64_t h) {
  return arr[h % N];
}

}  // namespace tessary::sim
