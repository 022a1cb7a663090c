// tessary-service: holds the Flickr API key, performs Flickr's sign-in for the application and
// relays its read calls.
//
//   tessary-service [--config FILE]
//
// Settings come from FILE (or $TESSARY_SERVICE_CONFIG) and TESSARY_SERVICE_* variables. When
// ready it prints its address on one line on standard output; the request log goes to standard
// error. SIGINT and SIGTERM stop it.

#include <curl/curl.h>
#include <sys/resource.h>

#include <cstdlib>
#include <iostream>

#include "service/config.hpp"
#include "service/db.hpp"
#include "service/relay_state.hpp"
#include "service/server.hpp"
#include "util/stop_signals.hpp"

using namespace tessary::service;

int main(int argc, char** argv) {
  std::string config_file;
  if (const char* env = std::getenv("TESSARY_SERVICE_CONFIG")) config_file = env;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--config" && i + 1 < argc) {
      config_file = argv[++i];
    } else if (arg == "--help" || arg == "-h") {
      std::cout << "usage: tessary-service [--config FILE]\n"
                   "Settings: see service/tessary-service.conf.example\n";
      return 0;
    } else {
      std::cerr << "tessary-service: unknown argument " << arg << "\n";
      return 2;
    }
  }
  auto cfg = load_config(config_file, service_environment());
  if (!cfg) {
    std::cerr << "tessary-service: " << cfg.error() << "\n";
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const sigset_t sigs = tessary::stop_signals::block();

  // Every connection is a descriptor: allow as many as the system lets this process have.
  if (rlimit fds{}; getrlimit(RLIMIT_NOFILE, &fds) == 0 && fds.rlim_cur < fds.rlim_max) {
    fds.rlim_cur = fds.rlim_max;
    setrlimit(RLIMIT_NOFILE, &fds);
  }
  auto db = open_database(cfg->database, cfg->db_pool);
  if (!db) {
    std::cerr << "tessary-service: " << db.error() << "\n";
    return 1;
  }
  RelayState state(std::move(*db), TokenKey(cfg->token_key), cfg->state);
  if (auto s = state.migrate(); !s) {
    std::cerr << "tessary-service: database migration failed: " << s.error() << "\n";
    return 1;
  }
  Server server(*cfg, state);
  const int port = server.bind();
  if (port < 0) {
    std::cerr << "tessary-service: cannot listen on " << cfg->listen << " or "
              << cfg->metrics_listen << "\n";
    return 1;
  }
  tessary::stop_signals::stop_on(sigs, [&server] { server.stop(); });
  std::cout << "http://" << cfg->host() << ":" << port << std::endl;
  std::cerr << "tessary-service: listening on " << cfg->host() << ":" << port << ", metrics on "
            << host_of(cfg->metrics_listen) << ":" << server.metrics_port() << ", database "
            << state.db().kind() << " (schema " << state.schema_version() << ")\n";
  server.run();
  curl_global_cleanup();
  return 0;
}
