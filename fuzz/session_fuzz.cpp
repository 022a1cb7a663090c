// The session item of the credential store: any content reads as a session or as an error, and
// what reads is stored in a form that reads back the same.

#include "fuzz_support.hpp"
#include "keychain/session.hpp"

using namespace tessary;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto session = keychain::from_stored(fuzz::text_of(data, size));
  if (!session) return 0;
  auto again = keychain::from_stored(keychain::to_stored(*session));
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*again == *session);
  (void)keychain::session_info(*session);
  return 0;
}
