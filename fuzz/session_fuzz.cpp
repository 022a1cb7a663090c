// The session item of the credential store: any content reads as a session or as an error, and
// what reads is stored in a form that reads back the same.

#include "fuzz_support.hpp"
#include "store/session.hpp"

using namespace tessary;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto session = store::from_stored(fuzz::text_of(data, size));
  if (!session) return 0;
  auto again = store::from_stored(store::to_stored(*session));
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*again == *session);
  (void)store::session_info(*session);
  return 0;
}
