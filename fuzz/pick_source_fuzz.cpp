// A "flickr.photos.getSizes" answer as relayed by the service: the first line is the wanted size,
// the rest the answer. A source that is picked has an address.

#include "download/resolve.hpp"
#include "fuzz_support.hpp"

using namespace tessary;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = fuzz::text_of(data, size);
  auto nl = text.find('\n');
  if (nl == std::string_view::npos) return 0;
  auto sizes = jsonu::parse(text.substr(nl + 1));
  if (!sizes) return 0;
  if (auto picked = download::pick_source(*sizes, text.substr(0, nl)))
    (void)download::version_from_url(picked->url);
  return 0;
}
