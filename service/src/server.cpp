#include "server.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include "flickr_http.hpp"
#include "oauth1.hpp"
#include "request_token.hpp"

namespace tessary::service {

namespace {

Reply error(int status, const std::string& code) {
  return {status, Json{{"error", code}}};
}

const std::string* string_member(const Json& body, const char* name) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(name);
  if (it == body.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// The application listens for Flickr's redirect on its own loopback listener; any other
// callback would let a stranger's page collect verifiers under this service's key.
bool loopback_callback(const std::string& url) {
  for (const char* prefix : {"http://127.0.0.1:", "http://localhost:", "http://[::1]:"})
    if (url.rfind(prefix, 0) == 0) return url.size() < 512;
  return false;
}

// Parameter names the relay sets itself and the application may not.
bool reserved_param(const std::string& name) {
  return name == "method" || name == "format" || name == "nojsoncallback" || name == "api_key" ||
         name.rfind("oauth_", 0) == 0;
}

int64_t retry_after_of(const FlickrAnswer& a) {
  int64_t s = 0;
  for (char c : a.retry_after) {
    if (c < '0' || c > '9' || s > 86400) return 30;
    s = s * 10 + (c - '0');
  }
  return a.retry_after.empty() ? 30 : std::max<int64_t>(1, s);
}

// The HTTP library listens with a backlog of 5, so a burst of new connections meets dropped
// SYNs and a one-second retransmit. Listening again on the same socket raises the backlog.
void widen_backlog(int port) {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return;
  while (dirent* e = readdir(d)) {
    const int fd = std::atoi(e->d_name);
    if (fd <= 2) continue;
    int accepting = 0;
    socklen_t len = sizeof accepting;
    sockaddr_storage addr{};
    socklen_t alen = sizeof addr;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) != 0 || !accepting ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen) != 0)
      continue;
    int p = addr.ss_family == AF_INET    ? ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port)
            : addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                                         : -1;
    if (p == port) listen(fd, SOMAXCONN);
  }
  closedir(d);
}

}  // namespace

bool relayed_method(const std::string& method) {
  static const std::set<std::string> kMethods = {
      "flickr.photosets.getList",       "flickr.photos.getNotInSet",
      "flickr.people.getPublicPhotos",  "flickr.favorites.getPublicList",
      "flickr.photosets.getPhotos",     "flickr.urls.lookupUser",
      "flickr.people.findByUsername",   "flickr.people.getInfo",
      "flickr.photos.licenses.getInfo", "flickr.photos.search",
      "flickr.photos.getInfo",          "flickr.photos.getSizes",
  };
  return kMethods.count(method) > 0;
}

Endpoints::Endpoints(const Config& cfg, Store& store, std::function<int64_t()> clock)
    : cfg_(cfg), store_(store), now_(std::move(clock)) {}

Reply Endpoints::auth_request(const Json& body) {
  const std::string* callback = string_member(body, "callback");
  if (!callback) return error(400, "missing_callback");
  if (!loopback_callback(*callback)) return error(400, "invalid_callback");
  const RequestToken a = request_token(cfg_.flickr_oauth_url, cfg_.consumer_key,
                                       cfg_.consumer_secret, *callback, cfg_.flickr_timeout_s);
  if (a.outcome == RequestToken::Outcome::kUnreachable) return error(502, "flickr_unreachable");
  if (a.outcome == RequestToken::Outcome::kRefused) return error(502, "flickr_refused");
  if (a.outcome != RequestToken::Outcome::kGranted) return error(502, "flickr_bad_answer");
  const std::string& token = a.token;
  const std::string& secret = a.secret;
  return {200, Json{{"oauth_token", token},
                    {"request_secret", secret},
                    {"authorize_url", cfg_.flickr_oauth_url + "/authorize?oauth_token=" +
                                          oauth1::encode(token) + "&perms=read"}}};
}

Reply Endpoints::auth_access(const Json& body) {
  const std::string* token = string_member(body, "oauth_token");
  const std::string* verifier = string_member(body, "oauth_verifier");
  const std::string* secret = string_member(body, "request_secret");
  if (!token || !verifier || !secret || token->empty() || verifier->empty())
    return error(400, "bad_request");
  const std::string url = cfg_.flickr_oauth_url + "/access_token";
  const oauth1::Params signed_params =
      oauth1::sign("GET", url, {{"oauth_verifier", *verifier}},
                   {cfg_.consumer_key, cfg_.consumer_secret, *token, *secret});
  FlickrAnswer a =
      flickr_get(url + "?" + oauth1::form_encode(signed_params), cfg_.flickr_timeout_s);
  if (a.status == 0) return error(502, "flickr_unreachable");
  // Flickr answers 401 for a used, expired or forged request token or verifier.
  if (a.status == 401) return error(401, "flickr_refused");
  if (a.status != 200) return error(502, "flickr_refused");
  const oauth1::Params got = oauth1::form_decode(a.body);
  const std::string flickr_token = oauth1::find(got, "oauth_token"),
                    flickr_secret = oauth1::find(got, "oauth_token_secret"),
                    nsid = oauth1::find(got, "user_nsid");
  if (flickr_token.empty() || flickr_secret.empty() || nsid.empty())
    return error(502, "flickr_bad_answer");
  auto pair = store_.start_family(nsid, now_());
  if (!pair) {
    std::cerr << "tessary-service: " << pair.error() << "\n";
    return error(503, "storage_unavailable");
  }
  // The member's Flickr token and secret go back to the application and nowhere else.
  return {200, Json{{"token", flickr_token},
                    {"token_secret", flickr_secret},
                    {"user_nsid", nsid},
                    {"username", oauth1::find(got, "username")},
                    {"fullname", oauth1::find(got, "fullname")},
                    {"access_token", pair->access_token},
                    {"refresh_token", pair->refresh_token}}};
}

Reply Endpoints::auth_refresh(const Json& body) {
  const std::string* refresh = string_member(body, "refresh_token");
  if (!refresh || refresh->empty() || refresh->size() > 256) return error(400, "bad_request");
  auto renewal = store_.renew(*refresh, now_());
  if (!renewal) {
    std::cerr << "tessary-service: " << renewal.error() << "\n";
    return error(503, "storage_unavailable");
  }
  if (!renewal->pair) return error(401, renewal->error);
  return {200, Json{{"access_token", renewal->pair->access_token},
                    {"refresh_token", renewal->pair->refresh_token}}};
}

std::variant<AccessClaims, Reply> Endpoints::bearer(const std::string& authorization) {
  std::string token;
  if (authorization.size() > 7) {
    std::string scheme = authorization.substr(0, 7);
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme == "bearer ") token = authorization.substr(7);
  }
  auto checked = store_.key().check_access(token, now_());
  if (auto* refused = std::get_if<AccessRefused>(&checked)) return error(401, refused->error);
  return std::get<AccessClaims>(checked);
}

Reply Endpoints::api(const std::string& authorization, const Json& body,
                     std::string& flickr_method) {
  auto who = bearer(authorization);
  if (auto* r = std::get_if<Reply>(&who)) return *r;
  const AccessClaims& claims = std::get<AccessClaims>(who);
  const std::string* method = string_member(body, "method");
  const std::string* token = string_member(body, "token");
  const std::string* secret = string_member(body, "token_secret");
  if (!method || !token || !secret || token->empty()) return error(400, "bad_request");
  flickr_method = *method;
  if (!relayed_method(*method)) return error(403, "method_not_allowed");
  oauth1::Params params{{"method", *method}, {"format", "json"}, {"nojsoncallback", "1"}};
  if (body.contains("params")) {
    const Json& given = body["params"];
    if (!given.is_object()) return error(400, "bad_request");
    for (const auto& [name, value] : given.items()) {
      if (!value.is_string() || reserved_param(name)) return error(400, "bad_params");
      params.emplace_back(name, value.get<std::string>());
    }
  }
  auto budget = store_.take_budget(claims.user, now_());
  if (!budget) {
    std::cerr << "tessary-service: " << budget.error() << "\n";
    return error(503, "storage_unavailable");
  }
  if (!budget->allowed)
    return {429, Json{{"error", "budget_exhausted"}, {"retry_after", budget->retry_after_s}}};
  const oauth1::Params signed_params =
      oauth1::sign("POST", cfg_.flickr_rest_url, std::move(params),
                   {cfg_.consumer_key, cfg_.consumer_secret, *token, *secret});
  FlickrAnswer a = flickr_post_form(cfg_.flickr_rest_url, oauth1::form_encode(signed_params),
                                    cfg_.flickr_timeout_s);
  if (a.status == 0) return error(502, "flickr_unreachable");
  if (a.status == 429)
    return {429, Json{{"error", "flickr_rate_limited"}, {"retry_after", retry_after_of(a)}}};
  Json answer = Json::parse(a.body, nullptr, false);
  if (a.status != 200 || !answer.is_object() || !answer.contains("stat"))
    return error(502, "flickr_bad_answer");
  // Flickr's code 98: the member's authorisation of this application is gone.
  if (answer["stat"] == "fail" && answer.contains("code") && answer["code"] == 98)
    return error(401, "flickr_reauth_required");
  // Flickr's text goes back unchanged, member order included.
  return {200, Json(), std::move(a.body)};
}

Reply Endpoints::consent(const std::string& authorization, const Json& body) {
  auto who = bearer(authorization);
  if (auto* r = std::get_if<Reply>(&who)) return *r;
  const std::string* version = string_member(body, "version");
  if (!version || version->empty() || version->size() > 64) return error(400, "missing_version");
  if (auto s = store_.record_consent(std::get<AccessClaims>(who).user, *version, now_()); !s) {
    std::cerr << "tessary-service: " << s.error() << "\n";
    return error(503, "storage_unavailable");
  }
  return {200, Json{{"ok", true}}};
}

Reply Endpoints::health() {
  auto r = store_.db().query("SELECT 1");
  if (!r) return error(503, "storage_unavailable");
  return {
      200,
      Json{{"ok", true}, {"database", store_.db().kind()}, {"schema", store_.schema_version()}}};
}

struct Server::Impl {
  Impl(Config c, Store& s)
      : cfg(std::move(c)),
        store(s),
        endpoints(cfg, store, [] { return static_cast<int64_t>(std::time(nullptr)); }) {}

  Config cfg;
  Store& store;
  Endpoints endpoints;
  httplib::Server svr;
  std::mutex log_mutex;
  // run() listens on a thread of its caller's choosing; a stop() that comes before it listens
  // must still end it (the HTTP library ignores a stop of a server that is not running yet).
  std::atomic<bool> run_entered{false}, run_returned{false}, stop_requested{false};

  static void send(httplib::Response& res, const Reply& r) {
    res.status = r.status;
    res.set_content(
        r.raw.empty() ? r.body.dump(-1, ' ', false, Json::error_handler_t::replace) : r.raw,
        "application/json");
  }

  // One line per request: time, peer, method, path, status, duration and the Flickr method.
  // Never a body, a header or a query: they carry tokens.
  void log(const httplib::Request& req, int status, std::chrono::steady_clock::time_point start,
           const std::string& flickr_method) {
    if (!cfg.log_requests) return;
    const auto ms = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count() /
                    1000.0;
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
    char took[32];
    std::snprintf(took, sizeof took, "%.1fms", ms);
    std::string path = req.path.size() > 100 ? req.path.substr(0, 100) + "..." : req.path;
    for (auto& c : path)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    std::lock_guard lock(log_mutex);
    std::cerr << when << " " << req.remote_addr << " " << req.method << " " << path << " " << status
              << " " << took << (flickr_method.empty() ? "" : " " + flickr_method) << "\n";
  }

  using Handler = std::function<Reply(const httplib::Request&, const Json&, std::string&)>;

  void post(const char* path, Handler handler) {
    svr.Post(path, [this, handler](const httplib::Request& req, httplib::Response& res) {
      const auto start = std::chrono::steady_clock::now();
      std::string flickr_method;
      Json body = Json::parse(req.body, nullptr, false);
      Reply r = body.is_discarded() || !body.is_object() ? error(400, "bad_json")
                                                         : handler(req, body, flickr_method);
      send(res, r);
      log(req, r.status, start, flickr_method.size() > 64 ? "" : flickr_method);
    });
  }

  void routes() {
    post("/auth/request", [this](const httplib::Request&, const Json& b, std::string&) {
      return endpoints.auth_request(b);
    });
    post("/auth/access", [this](const httplib::Request&, const Json& b, std::string&) {
      return endpoints.auth_access(b);
    });
    post("/auth/refresh", [this](const httplib::Request&, const Json& b, std::string&) {
      return endpoints.auth_refresh(b);
    });
    post("/api", [this](const httplib::Request& req, const Json& b, std::string& m) {
      return endpoints.api(req.get_header_value("Authorization"), b, m);
    });
    post("/account/consent", [this](const httplib::Request& req, const Json& b, std::string&) {
      return endpoints.consent(req.get_header_value("Authorization"), b);
    });
    svr.Get("/healthz", [this](const httplib::Request& req, httplib::Response& res) {
      const auto start = std::chrono::steady_clock::now();
      Reply r = endpoints.health();
      send(res, r);
      log(req, r.status, start, "");
    });
    // Whatever no route takes, and what the HTTP layer refuses itself (too large, malformed).
    svr.set_error_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (!res.body.empty()) return;  // an answer of the routes above
      const int status = res.status;
      const char* code = status == 413 ? "too_large" : status == 404 ? "not_found" : "bad_request";
      send(res, error(status, code));
      log(req, status, std::chrono::steady_clock::now(), "");
    });
    svr.set_exception_handler(
        [this](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
          std::string what = "unknown";
          try {
            std::rethrow_exception(ep);
          } catch (const std::exception& e) {
            what = e.what();
          } catch (...) {
          }
          std::cerr << "tessary-service: " << req.method << " " << req.path << " failed: " << what
                    << "\n";
          send(res, error(500, "internal"));
        });
  }
};

Server::Server(Config cfg, Store& store) : impl_(std::make_unique<Impl>(std::move(cfg), store)) {
  auto& svr = impl_->svr;
  const auto threads = static_cast<size_t>(impl_->cfg.threads);
  svr.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  svr.set_payload_max_length(impl_->cfg.max_body_bytes);
  svr.set_read_timeout(impl_->cfg.client_timeout_s, 0);
  svr.set_write_timeout(impl_->cfg.client_timeout_s, 0);
  svr.set_keep_alive_timeout(10);
  svr.set_keep_alive_max_count(10000);
  svr.set_tcp_nodelay(true);
  impl_->routes();
}

Server::~Server() {
  stop();
}

int Server::bind() {
  auto& i = *impl_;
  int port = i.cfg.port();
  if (port == 0)
    port = i.svr.bind_to_any_port(i.cfg.host());
  else if (!i.svr.bind_to_port(i.cfg.host(), port))
    port = -1;
  if (port > 0) widen_backlog(port);
  return port;
}

void Server::run() {
  auto& i = *impl_;
  i.run_entered = true;
  if (!i.stop_requested) i.svr.listen_after_bind();
  i.run_returned = true;
}

void Server::stop() {
  auto& i = *impl_;
  i.stop_requested = true;
  if (!i.run_entered) return;  // run() will see the request and not listen
  while (!i.run_returned) {
    if (i.svr.is_running()) i.svr.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace tessary::service
