// The service's configuration: a file of "name = value" lines, then environment variables
// TESSARY_SERVICE_<NAME> (upper case) over it. Secrets are read, never printed.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "service/relay_state.hpp"
#include "util/result.hpp"

namespace tessary::service {

struct Config {
  std::string consumer_key;
  std::string consumer_secret;
  std::string token_key;  // signs bearer tokens; the same on every instance
  std::string listen = "127.0.0.1:8080";
  std::string database = "sqlite:tessary-service.db";
  std::string flickr_oauth_url = "https://www.flickr.com/services/oauth";
  std::string flickr_rest_url = "https://api.flickr.com/services/rest/";
  StateConfig state;                           // tokens and budget
  std::string metrics_listen = "127.0.0.1:0";  // /metrics; port 0 picks one, named in the log
  int threads = 32;                            // workers that run requests
  int db_pool = 8;                             // PostgreSQL connections of this instance
  size_t max_body_bytes = 64 * 1024;           // a request's body, and the form sent to Flickr
  size_t max_header_bytes = 16 * 1024;         // a request's line and headers together
  int client_timeout_s = 30;  // reading a whole request from the application; writing an answer
  int keep_alive_s = 5;       // an idle connection between two requests
  size_t max_connections = 4096;
  size_t max_connections_per_client = 512;  // from one address
  int flickr_timeout_s = 30;                // one call to Flickr, start to end
  bool log_requests = true;

  std::string host() const;
  int port() const;
};

// The two halves of "HOST:PORT"; the port is -1 when missing or not a port number.
std::string host_of(const std::string& address);
int port_of(const std::string& address);

// Reads `file` (when not empty) and then the environment. Errors name the setting at fault.
Result<Config> load_config(const std::string& file, const std::map<std::string, std::string>& env);
// The process environment's TESSARY_SERVICE_* variables.
std::map<std::string, std::string> service_environment();

}  // namespace tessary::service
