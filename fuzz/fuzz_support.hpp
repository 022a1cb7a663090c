#pragma once
// What the fuzz targets share: the input as text and as JSON, and a configuration directory of
// their own for the readers that take a file.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/paths.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

namespace tessary::fuzz {

inline std::string_view text_of(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline std::optional<Json> json_of(const uint8_t* data, size_t size) {
  auto parsed = jsonu::parse(text_of(data, size));
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

// A configuration directory made once per process, holding `name` with the given content.
inline const platform::ConfigDir& config_with(const std::string& name, std::string_view content) {
  static const std::filesystem::path dir = [] {
    std::string templ = (std::filesystem::temp_directory_path() / "tessary-fuzz-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    return std::filesystem::path(templ);
  }();
  static const platform::ConfigDir config{dir};
  if (!files::write_whole(dir / name, content)) std::abort();
  return config;
}

// Ends the run as a finding when a property of the code under test does not hold.
#define FUZZ_CHECK(condition) \
  do {                        \
    if (!(condition)) {       \
      std::abort();           \
    }                         \
  } while (0)

}  // namespace tessary::fuzz
