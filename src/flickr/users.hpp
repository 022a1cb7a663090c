#pragma once
// Finding Flickr members: by what the user typed (an address or a screen name), and the signed-in
// user's buddy icon.

#include <optional>
#include <string>

#include "flickr/relay_client.hpp"
#include "keychain/session.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tessary::flickr {

struct ResolvedUser {
  std::string nsid;
  std::string username;  // "" when Flickr gives none
  std::string realname;  // "" when Flickr gives none
  bool operator==(const ResolvedUser&) const = default;
};

// "nsid", "username", "realname", in that order.
OrderedJson write_resolved_user(const ResolvedUser& user);

// The member id behind a Flickr address ("flickr.urls.lookupUser"). Fails with the call's message,
// or "Couldn't resolve that Flickr URL" when the answer names no member. Runs on the caller's
// thread, as do the two below.
Result<std::string> lookup_user_by_url(RelayClient& client, const keychain::Session& session,
                                       const std::string& url);

// An address (text containing Flickr's domain) is looked up as it stands; anything else is tried
// as a screen name, then as a path alias through the member's photo page address.
Result<ResolvedUser> resolve_user(RelayClient& client, const keychain::Session& session,
                                  const std::string& input);

// The address of the signed-in user's buddy icon, or nothing when they have none of their own.
Result<std::optional<std::string>> get_avatar(RelayClient& client,
                                              const keychain::Session& session);

}  // namespace tessary::flickr
