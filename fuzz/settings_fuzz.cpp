// "settings.json" as found on disk: any content reads as settings or as none, and a change made on
// top of it writes a file that reads back with the change.

#include "fuzz_support.hpp"
#include "settings/settings.hpp"

using namespace tessary;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& config = fuzz::config_with(settings::kFile, fuzz::text_of(data, size));
  auto before = settings::load(config);
  (void)settings::write_recent_users(before.recent_users);
  auto searches = settings::add_recent_search(config, "fuzz");
  FUZZ_CHECK(searches.ok());
  FUZZ_CHECK(settings::load(config).recent_searches == *searches);
  return 0;
}
