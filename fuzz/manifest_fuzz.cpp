// An album folder's manifest: any content reads as a manifest or as none, and what reads writes
// out in a form that reads back the same.

#include "download/manifest.hpp"
#include "fuzz_support.hpp"

using namespace tessary;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto manifest = download::parse_manifest(fuzz::text_of(data, size));
  if (!manifest) return 0;
  auto again = download::parse_manifest(download::serialize_manifest(*manifest));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *manifest);
  return 0;
}
