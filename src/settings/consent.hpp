#pragma once
// "consent.json": which terms-of-service version the user accepted, and when.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/paths.hpp"
#include "util/result.hpp"

namespace tessary::consent {

struct Consent {
  std::optional<std::string> tos_version;
  std::optional<int64_t> accepted_at;  // whole seconds since the Unix epoch
};

inline constexpr const char* kFile = "consent.json";

// Both members empty when the file is missing or unreadable; never fails.
Consent load(const platform::ConfigDir& config);
// Replaces "consent.json" whole, through a temporary file beside it.
Status save(const platform::ConfigDir& config, const Consent& c);
// Stores `version` with the current time (0 when the clock reads before the epoch).
Status accept(const platform::ConfigDir& config, const std::string& version, int64_t now);

}  // namespace tessary::consent
