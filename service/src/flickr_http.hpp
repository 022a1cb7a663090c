// Calls to Flickr over HTTPS with libcurl. Each worker thread keeps its own connection, so a
// busy service does not pay a TLS handshake per call.
#pragma once

#include <string>

namespace tessary::service {

struct FlickrAnswer {
  long status = 0;  // 0: no answer (see `failure`)
  std::string body;
  std::string retry_after;  // Flickr's Retry-After header, when it sent one
  std::string failure;      // why there was no answer
};

// `timeout_s` bounds one call from start to end; answers larger than 16 MiB are cut off as a
// failure.
FlickrAnswer flickr_get(const std::string& url, int timeout_s);
FlickrAnswer flickr_post_form(const std::string& url, const std::string& form, int timeout_s);

}  // namespace tessary::service
