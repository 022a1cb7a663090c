#pragma once
// tessary-sim as a child process for tests, with its admin API at hand.

#include <string>
#include <vector>

#include "support/fixtures.hpp"
#include "util/json.hpp"

namespace tessary::testing {

// The admin API under /_sim/ of the simulator at `base` started with `admin_token`, from any
// process that knows both: the answer's JSON body (null when there was none or no answer).
Json sim_admin(const std::string& base, const std::string& admin_token, const std::string& method,
               const std::string& path, const Json& body = Json::object());

class Sim {
 public:
  // Starts the simulator with `args` added to its command line and waits until it is ready.
  explicit Sim(std::vector<std::string> args = {});

  // "http://127.0.0.1:PORT"
  const std::string& base() const { return base_; }
  int port() const { return port_; }
  int pid() const { return process_.pid(); }
  // The token the admin API asks for (a fresh one per simulator).
  const std::string& admin_token() const { return admin_token_; }

  // The admin API under /_sim/: the answer's JSON body (null when there was none or no answer).
  Json admin_get(const std::string& path_and_query) const;
  Json admin_post(const std::string& path, const Json& body = Json::object()) const;
  Json admin_delete(const std::string& path) const;

  // A signed-in session minted without the browser ("/_sim/session").
  keychain::Session session(const std::string& user = "me") const;

  // Request-log entries, optionally filtered ("path=/api", "flickr_method=...").
  std::vector<Json> log(const std::string& filter = "") const;

 private:
  std::string admin_token_;
  ChildProcess process_;
  std::string base_;
  int port_ = 0;
};

}  // namespace tessary::testing
