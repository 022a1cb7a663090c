// The version code read out of a media address: any address, any bytes.

#include "download/resolve.hpp"
#include "fuzz_support.hpp"

using namespace tessary;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto url = fuzz::text_of(data, size);
  if (auto code = download::version_from_url(url)) FUZZ_CHECK(url.find(*code) != url.npos);
  return 0;
}
