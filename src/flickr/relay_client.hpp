#pragma once
// The one client of the relay between the application and Flickr (the hosted Tessary service, or
// the relay the application serves itself with the person's own key): bearer authorisation, token
// renewal, rate-limit waits and the Flickr API calls it relays. It never speaks to Flickr itself.
// Shared by every command and backup task; safe to call from many threads.

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "flickr/hosts.hpp"
#include "keychain/session.hpp"
#include "platform/credentials.hpp"
#include "platform/http.hpp"
#include "platform/sleeper.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tessary::flickr {

// A POST of a JSON body to a service address, with the service's overall limit of 30 seconds and
// no Authorization header (sign-in and token renewal).
platform::HttpRequest service_post(const std::string& url, std::string json_body);

// The largest answer body the client reads. The largest the application asks for, a listing
// page of 500 items with every extra, is under 1 MiB; a host that sends more than this is not
// answering the question, and its answer is not held in memory.
inline constexpr size_t kMaxAnswerBytes = size_t{16} << 20;

// One answered request. `body_error` is set when the status arrived but the body could not be
// read to the end, or was larger than kMaxAnswerBytes (the body is then empty).
struct Exchange {
  long status = 0;
  std::string body;
  std::optional<std::string> body_error;
  bool too_large = false;
  std::optional<std::string> retry_after;  // the answer's Retry-After header, as sent
};

// Sends one request on the calling thread. The error is the client's description of a failure
// before any response arrived.
Result<Exchange> exchange(platform::HttpClient& http, const platform::HttpRequest& request);

// The page's word for "sign in again": the error text of a refused session and the error of a
// backup that ended for that reason.
inline constexpr const char* kReauthText = page_code(ErrorCode::kReauth);

inline Error reauth_required() {
  return err(ErrorCode::kReauth, kReauthText);
}

// What a relayed answer says of itself at its top: the relay's "error", Flickr's "stat" and
// "message", each only when it is a string.
struct AnswerHead {
  std::optional<std::string> error, stat, message;
  bool operator==(const AnswerHead&) const = default;
};

// Reads the text of a relayed answer in a form of its own, on the calling thread, and tells
// what the answer says of itself. Its error, for text that is not JSON, is the JSON parser's
// description, as `call` would give it.
using AnswerReader = std::function<Result<AnswerHead>(std::string_view text)>;

class RelayClient {
 public:
  // `media_base` serves Flickr's static media paths (covers, buddy icons) in place of Flickr's
  // hosts; empty for Flickr's own.
  RelayClient(std::string base, std::shared_ptr<platform::HttpClient> http,
              keychain::SharedSlot session, platform::CredentialStore& credentials,
              platform::Sleeper& sleeper, std::string media_base = std::string(hosts::kMediaBase))
      : base_(std::move(base)),
        media_base_(std::move(media_base)),
        http_(std::move(http)),
        session_(std::move(session)),
        credentials_(credentials),
        sleeper_(sleeper) {}

  // The service's base address. The in-process relay's changes when a key is set or forgotten, so
  // callers take a copy for each exchange.
  std::string base() const {
    std::lock_guard lock(base_mutex_);
    return base_;
  }
  void set_base(std::string base) {
    std::lock_guard lock(base_mutex_);
    base_ = std::move(base);
  }
  const std::string& media_base() const { return media_base_; }
  platform::HttpClient& http() { return *http_; }
  const std::shared_ptr<platform::HttpClient>& shared_http() const { return http_; }

  // How the session is shared with the person's other processes (the window, a second window,
  // `tessary backup`), which all keep it in the one keychain item.
  struct Sharing {
    // Renewals hold this file's lock across the keychain's read, the renewal and the keychain's
    // write, so that two processes never renew one refresh token; "" for none.
    std::filesystem::path renewal_lock;
    // Asked before every request; its error ends the request (the person signed out elsewhere).
    std::function<Status()> check;
  };
  // Set once, before the first request.
  void share(Sharing sharing) { sharing_ = std::move(sharing); }

  // The bearer token of the session in the slot, or "" when nobody is signed in.
  std::string access_token() const;
  // A request to a service path with the bearer header, renewal after a 401 and 429 waits.
  Result<Json> authed_request(const std::string& method, const std::string& path, const Json& body);
  // Renews the bearer token with the refresh token and saves the renewed session. A newer pair
  // another process kept in the keychain is taken instead, without asking the service; so is one
  // kept while the service answered that the token was renewed already ("refresh_token_reused").
  Status refresh();
  // Relays one Flickr API method with the caller's session copy (its Flickr token and secret are
  // sent; the bearer token always comes from the slot). `params` is an object of string values.
  Result<Json> call(const keychain::Session& session, const std::string& method,
                    const Json& params);
  // The same call, with the answer's text handed to `read` instead of becoming a tree (a
  // listing page of 500 items with every extra is close to 1 MB). Fails as `call` would.
  Status call_reading(const keychain::Session& session, const std::string& method,
                      const Json& params, const AnswerReader& read);

 private:
  // How an answer is judged: plain service requests by their status, relayed Flickr calls by
  // their body.
  enum class Reading { kService, kRelay };
  Result<Json> request_loop(const std::string& method, const std::string& path,
                            const std::optional<std::string>& payload, Reading reading,
                            const AnswerReader* read = nullptr);
  // The renewal after `refused`, the bearer token the service turned away (none: asked for).
  Status renew(const std::optional<std::string>& refused);
  // Takes the keychain's pair of the session `held` when it is newer than the one held: the same
  // sign-in, another refresh token, and not one this client renewed away from. Under the lock.
  bool adopt_stored(const keychain::Session& held);
  void retire(std::string refresh_token);
  bool retired(const std::string& refresh_token) const;

  mutable std::mutex base_mutex_;
  std::string base_;
  std::string media_base_;
  std::shared_ptr<platform::HttpClient> http_;
  keychain::SharedSlot session_;
  platform::CredentialStore& credentials_;
  platform::Sleeper& sleeper_;
  Sharing sharing_;
  // The last refresh tokens this client renewed away from: a keychain whose write failed still
  // holds one of them, and it is not newer than the slot's.
  mutable std::mutex retired_mutex_;
  std::deque<std::string> retired_;
};

}  // namespace tessary::flickr
