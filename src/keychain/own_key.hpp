#pragma once
// The person's own Flickr API key: kept in a credential store item of its own (never the
// session's) and, while the application runs, in the in-process relay's memory. It is never
// written to a file, a log line, a command line or an environment, and the page sees only its
// last four characters.

#include <optional>
#include <string>

#include "keychain/session.hpp"
#include "platform/credentials.hpp"
#include "util/result.hpp"

namespace tessary::keychain {

struct OwnKey {
  std::string key;
  std::string secret;

  bool operator==(const OwnKey&) const = default;
};

// The credential store item that holds the key (same service as the session, its own account).
inline constexpr const char* kOwnKeyAccount = "flickr-api-key";

// Whether the pair has the form Flickr issues: a key of 32 and a secret of 16 characters 0-9 and
// a-f. The error says which of the two is wrong and how; it never repeats them.
Status check_form(const OwnKey& k);
// The last four characters of the key: all the page ever sees of it.
std::string hint(const OwnKey& k);

// The stored key; nothing when there is no item. The error is the store's description, or says
// that the item does not hold a key of the right form.
Result<std::optional<OwnKey>> load_own_key(platform::CredentialStore& store);
// Creates or replaces the item. The error is the store's description.
Status save_own_key(platform::CredentialStore& store, const OwnKey& k);
// Deletes the item; a missing item is success.
Status clear_own_key(platform::CredentialStore& store);

}  // namespace tessary::keychain
