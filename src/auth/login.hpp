#pragma once
// Sign-in through the browser: the Tessary service performs Flickr's OAuth exchange; the
// application receives Flickr's verifier on a one-shot loopback listener.

#include <chrono>
#include <string>

#include "platform/credentials.hpp"
#include "platform/http.hpp"
#include "platform/opener.hpp"
#include "platform/runtime.hpp"
#include "store/session.hpp"
#include "util/result.hpp"

namespace tessary::auth {

// How long a sign-in waits for the browser to come back before giving up.
inline constexpr std::chrono::minutes kDefaultWaitLimit{10};
inline constexpr const char* kNoVerifier = "no oauth_verifier in callback";
inline constexpr const char* kWaitTimedOut =
    "sign-in timed out: the browser did not come back from Flickr within 10 minutes";

// A TCP listener on 127.0.0.1 with a port the system chose. Closed when destroyed.
class Listener {
 public:
  static Result<Listener> bind_loopback();
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  int port() const { return port_; }
  int fd() const { return fd_; }
  void close();

 private:
  Listener(int fd, int port) : fd_(fd), port_(port) {}
  int fd_ = -1;
  int port_ = 0;
};

// Waits for Flickr's redirect on the listener and answers the verifier; blocks its thread.
// Only a request whose query carries `oauth_token` is the callback: anything else that reaches
// the port (the browser asking for the site icon, a speculative connection, a stray local
// process) is answered 404 and ignored, so it can neither end nor complete the sign-in. The
// callback without a usable verifier (the user declined) ends the attempt with kNoVerifier.
// After `limit` without a callback the attempt ends with `timeout_message`.
Result<std::string> wait_for_verifier(Listener& listener, const std::string& oauth_token,
                                      std::chrono::milliseconds limit,
                                      const std::string& timeout_message = kWaitTimedOut);

struct LoginContext {
  platform::HttpClient& http;
  std::string base;  // the Tessary service's base URL
  platform::Opener& opener;
  platform::CredentialStore& credentials;
  platform::Runtime& runtime;
  std::chrono::milliseconds wait_limit = kDefaultWaitLimit;
  std::string timeout_message = kWaitTimedOut;
};

// Runs one sign-in attempt and answers the new session, already saved in the credential store.
// Runs on a task thread; the wait for the browser runs on the blocking pool.
Result<store::Session> login(const LoginContext& ctx);

}  // namespace tessary::auth
