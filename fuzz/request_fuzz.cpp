// The backup request the page sends with download_albums: read strictly, and whatever reads
// writes out in a form that reads back the same.

#include "download/records.hpp"
#include "fuzz_support.hpp"

using namespace tessary;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto json = fuzz::json_of(data, size);
  if (!json) return 0;
  auto request = download::read_request(*json);
  if (!request) return 0;
  auto written = download::write_request(*request);
  auto again = download::read_request(Json::parse(jsonu::dump_compact(written)));
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(download::write_request(*again) == written);
  return 0;
}
