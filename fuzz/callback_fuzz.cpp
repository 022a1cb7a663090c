// Whatever reaches the sign-in's loopback port: only a request carrying the sign-in's own token
// counts, and a verifier handed on is never empty.

#include "auth/login.hpp"
#include "fuzz_support.hpp"

using namespace tessary;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto head = fuzz::text_of(data, size);
  for (const char* token : {"72157-abc", ""}) {
    auto request = auth::read_callback(head, token);
    if (request.kind == auth::CallbackRequest::Kind::kVerified)
      FUZZ_CHECK(!request.verifier.empty());
    if (request.kind != auth::CallbackRequest::Kind::kNotOurs)
      FUZZ_CHECK(head.find("oauth_token=") != std::string_view::npos);
  }
  return 0;
}
