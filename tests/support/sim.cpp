/*
 * Starts the simulator as a child process and talks to its admin API over HTTP. A random token is
 * made first, passed on the command line and then sent as a header with the admin requests. The
 * first line the child prints is its base address, which later calls build on. The session and log
 * helpers turn admin answers into the types tests use.
 */
#include "support/sim.hpp"

#include <httplib.h>

#include <cstdio>
#include <random>

namespace tessary::testing {

namespace {

std::vector<std::string> command_line(std::vector<std::string> args,
                                      const std::string& admin_token) {
  // Both insertions go to the front, so the program, inserted last, comes first: {"--items", "60"}
  // becomes program, --admin-token, the token, --items, 60.
  args.insert(args.begin(), {"--admin-token", admin_token});
#ifdef TESSARY_SIM_BIN
  args.insert(args.begin(), TESSARY_SIM_BIN);
#else
  args.insert(args.begin(), "tessary-sim-not-built");
#endif
  return args;
}

// A fresh random token for a simulator's admin API.
std::string new_admin_token() {
  std::random_device random;
  std::string token;
  for (int i = 0; i < 4; ++i) {
    // Eight hex digits and the terminating null. Padding keeps the length fixed: 0x1f becomes
    // "0000001f", and four pieces make 32 characters.
    char piece[9];
    std::snprintf(piece, sizeof piece, "%08x", random());
    token += piece;
  }
  return token;
}

}  // namespace

Json sim_admin(const std::string& base, const std::string& admin_token, const std::string& method,
               const std::string& path, const Json& body) {
  httplib::Client c(base);
  // Large catalogues take a while to describe.
  c.set_read_timeout(300, 0);
  const httplib::Headers token{{"X-Sim-Admin", admin_token}};
  const std::string target = "/_sim/" + path;
  // Methods other than GET and DELETE are sent as POST, and only POST carries the body. The HTTP
  // status is not examined, so an error answer with a JSON body is returned like a success.
  httplib::Result r = method == "GET" ? c.Get(target.c_str(), token)
                      : method == "DELETE"
                          ? c.Delete(target.c_str(), token)
                          : c.Post(target.c_str(), token, body.dump(), "application/json");
  if (!r || r->body.empty()) return nullptr;
  auto parsed = jsonu::parse(r->body);
  return parsed ? std::move(parsed).value() : Json(nullptr);
}

Sim::Sim(std::vector<std::string> args)
    : admin_token_(new_admin_token()), process_(command_line(std::move(args), admin_token_)) {
  base_ = process_.first_line();
  auto colon = base_.rfind(':');
  if (colon != std::string::npos) port_ = std::atoi(base_.c_str() + colon + 1);
}

Json Sim::admin_get(const std::string& path_and_query) const {
  return sim_admin(base_, admin_token_, "GET", path_and_query);
}

Json Sim::admin_post(const std::string& path, const Json& body) const {
  return sim_admin(base_, admin_token_, "POST", path, body);
}

Json Sim::admin_delete(const std::string& path) const {
  return sim_admin(base_, admin_token_, "DELETE", path);
}

keychain::Session Sim::session(const std::string& user) const {
  Json a = admin_post("session", {{"user", user}});
  // A missing field becomes an empty string. The values below must follow the field order of
  // keychain::Session.
  auto s = [&](const char* k) { return jsonu::member_str(a, k).value_or(""); };
  return keychain::Session{s("token"),    s("token_secret"), s("user_nsid"),    s("username"),
                        s("fullname"), s("access_token"), s("refresh_token")};
}

std::vector<Json> Sim::log(const std::string& filter) const {
  // The filter is appended as a raw query, so the caller does the escaping. An answer without an
  // entries array gives an empty list.
  Json j = admin_get("log" + (filter.empty() ? "" : "?" + filter));
  std::vector<Json> out;
  if (const Json* e = jsonu::member(j, "entries"); e != nullptr && e->is_array())
    for (const auto& x : *e) out.push_back(x);
  return out;
}

}  // namespace tessary::testing
