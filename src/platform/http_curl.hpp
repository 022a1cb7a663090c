#pragma once

#include <memory>

#include "platform/http.hpp"

namespace tessary::platform {

struct HttpSettings {
  std::chrono::milliseconds connect_timeout{30000};
  // The longest wait for the next piece of a response, reset whenever a piece arrives.
  std::chrono::milliseconds read_timeout{60000};
};

// libcurl. Finished transfers hand their handle (and with it the handle's open connections) back
// to a pool that any thread takes from, so connections are reused across threads; name lookups
// and TLS sessions are shared through one share handle. Uses the system's CA store; sets no
// headers and no user agent of its own. Safe to use from many threads at once.
class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(HttpSettings settings = {});
  ~CurlHttpClient() override;
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  // Whether the client could be set up (libcurl initialised, share handle made).
  bool usable() const;

  Result<HttpResponse> send(const HttpRequest& request) override;
  Result<long> stream(const HttpRequest& request, StreamSink& sink) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessary::platform
