// A listing page read straight from its text: whatever the scanner takes, the tree parser takes
// too and reads the same; what the scanner leaves, reading the page gives the parser's verdict.

#include "download/listing.hpp"
#include "fuzz_support.hpp"

using namespace tessary;

namespace {

// NaN (a string member "nan") equals nothing, not even itself: such members compare as missing.
download::ListingPage without_nan(download::ListingPage page) {
  auto clear = [](std::optional<double>& d) {
    if (d && *d != *d) d.reset();
  };
  for (auto& e : page.entries) {
    clear(e.latitude);
    clear(e.longitude);
    clear(e.accuracy);
    clear(e.geo_is_public);
  }
  return page;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  auto tree = jsonu::parse(text);
  for (const char* paged : {"photos", "photoset"}) {
    auto scanned = download::scan_listing_text(text, paged);
    if (scanned) {
      FUZZ_CHECK(tree.ok());
      FUZZ_CHECK(without_nan(*scanned) == without_nan(download::listing_page(*tree, paged)));
    }
    auto read = download::read_listing_text(text, paged);
    FUZZ_CHECK(read.ok() == tree.ok());
    if (!read) FUZZ_CHECK(read.error() == tree.error());
  }
  return 0;
}
