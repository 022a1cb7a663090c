/*
 * Builds the settings by sending each name and value, from a file line or an environment variable,
 * through one table of setters that parse, check and store. load_config() starts from the defaults
 * in Config, applies the file and then the environment, so the last value written wins. Required
 * keys and listening addresses are checked once both sources are in. The first failure ends the
 * load.
 */
#include "service/config.hpp"

#include <charconv>
#include <fstream>
#include <functional>
#include <sstream>

#include "util/text.hpp"

// Declared at global scope because inside the namespace the name would mean a different variable
// from the C library's.
extern char** environ;

namespace tessary::service {

namespace {

// Parses the whole of `text` as a decimal number from lo to hi, both included. from_chars skips no
// spaces and takes no plus sign, and the end pointer check refuses trailing text, so "30s" fails.
// `out` is written only on success.
template <typename T>
bool number(const std::string& text, T& out, T lo, T hi) {
  T v{};
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v < lo || v > hi) return false;
  out = v;
  return true;
}

using Setter = std::function<bool(Config&, const std::string&)>;

// The table is built once, on the first call. Its setters hold the member pointer, picker and
// limits by value because they outlive the helpers that make them.
const std::map<std::string, Setter>& setters() {
  auto text = [](std::string Config::*field) {
    return Setter([field](Config& c, const std::string& v) {
      c.*field = v;
      return true;
    });
  };
  // `pick` returns a reference so that number() can write into the nested StateConfig, which a
  // pointer to a member of Config cannot reach.
  auto i64 = [](auto pick, int64_t lo, int64_t hi) {
    return Setter([pick, lo, hi](Config& c, const std::string& v) {
      return number<int64_t>(v, pick(c), lo, hi);
    });
  };
  static const std::map<std::string, Setter> kSetters = {
      {"consumer_key", text(&Config::consumer_key)},
      {"consumer_secret", text(&Config::consumer_secret)},
      {"token_key", text(&Config::token_key)},
      {"listen", text(&Config::listen)},
      {"metrics_listen", text(&Config::metrics_listen)},
      {"database", text(&Config::database)},
      {"flickr_oauth_url", text(&Config::flickr_oauth_url)},
      {"flickr_rest_url", text(&Config::flickr_rest_url)},
      {"access_ttl", i64([](Config& c) -> int64_t& { return c.state.access_ttl_s; }, 1, 86400)},
      {"refresh_ttl",
       i64([](Config& c) -> int64_t& { return c.state.refresh_ttl_s; }, 60, 3650LL * 86400)},
      {"refresh_grace", i64([](Config& c) -> int64_t& { return c.state.refresh_grace_s; }, 0, 300)},
      {"budget", i64([](Config& c) -> int64_t& { return c.state.budget; }, 1, 1000000000)},
      {"budget_window",
       i64([](Config& c) -> int64_t& { return c.state.budget_window_s; }, 1, 86400)},
      {"budget_lease", i64([](Config& c) -> int64_t& { return c.state.budget_lease; }, 1, 10000)},
      {"threads",
       Setter([](Config& c, const std::string& v) { return number(v, c.threads, 1, 1024); })},
      {"db_pool",
       Setter([](Config& c, const std::string& v) { return number(v, c.db_pool, 1, 256); })},
      {"max_header_bytes", Setter([](Config& c, const std::string& v) {
         // The type is named because the limits are an int and an unsigned, from which T could not
         // be deduced.
         return number<size_t>(v, c.max_header_bytes, 1024, 1u << 20);
       })},
      {"keep_alive",
       Setter([](Config& c, const std::string& v) { return number(v, c.keep_alive_s, 1, 600); })},
      {"max_connections", Setter([](Config& c, const std::string& v) {
         return number<size_t>(v, c.max_connections, 1, 1000000);
       })},
      {"max_connections_per_client", Setter([](Config& c, const std::string& v) {
         return number<size_t>(v, c.max_connections_per_client, 1, 1000000);
       })},
      {"max_body_bytes", Setter([](Config& c, const std::string& v) {
         return number<size_t>(v, c.max_body_bytes, 256, 16u << 20);
       })},
      {"client_timeout", Setter([](Config& c, const std::string& v) {
         return number(v, c.client_timeout_s, 1, 600);
       })},
      {"flickr_timeout", Setter([](Config& c, const std::string& v) {
         return number(v, c.flickr_timeout_s, 1, 600);
       })},
      {"log_requests", Setter([](Config& c, const std::string& v) {
         if (v != "true" && v != "false") return false;
         c.log_requests = v == "true";
         return true;
       })},
  };
  return kSetters;
}

Status apply(Config& c, const std::string& name, const std::string& value,
             const std::string& where) {
  auto it = setters().find(name);
  if (it == setters().end()) return err(where + ": unknown setting " + name);
  // The value is not repeated: it may be a secret.
  if (!it->second(c, value)) return err(where + ": bad value for " + name);
  return {};
}

}  // namespace

// The last colon splits, so "[::1]:8080" keeps its bracketed host whole; without a colon the whole
// text is the host.
std::string host_of(const std::string& address) {
  auto colon = address.rfind(':');
  return colon == std::string::npos ? address : address.substr(0, colon);
}

int port_of(const std::string& address) {
  auto colon = address.rfind(':');
  int port = -1;
  if (colon == std::string::npos || !number(address.substr(colon + 1), port, 0, 65535)) return -1;
  return port;
}

std::string Config::host() const {
  return host_of(listen);
}

int Config::port() const {
  return port_of(listen);
}

Result<Config> load_config(const std::string& file, const std::map<std::string, std::string>& env) {
  Config c;
  if (!file.empty()) {
    std::ifstream in(file);
    if (!in) return err("cannot read " + file);
    std::string line;
    int number_of_line = 0;
    while (std::getline(in, line)) {
      ++number_of_line;
      std::string t = text::trim(line);
      if (t.empty() || t[0] == '#') continue;
      // The first '=' splits, so a value may hold more of them; a '#' further along the line
      // belongs to the value.
      auto eq = t.find('=');
      const std::string where = file + ":" + std::to_string(number_of_line);
      if (eq == std::string::npos) return err(where + ": expected name = value");
      if (auto s = apply(c, text::trim(t.substr(0, eq)), text::trim(t.substr(eq + 1)), where); !s)
        return s.failure();
    }
  }
  for (const auto& [var, value] : env) {
    const std::string prefix = "TESSARY_SERVICE_";
    if (var.rfind(prefix, 0) != 0) continue;
    std::string name = text::lower(var.substr(prefix.size()));
    // The table has no such setting, so apply() would refuse it and stop the load, as it does for
    // other unknown names with the prefix.
    if (name == "config") continue;
    if (auto s = apply(c, name, value, var); !s) return s.failure();
  }
  // Checked after the environment is applied, so the keys may be left out of the file and supplied
  // there.
  if (c.consumer_key.empty() || c.consumer_secret.empty())
    return err("consumer_key and consumer_secret (the Flickr API key) are required");
  if (c.token_key.size() < 32)
    return err("token_key is required: at least 32 characters of random text");
  if (c.port() < 0) return err("listen: expected HOST:PORT");
  if (port_of(c.metrics_listen) < 0) return err("metrics_listen: expected HOST:PORT");
  c.flickr_oauth_url = text::without_trailing_slash(std::move(c.flickr_oauth_url));
  return c;
}

std::map<std::string, std::string> service_environment() {
  std::map<std::string, std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos && kv.rfind("TESSARY_SERVICE_", 0) == 0)
      out[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return out;
}

}  // namespace tessary::service
