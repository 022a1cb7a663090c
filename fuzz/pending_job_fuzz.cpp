// "pending_job.json" as found on disk at start-up: any content reads as a job or as none.

#include "download/pending_job.hpp"
#include "download/records.hpp"
#include "fuzz_support.hpp"

using namespace tessary;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& config = fuzz::config_with(download::kPendingJobFile, fuzz::text_of(data, size));
  if (auto job = download::load_job(config)) (void)download::write_request(*job);
  return 0;
}
