#pragma once
// Sign-in through the browser: the Tessary service performs Flickr's OAuth exchange; the
// application receives Flickr's verifier on a one-shot loopback listener.

#include <chrono>
#include <functional>
#include <string>

#include "keychain/session.hpp"
#include "platform/credentials.hpp"
#include "platform/http.hpp"
#include "platform/loopback_listener.hpp"
#include "platform/opener.hpp"
#include "platform/runtime.hpp"
#include "util/result.hpp"

namespace tessary::auth {

// How long a sign-in waits for the browser to come back before giving up.
inline constexpr std::chrono::minutes kDefaultWaitLimit{10};
inline constexpr const char* kNoVerifier = "no oauth_verifier in callback";
// The error of a sign-in that waited `limit` in vain ("... within 10 minutes").
std::string wait_timed_out(std::chrono::milliseconds limit);

// What one request that reached the callback port is: not the callback of this sign-in (another
// path than `callback_path`, no query, no `oauth_token` or another one), the callback without a
// usable verifier, or the callback with one. `head` is what arrived of the request, up to its
// first line at least. The path carries a random part made for this sign-in alone, so a request
// token read off the browser's command line is not enough to finish it from elsewhere.
struct CallbackRequest {
  enum class Kind { kNotOurs, kDeclined, kVerified };
  Kind kind = Kind::kNotOurs;
  std::string verifier;
};
CallbackRequest read_callback(std::string_view head, const std::string& oauth_token,
                              const std::string& callback_path);

// The path of a sign-in's callback: "/callback/" and 32 random hexadecimal digits.
Result<std::string> new_callback_path();

// Waits for Flickr's redirect on the listener and answers the verifier; blocks its thread.
// The listener is closed when it returns.
// Only a request to `callback_path` whose query carries `oauth_token` is the callback: anything
// else that reaches the port (the browser asking for the site icon, a speculative connection, a
// stray local process) is answered 404 and ignored, so it can neither end nor complete the
// sign-in. The
// callback without a usable verifier (the user declined) ends the attempt with kNoVerifier.
// After `limit` without a callback the attempt ends with wait_timed_out(limit).
Result<std::string> wait_for_verifier(platform::LoopbackListener& listener,
                                      const std::string& oauth_token,
                                      const std::string& callback_path,
                                      std::chrono::milliseconds limit);

// The event that carries the sign-in address: {"url": address, "opened": false} when nothing on
// the system opened it, {"url": address, "opened": true} when a browser was asked to open it (it
// may still show nothing: one started without a display or with a broken profile cannot be told
// apart, so the window offers the address after a while all the same).
inline constexpr const char* kSignInAddressEvent = "login://address";

struct LoginContext {
  platform::HttpClient& http;
  std::string base;  // the Tessary service's base URL
  platform::Opener& opener;
  platform::CredentialStore& credentials;
  platform::Runtime& runtime;
  std::chrono::milliseconds wait_limit = kDefaultWaitLimit;
  // Told the sign-in address when nothing on the system opened it, so that the person can open
  // it themselves; the attempt then goes on waiting for the browser. Without it, that attempt
  // ends with an error. Called on the login's task thread.
  std::function<void(const std::string& address)> on_unopened = nullptr;
  // Told the sign-in address once the opener accepted it. Called on the login's task thread.
  std::function<void(const std::string& address)> on_opened = nullptr;
};

// Runs one sign-in attempt and answers the new session, already saved in the credential store.
// Runs on a task thread; the wait for the browser runs on the blocking pool.
Result<keychain::Session> login(const LoginContext& ctx);

}  // namespace tessary::auth
