// The Tessary service's own state: request tokens of sign-ins in progress, the Flickr tokens
// it holds for users, its bearer and refresh tokens, the per-token rate limit and the terms
// acceptances reported to it. Thread-safe; every method takes the one lock briefly.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "flickr_api.hpp"

namespace tessary::sim {

struct Reply {
  int status = 200;
  Json body;
};

struct ServiceConfig {
  int64_t bearer_ttl_s = 3600;
  uint64_t rate_limit = 0;  // /api requests per bearer token per window; 0 = off
  uint64_t rate_window_s = 1;
  bool retry_after = true;
};

struct Redirect {
  int status = 302;
  std::string location;  // when status is 302
  std::string html;      // otherwise
};

class Service {
 public:
  Service(const Catalogue& cat, ServiceConfig cfg);

  Reply auth_request(const Json& body, const std::string& base);
  Redirect authorize(const std::string& oauth_token, std::optional<bool> decline,
                     const std::string& user);
  Reply auth_access(const Json& body);
  Reply auth_refresh(const Json& body);

  // Checks the Authorization header; on success the member the bearer belongs to. With
  // `rate_limited` the request counts against the token's rate limit.
  std::variant<size_t, Reply> check_bearer(const std::string& authorization, bool rate_limited);
  // Checks the Flickr token pair of a relay body: the member, or the answer to give.
  std::variant<size_t, Reply> check_flickr_token(const std::string& token,
                                                 const std::string& secret);
  Reply consent(size_t member, const Json& body);

  // Flickr's own OAuth endpoints over the same sign-ins (defined in flickr_oauth.cpp).
  struct FlickrTokenInfo {
    std::string secret;
    size_t member = 0;
    bool revoked = false;
  };
  std::pair<std::string, std::string> oauth_request_token(const std::string& callback);
  std::optional<std::string> request_token_secret(const std::string& token) const;
  std::optional<Json> oauth_access_token(const std::string& token, const std::string& verifier);
  std::optional<FlickrTokenInfo> flickr_token(const std::string& token) const;

  // Admin operations.
  Json mint_session(size_t member);
  void revoke(size_t member, bool revoked);
  void expire_bearers();
  void set_rate_limit(std::optional<uint64_t> limit, std::optional<uint64_t> window_s,
                      std::optional<bool> retry_after);
  void set_auth_page(std::optional<bool> decline, std::optional<std::string> user);
  Json consents() const;
  void reset(const ServiceConfig& startup, bool decline);

 private:
  using Clock = std::chrono::steady_clock;
  struct RequestToken {
    std::string secret, callback, verifier;
    size_t member = 0;
  };
  struct FlickrToken {
    std::string secret;
    size_t member = 0;
  };
  struct Bearer {
    size_t member = 0;
    Clock::time_point expires;
    Clock::time_point window_start;
    uint64_t used = 0;
  };

  std::string fresh(const char* prefix, int digits);
  Json issue_session_locked(size_t member);
  std::pair<std::string, std::string> issue_bearer_locked(size_t member);

  const Catalogue& cat_;
  mutable std::mutex mu_;
  ServiceConfig cfg_;
  bool decline_ = false;
  std::string sign_in_as_ = "me";
  uint64_t counter_;
  std::map<std::string, RequestToken> request_tokens_;
  std::map<std::string, FlickrToken> flickr_tokens_;
  std::map<std::string, bool> revoked_;  // flickr token -> revoked
  std::map<std::string, Bearer> bearers_;
  std::map<std::string, size_t> refresh_tokens_;
  std::vector<Json> consents_;
};

}  // namespace tessary::sim
