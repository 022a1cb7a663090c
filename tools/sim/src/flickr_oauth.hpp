// Flickr as the relay service meets it: the OAuth 1.0a endpoints and the REST endpoint, every
// request checked for the configured consumer key and a valid HMAC-SHA1 signature, answered
// from the same catalogue and the same sign-ins as the rest of the sim. Thread-safe.
#pragma once

#include <mutex>
#include <set>
#include <string>

#include "flickr_api.hpp"
#include "oauth1/oauth1.hpp"
#include "service.hpp"

namespace tessary::sim {

struct FlickrKey {
  std::string consumer_key;
  std::string consumer_secret;  // empty: the role is off and every request is refused
};

struct FlickrReply {
  int status = 200;
  std::string content_type;
  std::string body;
  std::string flickr_method;  // for the request log
  std::string stat;
};

class FlickrRole {
 public:
  // `extras` and `touches` as for the relay's answers: Flickr's own endpoints serve the same
  // catalogue, changes made through the admin API included.
  FlickrRole(Service& service, const Catalogue& cat, const MediaHost& media, FlickrKey key,
             bool extras = true, const SetTouches* touches = nullptr);

  // `url` is the address the request was sent to (no query), `params` the query and form
  // parameters as they arrived, `base` the sim's own address for media sources.
  FlickrReply answer(const std::string& http_method, const std::string& path,
                     const std::string& url, const oauth1::Params& params, const std::string& base);

 private:
  // An OAuth failure in the form Flickr's OAuth endpoints use.
  static FlickrReply problem(const std::string& what);
  // Checks key, method, timestamp and nonce; empty when they are acceptable.
  std::string check_envelope(const oauth1::Params& params);

  Service& service_;
  const Catalogue& cat_;
  const MediaHost& media_;
  FlickrKey key_;
  bool extras_ = true;
  const SetTouches* touches_ = nullptr;
  std::mutex nonce_mutex_;
  std::set<std::string> nonces_;
};

}  // namespace tessary::sim
