#pragma once
// Signing out, in each way it happens: the person's sign-out, forgetting the own key, and changing
// it for another. Whatever a session leaves behind goes with it, in this process and in the
// person's other processes (a second window, a `tessary backup` run of the timer), which learn of
// it from a marker file in the configuration folder.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>

#include "keychain/session.hpp"
#include "platform/credentials.hpp"
#include "util/result.hpp"

namespace tessary::flickr {
class RelayClient;
}

namespace tessary::app {

struct App;
struct OwnKeyState;

// Ends the session and everything that would act in the person's name without them: the slot and
// the keychain item, the pending job, the last plan, the automatic run's outcome, the settings,
// and the schedule's timer and service (disabled and removed). Then replaces the sign-out marker,
// so that the person's other processes stop serving the session at their next call. The terms'
// acceptance stays: it belongs to the computer's person, not to the Flickr account. Every step is
// attempted; the error is the keychain's, the one a person can act on.
Status sign_out(App& a);

// A sign-out in another process, noticed before each request of this one's service client.
class SignOutWatch {
 public:
  SignOutWatch(std::filesystem::path marker, platform::CredentialStore& credentials,
               keychain::SharedSlot session, std::shared_ptr<OwnKeyState> own_key,
               flickr::RelayClient& client);

  // A stat of the marker while it is unchanged. When it changed, the keychain says whether the
  // session this process holds is still the one kept (this process signed in again since): if not,
  // the slot is emptied, a relay serving a key no longer kept stops, and the error is the one of a
  // session Flickr no longer accepts ("reauth_required"). So is every later call until a sign-in
  // in this process.
  Status check();
  // This process signed out itself: the marker it replaced is no news to it.
  void note_current();
  // The session this process held was ended by a sign-out elsewhere.
  bool ended() const { return ended_.load(); }

 private:
  void stop_forgotten_key();

  const std::filesystem::path marker_;
  platform::CredentialStore& credentials_;
  const keychain::SharedSlot session_;
  const std::shared_ptr<OwnKeyState> own_key_;
  flickr::RelayClient& client_;
  std::mutex mutex_;
  keychain::MarkerStamp seen_;
  std::atomic<bool> ended_{false};
};

}  // namespace tessary::app
