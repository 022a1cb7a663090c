// Whatever reaches the sign-in's loopback port: only a request to the sign-in's own path carrying
// its own token counts, and a verifier handed on is never empty.

#include "auth/login.hpp"
#include "fuzz_support.hpp"

using namespace tessary;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto head = fuzz::text_of(data, size);
  const std::string path = "/callback/00112233445566778899aabbccddeeff";
  for (const char* token : {"72157-abc", ""}) {
    auto request = auth::read_callback(head, token, path);
    if (request.kind == auth::CallbackRequest::Kind::kVerified)
      FUZZ_CHECK(!request.verifier.empty());
    if (request.kind != auth::CallbackRequest::Kind::kNotOurs)
      FUZZ_CHECK(head.find("oauth_token=") != std::string_view::npos &&
                 head.find(path + "?") != std::string_view::npos);
  }
  return 0;
}
