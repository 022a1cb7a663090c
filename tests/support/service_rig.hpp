#pragma once
// A service client wired to a scripted loopback service, with a fake keychain and a sleeper that
// only records its waits.

#include <memory>
#include <optional>

#include "flickr/relay_client.hpp"
#include "platform/http_curl.hpp"
#include "keychain/session.hpp"
#include "support/fixtures.hpp"
#include "support/scripted_server.hpp"

namespace tessary::testing {

// The session the rig starts with: Flickr token "tok", bearer "A1", refresh token "R1".
inline keychain::Session rig_session() {
  return keychain::Session{"tok", "tok-secret", "61834412@N05", "fjordlight", "Anna Lindqvist",
                        "A1",  "R1"};
}

struct ServiceRig {
  ScriptedServer server;
  FakeCredentialStore keychain;
  FakeSleeper sleeper;
  keychain::SharedSlot slot = std::make_shared<keychain::SessionSlot>();
  flickr::RelayClient client;

  // `base` overrides the scripted server's address (e.g. one where nothing listens);
  // `media_base` is the client's base address of static media (the build's by default).
  explicit ServiceRig(std::optional<keychain::Session> session = rig_session(),
                      const std::string& base = "",
                      const std::string& media_base = std::string(flickr::hosts::kMediaBase))
      : client(base.empty() ? server.base() : base, std::make_shared<platform::CurlHttpClient>(),
               slot, keychain, sleeper, media_base) {
    if (session) slot->replace(std::move(*session));
  }
};

}  // namespace tessary::testing
