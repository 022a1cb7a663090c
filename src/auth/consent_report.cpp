#include "auth/consent_report.hpp"

#include "util/log.hpp"

namespace tessary::auth {

void start_consent_report(platform::Runtime& runtime, std::shared_ptr<flickr::RelayClient> client,
                          std::string version) {
  // Runs on a task thread of its own; the sign-in has already answered the page.
  runtime.spawn([client = std::move(client), version = std::move(version)] {
    auto sent = client->authed_request("POST", "/account/consent", Json{{"version", version}});
    if (!sent) {
      logu::failed("consent", "best-effort POST /account/consent failed (ignored)", sent.error());
    }
  });
}

}  // namespace tessary::auth
