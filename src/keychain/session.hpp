#pragma once
// The signed-in session: kept in the credential store across restarts and, while the application
// runs, in the session slot shared by the commands and the service client.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "build_config.hpp"
#include "platform/credentials.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tessary::keychain {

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

// The signed-in session while the application runs, shared by the commands and the service
// client; safe from any thread. Every method takes the slot's lock itself and holds it only to
// copy or change the session (and across the credential store's read or write where a method
// says so), never across a network wait.
class SessionSlot {
 public:
  SessionSlot() = default;
  explicit SessionSlot(Session session) : session_(std::move(session)) {}
  SessionSlot(const SessionSlot&) = delete;
  SessionSlot& operator=(const SessionSlot&) = delete;

  // A copy of the session, or nothing when nobody is signed in.
  std::optional<Session> copy() const;
  void replace(Session session);
  void clear();

  // When the slot is empty, fills it with what `load` answers; `load` runs under the lock, so a
  // task that wants the slot meanwhile waits for the read to finish. Answers a copy of what the
  // slot then holds.
  std::optional<Session> fill_if_empty(const std::function<std::optional<Session>()>& load);

  // Puts renewed service tokens into the session and hands the renewed session to `keep` (the
  // credential store's write) under the lock, so that two renewals finishing together cannot
  // leave the store with one pair and the slot with the other. False, with nothing changed, when
  // the slot is empty (the person signed out while the renewal was on its way).
  bool renew(std::string access_token, std::string refresh_token,
             const std::function<void(const Session&)>& keep);

  // Whether another thread holds the lock at this moment: tests check with it that no lock is
  // held while the service is waited for.
  bool held() const;

 private:
  mutable std::mutex mutex_;
  std::optional<Session> session_;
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

// Every sign-out replaces this file in the configuration folder, after the keychain item is gone.
// A process that holds a session learns of a sign-out in another process by a stat of it, which
// is cheap enough to do before every call of a run.
inline constexpr const char* kSignOutMarker = "signed-out";

// Which version of the marker is in place: each replacement is a new file.
struct MarkerStamp {
  bool exists = false;
  uint64_t device = 0, inode = 0;
  int64_t size = 0, changed_ns = 0, modified_ns = 0;
  bool operator==(const MarkerStamp&) const = default;
};
MarkerStamp marker_stamp(const std::filesystem::path& marker);
// Replaces the marker with a file of its own. The error is the system's description.
Status replace_marker(const std::filesystem::path& marker);

}  // namespace tessary::keychain
