// "consent.json" as found on disk: any content reads as a consent or as none.

#include "fuzz_support.hpp"
#include "settings/consent.hpp"

using namespace tessary;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& config = fuzz::config_with(consent::kFile, fuzz::text_of(data, size));
  auto c = consent::load(config);
  // What reads can be written back.
  if (c.tos_version) FUZZ_CHECK(consent::save(config, c).ok());
  return 0;
}
