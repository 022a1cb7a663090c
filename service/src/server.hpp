// The service's HTTP face: the five endpoints the application speaks and /healthz, one log
// line per request, and /metrics for the operator on a listener of its own. Requests run on the
// HTTP server's worker threads; everything they share (the relay's state, the configuration, the
// metrics) is safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "service/config.hpp"
#include "service/http_server.hpp"
#include "service/metrics.hpp"
#include "service/relay_state.hpp"

namespace tessary::service {

using Json = nlohmann::json;

struct Reply {
  Reply() = default;
  Reply(int s, Json b, std::string r = {}) : status(s), body(std::move(b)), raw(std::move(r)) {}
  int status = 200;
  Json body;
  std::string raw;  // when set, sent as it is instead of `body` (Flickr's own answer)
};

// The endpoints as plain functions of the request: what the HTTP layer hands in and answers.
class Endpoints {
 public:
  Endpoints(const Config& cfg, RelayState& state, std::function<int64_t()> clock);

  Reply auth_request(const Json& body);
  Reply auth_access(const Json& body);
  Reply auth_refresh(const Json& body);
  // `flickr_method` is filled for the log line.
  Reply api(const std::string& authorization, const Json& body, std::string& flickr_method);
  Reply consent(const std::string& authorization, const Json& body);
  Reply health();
  // Counts each call that goes out to Flickr; set before the first request.
  void count_relays(Metrics* metrics) { metrics_ = metrics; }

 private:
  std::variant<AccessClaims, Reply> bearer(const std::string& authorization);
  // Takes one Flickr call from the key's budget for `user`; the refusal to answer when none is
  // left or the database cannot tell.
  std::optional<Reply> spend_budget(const std::string& user);

  const Config& cfg_;
  RelayState& state_;
  std::function<int64_t()> now_;
  Metrics* metrics_ = nullptr;
};

// The read methods the application calls; every other method is refused.
bool relayed_method(const std::string& method);
// Whether a sign-in callback is the application's own loopback listener.
bool loopback_callback(const std::string& url);

class Server {
 public:
  Server(Config cfg, RelayState& state);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the configured address and the metrics address; the port (the chosen one for
  // port 0), or -1 when either cannot be bound.
  int bind();
  int metrics_port() const;
  // Answers one request as the listener would, logged and counted the same way, with no
  // connection at all: the application serves its own relay this way, inside its process. Safe
  // from any thread; needs neither bind() nor run().
  HttpResponse answer(const HttpRequest& request);
  void run();  // until stop()
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessary::service
