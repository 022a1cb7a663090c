#pragma once
// The signed-in session: kept in the credential store across restarts and, while the application
// runs, in the session slot shared by the commands and the service client.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "build_config.hpp"
#include "platform/credentials.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tessary::store {

struct Session {
  std::string token;
  std::string token_secret;
  std::string user_nsid;
  std::string username;
  std::string fullname;
  std::string access_token;
  std::string refresh_token;

  bool operator==(const Session&) const = default;
};

// The part of a session the page sees: no token ever leaves the core.
OrderedJson session_info(const Session& s);

// Stored form: one compact JSON object, seven string members in field order.
std::string to_stored(const Session& s);
// Reads the stored form; the five identity members are required, the two service tokens default
// to empty, other members are ignored. The error is the parser's description.
Result<Session> from_stored(std::string_view text);

// The lock-protected optional session. The lock is held only to copy or replace the session
// (and by restore_session across the credential store read), never across a network wait.
struct SessionSlot {
  std::mutex mutex;
  std::optional<Session> session;

  std::optional<Session> copy() {
    std::lock_guard lock(mutex);
    return session;
  }
};
using SharedSlot = std::shared_ptr<SessionSlot>;

// The credential store item that holds the session.
inline constexpr const char* kService = build::kKeychainService;
inline constexpr const char* kAccount = "flickr-session";

// Never fails: any failure (no item, no store, unreadable data) gives no session.
std::optional<Session> load(platform::CredentialStore& store);
// Creates or replaces the item. The error is the store's description.
Status save(platform::CredentialStore& store, const Session& s);
// Deletes the item; a missing item is success. The error is the store's description.
Status clear(platform::CredentialStore& store);

}  // namespace tessary::store
