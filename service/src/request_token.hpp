// Flickr's first sign-in step: a request token asked for with the consumer key alone. The
// service's /auth/request takes it on the way to the member's sign-in; the application takes it
// to check a person's own key before keeping it. Blocks its thread on the network.
#pragma once

#include <string>

namespace tessary::service {

struct RequestToken {
  enum class Outcome {
    kGranted,      // token and secret are set
    kRefused,      // Flickr turned the key down (4xx); `problem` says why
    kFailed,       // Flickr answered with another status, or an answer that is no token
    kUnreachable,  // no answer; `problem` is the transport's description
  };
  Outcome outcome = Outcome::kUnreachable;
  std::string token;
  std::string secret;
  // Flickr's oauth_problem ("signature_invalid", "consumer_key_unknown"), else "HTTP <status>".
  std::string problem;
};

// `oauth_url` is the base address of Flickr's OAuth endpoints, without a trailing slash.
RequestToken request_token(const std::string& oauth_url, const std::string& consumer_key,
                           const std::string& consumer_secret, const std::string& callback,
                           int timeout_s);

}  // namespace tessary::service
