// The Tessary service's answers as the client reads them: every answer's status and body come from
// the input, for token renewal, the relayed Flickr calls of the catalogue, the user lookup, the
// search, the avatar and the licence names. Waits are not slept.

#include <fuzzer/FuzzedDataProvider.h>

#include "flickr/catalogue.hpp"
#include "flickr/relay_client.hpp"
#include "flickr/licenses.hpp"
#include "flickr/search.hpp"
#include "flickr/users.hpp"
#include "fuzz_support.hpp"

using namespace tessary;

namespace {

// Answers every request from the input; once the input is used up, no answer arrives.
class FuzzedHttp final : public platform::HttpClient {
 public:
  explicit FuzzedHttp(FuzzedDataProvider& in) : in_(in) {}
  Result<platform::HttpResponse> send(const platform::HttpRequest&) override {
    // A request past the input's last byte fails, and so does the 65th, so a client that retries
    // or reads page after page still comes to an end.
    if (in_.remaining_bytes() == 0 || ++answers_ > 64) return err("no answer");
    // 200 fills three of the eight places, so bodies reach the readers more often than any one
    // error status does.
    static constexpr long kStatuses[] = {200, 200, 200, 401, 429, 500, 403, 404};
    long status = in_.PickValueInArray(kStatuses);
    return platform::HttpResponse{status, in_.ConsumeRandomLengthString(4096)};
  }
  // Draws its answer through send(), so streamed and plain requests share one input and one count.
  // The sink gets the status first, then the body in one piece; either callback returning false
  // turns into a failure.
  Result<long> stream(const platform::HttpRequest& request, platform::StreamSink& sink) override {
    auto r = send(request);
    if (!r) return r.failure();
    if (sink.on_status && !sink.on_status(r->status)) return err("stopped");
    if (sink.on_data && !sink.on_data(r->body)) return err("stopped");
    return r->status;
  }

 private:
  FuzzedDataProvider& in_;
  int answers_ = 0;
};

class NoSleep final : public platform::Sleeper {
 public:
  void sleep_for(std::chrono::milliseconds) override {}
};

// Holds a single item whatever names are asked for, empty until the first write. Each run makes
// its own, so no secret carries over from one input to the next.
class MemoryStore final : public platform::CredentialStore {
 public:
  Result<std::optional<std::string>> read(const std::string&, const std::string&) override {
    return item_;
  }
  Status write(const std::string&, const std::string&, const std::string& secret) override {
    item_ = secret;
    return {};
  }
  Status remove(const std::string&, const std::string&) override {
    item_.reset();
    return {};
  }

 private:
  std::optional<std::string> item_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // Drawn before any answer. FuzzedDataProvider takes integers from the end of the data, so the
  // last byte chooses: 9 gives 9 % 7 = 2, the albums of another user. Empty input gives 0.
  const int operation = in.ConsumeIntegralInRange(0, 6);
  auto http = std::make_shared<FuzzedHttp>(in);
  MemoryStore credentials;
  NoSleep sleeper;
  const keychain::Session session{"t", "s", "1@N00", "me", "Me", "bearer", "refresh"};
  auto slot = std::make_shared<keychain::SessionSlot>(session);
  // The client is declared last and so destroyed first, while the store, the sleeper and the input
  // are still alive.
  flickr::RelayClient client("http://service.invalid", http, slot, credentials, sleeper);
  switch (operation) {
    case 0:
      (void)client.refresh();
      break;
    case 1:
      // Nothing is asserted about the result: the run looks for crashes in reading the answers
      // and, where reading succeeds, in writing the result out again.
      if (auto albums = flickr::list_albums(client, session)) (void)flickr::write_albums(*albums);
      break;
    case 2:
      if (auto albums = flickr::list_user_albums(client, session, "2@N00"))
        (void)flickr::write_albums(*albums);
      break;
    case 3:
      if (auto user = flickr::resolve_user(client, session, "https://www.flickr.com/photos/x/"))
        (void)flickr::write_resolved_user(*user);
      break;
    case 4:
      if (auto results = flickr::search_photos(client, session, "harbour", 2))
        (void)flickr::write_search_results(*results);
      break;
    case 5:
      (void)flickr::get_avatar(client, session);
      break;
    case 6: {
      auto licenses = flickr::license_map(client, session);
      (void)flickr::license_name(licenses, 4);
      break;
    }
  }
  return 0;
}
