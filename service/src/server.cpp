/*
 * Answers the application's JSON requests by signing calls to Flickr with the service's key, and
 * shows metrics on a second listener. A request goes from the HTTP server to Impl::answer, which
 * has dispatch pick an endpoint by path, then turns its Reply into the HTTP answer, a metrics
 * count and a log line. The endpoints check their input first, take a call from the shared budget
 * before contacting Flickr, and keep token families and consents in RelayState. Handlers run on
 * several worker threads at once and refusals on the loop thread, so the metrics and the log lock
 * for themselves. bind() has to come before run().
 */
#include "service/server.hpp"

#include <cctype>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include "oauth1/oauth1.hpp"
#include "service/flickr_http.hpp"
#include "service/http_server.hpp"
#include "service/metrics.hpp"
#include "service/request_token.hpp"
#include "util/guard.hpp"
#include "util/text.hpp"

namespace tessary::service {

namespace {

Reply error(int status, const std::string& code) {
  return {status, Json{{"error", code}}};
}

// Null stands alike for a body that is no object, a missing member and a member of another type,
// so callers need one test. The pointer aims into `body` and is good only while that Json lives
// unchanged.
const std::string* string_member(const Json& body, const char* name) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(name);
  if (it == body.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// Parameter names the relay sets itself and the application may not.
bool reserved_param(const std::string& name) {
  // Letting these through would put a second value beside the relay's own in the signed form.
  // rfind from position 0 is a prefix test, so "oauth_token" and "oauth_nonce" are both caught.
  return name == "method" || name == "format" || name == "nojsoncallback" || name == "api_key" ||
         name.rfind("oauth_", 0) == 0;
}

// Reads Retry-After as whole seconds. An empty value or one with a non-digit, such as an HTTP
// date, gives 30, and "0" is raised to 1.
int64_t retry_after_of(const FlickrAnswer& a) {
  int64_t s = 0;
  for (char c : a.retry_after) {
    // The size test runs before the next digit is added, so `s` cannot overflow: "86400" followed
    // by a 9 reaches 864009, and one digit more gives 30.
    if (c < '0' || c > '9' || s > 86400) return 30;
    s = s * 10 + (c - '0');
  }
  return a.retry_after.empty() ? 30 : std::max<int64_t>(1, s);
}

}  // namespace

// The application listens for Flickr's redirect on its own loopback listener; any other
// callback would let a stranger's page collect verifiers under this service's key. The address
// is read the strict way: lower-case "http://", a host spelled exactly as one of the loopback
// names, an explicit port, then a path or query of plain URL characters. Whatever a browser
// might read differently from this (user information, percent-encoded or backslashed hosts,
// other spellings of an address) is refused rather than interpreted.
bool loopback_callback(const std::string& url) {
  const std::string scheme = "http://";
  if (url.size() >= 512 || url.compare(0, scheme.size(), scheme) != 0) return false;
  const size_t end = url.find_first_of("/?", scheme.size());
  const std::string authority =
      url.substr(scheme.size(), end == std::string::npos ? std::string::npos : end - scheme.size());
  // The last colon is the one before the port, since an IPv6 host has colons of its own:
  // "[::1]:8080" splits into "[::1]" and "8080". Without a port, "[::1]" splits into "[:" and
  // "1]", and the host test refuses it.
  const size_t colon = authority.rfind(':');
  if (colon == std::string::npos) return false;
  const std::string host = authority.substr(0, colon), port = authority.substr(colon + 1);
  if (host != "127.0.0.1" && host != "[::1]" && host != "localhost") return false;
  // A leading zero is refused, and port 0 with it. The length limit and the digit test below must
  // both come before std::stoi, which would otherwise throw on text that is no number or is too
  // large.
  if (port.empty() || port.size() > 5 || port[0] == '0') return false;
  for (char c : port)
    if (c < '0' || c > '9') return false;
  if (std::stoi(port) > 65535) return false;
  if (end == std::string::npos) return true;
  // Path and query: unreserved and sub-delimiter characters, ':', '@', '/', '?' and complete
  // percent escapes; no fragment, no backslash, no space or control character.
  for (size_t i = end; i < url.size(); ++i) {
    const char c = url[i];
    // strchr also matches the terminating zero of its string, so without the '\0' test a NUL
    // inside the URL would count as an allowed character.
    if (std::isalnum(static_cast<unsigned char>(c)) ||
        (c != '\0' && std::strchr("-._~!$&'()*+,;=:@/?", c)))
      continue;
    // The bound makes sure both hex digits exist: "%2F" is skipped as a whole, while a URL ending
    // in "%2" falls through to the refusal.
    if (c == '%' && i + 2 < url.size() && std::isxdigit(static_cast<unsigned char>(url[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(url[i + 2]))) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

// Names are matched whole and case-sensitively. api() asks here before it signs anything, so a
// Flickr method has to be added to this set before the application can use it.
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

Endpoints::Endpoints(const Config& cfg, RelayState& state, std::function<int64_t()> clock)
    : cfg_(cfg), state_(state), now_(std::move(clock)) {}

// An empty result means the call may go ahead; otherwise the Reply is the refusal, which the
// caller returns as it stands. A ledger that cannot be read or written refuses with 503, so a
// storage failure does not let calls through uncounted.
std::optional<Reply> Endpoints::spend_budget(const std::string& user) {
  auto budget = state_.budget().take(user, now_());
  if (!budget) {
    std::cerr << "tessary-service: " << budget.error() << "\n";
    return error(503, "storage_unavailable");
  }
  if (!budget->allowed)
    return Reply{429, Json{{"error", "budget_exhausted"}, {"retry_after", budget->retry_after_s}}};
  return std::nullopt;
}

// Begins a sign-in: gets a request token for the application's callback and returns it with the
// address where the member approves it. The callback is checked before the budget is touched, so a
// malformed request costs no call.
Reply Endpoints::auth_request(const Json& body) {
  const std::string* callback = string_member(body, "callback");
  if (!callback) return error(400, "missing_callback");
  if (!loopback_callback(*callback)) return error(400, "invalid_callback");
  // A sign-in's calls are signed with the key like any other: they come out of its budget.
  if (auto refused = spend_budget(kSignInUser)) return *refused;
  const RequestToken a = request_token(cfg_.flickr_oauth_url, cfg_.consumer_key,
                                       cfg_.consumer_secret, *callback, cfg_.flickr_timeout_s);
  // The client's request was well formed by now, so these failures are reported as 502, with a
  // code that tells an unreachable Flickr from a key turned down and from an unusable answer.
  if (a.outcome == RequestToken::Outcome::kUnreachable) return error(502, "flickr_unreachable");
  if (a.outcome == RequestToken::Outcome::kRefused) return error(502, "flickr_refused");
  if (a.outcome != RequestToken::Outcome::kGranted) return error(502, "flickr_bad_answer");
  const std::string& token = a.token;
  const std::string& secret = a.secret;
  // The request secret goes to the application, which sends it back in the body of /auth/access.
  // This endpoint therefore stores nothing between the two steps.
  return {200, Json{{"oauth_token", token},
                    {"request_secret", secret},
                    {"authorize_url", cfg_.flickr_oauth_url + "/authorize?oauth_token=" +
                                          oauth1::encode(token) + "&perms=read"}}};
}

// Finishes a sign-in: trades the verifier for the member's Flickr token, then opens a
// refresh-token family for that member. The family comes last, after the token, secret and NSID
// have all been found, so a sign-in that fails at Flickr leaves no family behind.
Reply Endpoints::auth_access(const Json& body) {
  const std::string* token = string_member(body, "oauth_token");
  const std::string* verifier = string_member(body, "oauth_verifier");
  const std::string* secret = string_member(body, "request_secret");
  if (!token || !verifier || !secret || token->empty() || verifier->empty())
    return error(400, "bad_request");
  if (auto refused = spend_budget(kSignInUser)) return *refused;
  const std::string url = cfg_.flickr_oauth_url + "/access_token";
  // This exchange is signed with the request token and its secret as well as the consumer's, which
  // ties the verifier to the token that auth_request handed out.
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
  // A 200 whose form lacks one of these is treated as a bad answer. The user name and full name
  // are not tested and may go back empty.
  if (flickr_token.empty() || flickr_secret.empty() || nsid.empty())
    return error(502, "flickr_bad_answer");
  auto pair = state_.tokens().start_family(nsid, now_());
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

// Trades a refresh token for a new pair. Overlong input is turned away before it reaches the
// store.
Reply Endpoints::auth_refresh(const Json& body) {
  const std::string* refresh = string_member(body, "refresh_token");
  if (!refresh || refresh->empty() || refresh->size() > 256) return error(400, "bad_request");
  auto renewal = state_.tokens().renew(*refresh, now_());
  // Two kinds of failure are kept apart: no result means the store failed (503, worth another
  // try), while a result without a pair means the token was refused (401, with the store's own
  // code).
  if (!renewal) {
    std::cerr << "tessary-service: " << renewal.error() << "\n";
    return error(503, "storage_unavailable");
  }
  if (!renewal->pair) return error(401, renewal->error);
  return {200, Json{{"access_token", renewal->pair->access_token},
                    {"refresh_token", renewal->pair->refresh_token}}};
}

// Gives either the claims of a valid access token or the 401 to send; callers test for the Reply
// first.
std::variant<AccessClaims, Reply> Endpoints::bearer(const std::string& authorization) {
  std::string token;
  // Seven is the length of "bearer ", compared in lower case so that "Bearer " and "BEARER " both
  // match. A missing header, another scheme or a bare "Bearer " leaves the token empty, and
  // check_access judges that like any other.
  if (authorization.size() > 7) {
    std::string scheme = text::lower(authorization.substr(0, 7));
    if (scheme == "bearer ") token = authorization.substr(7);
  }
  auto checked = state_.tokens().key().check_access(token, now_());
  if (auto* refused = std::get_if<AccessRefused>(&checked)) return error(401, refused->error);
  return std::get<AccessClaims>(checked);
}

// Relays one read call for the member named by the access token. The order matters: sign-in,
// required members, the method list, parameters and the size of the signed form are checked before
// the budget is spent, so a request refused by these checks costs no call. Only then is Flickr
// contacted.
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
      // One bad parameter refuses the whole request instead of being dropped, so the application
      // does not get an answer to a different question. Numbers and booleans have to arrive as
      // strings.
      if (!value.is_string() || reserved_param(name)) return error(400, "bad_params");
      params.emplace_back(name, value.get<std::string>());
    }
  }
  // Percent-encoding can make the form up to three times the body: the limit holds for what
  // goes to Flickr as well, and is checked before a call of the budget is spent on it.
  const std::string form =
      oauth1::form_encode(oauth1::sign("POST", cfg_.flickr_rest_url, std::move(params),
                                       {cfg_.consumer_key, cfg_.consumer_secret, *token, *secret}));
  if (form.size() > cfg_.max_body_bytes) return error(413, "too_large");
  if (auto refused = spend_budget(claims.user)) return *refused;
  // Counted once the budget has granted the call, whether or not Flickr then answers. The name has
  // passed relayed_method, so the label can take only the values listed there.
  if (metrics_) metrics_->relayed(*method);
  FlickrAnswer a = flickr_post_form(cfg_.flickr_rest_url, form, cfg_.flickr_timeout_s);
  if (a.status == 0) return error(502, "flickr_unreachable");
  // Tested before the body is parsed: a rate-limit answer need not be JSON, and the general test
  // below would turn it into a 502 and lose the waiting time.
  if (a.status == 429)
    return {429, Json{{"error", "flickr_rate_limited"}, {"retry_after", retry_after_of(a)}}};
  // With exceptions off, text that is not JSON becomes a discarded value. Its is_object() is
  // false, so it ends in the same 502 as an answer without "stat".
  Json answer = Json::parse(a.body, nullptr, false);
  if (a.status != 200 || !answer.is_object() || !answer.contains("stat"))
    return error(502, "flickr_bad_answer");
  // Flickr's code 98: the member's authorisation of this application is gone.
  if (answer["stat"] == "fail" && answer.contains("code") && answer["code"] == 98)
    return error(401, "flickr_reauth_required");
  // Flickr's text goes back unchanged, member order included.
  return {200, Json(), std::move(a.body)};
}

// Records that a member accepted a version of the terms. The member comes from the access token,
// not from the body, so a caller cannot record acceptance for someone else.
Reply Endpoints::consent(const std::string& authorization, const Json& body) {
  auto who = bearer(authorization);
  if (auto* r = std::get_if<Reply>(&who)) return *r;
  const std::string* version = string_member(body, "version");
  if (!version || version->empty() || version->size() > 64) return error(400, "missing_version");
  if (auto s = state_.consents().record(std::get<AccessClaims>(who).user, *version, now_()); !s) {
    std::cerr << "tessary-service: " << s.error() << "\n";
    return error(503, "storage_unavailable");
  }
  return {200, Json{{"ok", true}}};
}

// Runs a real query, so a 200 means the database answered just now and not merely that the process
// is up.
Reply Endpoints::health() {
  auto r = state_.db().query("SELECT 1");
  if (!r) return error(503, "storage_unavailable");
  return {
      200,
      Json{{"ok", true}, {"database", state_.db().kind()}, {"schema", state_.schema_version()}}};
}

namespace {

// The paths the service answers; anything else is counted as "other", so a client cannot
// grow the metrics with paths of its own making.
const std::string& route_of(const std::string& path) {
  // The match is exact: "/api" keeps its name, "/api/" becomes "other". Both statics live until
  // the program ends, so the returned reference stays valid.
  static const std::vector<std::string> kRoutes = {
      "/auth/request",    "/auth/access", "/auth/refresh", "/api",
      "/account/consent", "/healthz",     "/metrics"};
  static const std::string kOther = "other";
  for (const auto& r : kRoutes)
    if (r == path) return r;
  return kOther;
}

// Codes for refusals made before a handler runs. A status without a case here, 400 among them,
// reads as "bad_request".
const char* refusal_code(int status) {
  switch (status) {
    case 404:
      return "not_found";
    case 408:
      return "request_timeout";
    case 413:
      return "too_large";
    case 501:
      return "not_implemented";
    case 503:
      return "too_many_connections";
    default:
      return "bad_request";
  }
}

HttpResponse to_http(const Reply& r) {
  HttpResponse out;
  out.status = r.status;
  // Raw text wins when there is any, which is how Flickr's answer keeps its exact bytes. Otherwise
  // the Json is dumped, with invalid UTF-8 replaced; the default would throw, and answer() calls
  // this outside its guard.
  out.body = r.raw.empty() ? r.body.dump(-1, ' ', false, Json::error_handler_t::replace) : r.raw;
  return out;
}

HttpLimits limits_of(const Config& cfg) {
  HttpLimits l;
  l.max_body_bytes = cfg.max_body_bytes;
  l.max_header_bytes = cfg.max_header_bytes;
  l.request_timeout_s = cfg.client_timeout_s;
  l.keep_alive_s = cfg.keep_alive_s;
  l.max_connections = cfg.max_connections;
  l.max_connections_per_address = cfg.max_connections_per_client;
  l.workers = cfg.threads;
  return l;
}

using Clock = std::chrono::steady_clock;

}  // namespace

// Ties configuration, endpoints, metrics and HTTP server together. Members are built in the order
// of their declaration: `cfg` has to come before `endpoints` and `http`, whose initialisers read
// the member and not the moved-from argument.
struct Server::Impl {
  Impl(Config c, RelayState& s)
      : cfg(std::move(c)),
        state(s),
        endpoints(cfg, state, [] { return static_cast<int64_t>(std::time(nullptr)); }),
        http(limits_of(cfg), [this](const HttpRequest& req, int status) {
          // On the loop thread: the request never reached a handler.
          metrics.request(route_of(req.path), status, 0);
          // No start time is known here, so the refusal is logged with a duration of about zero,
          // just as it was counted above with 0 seconds.
          log(req, status, Clock::now(), "");
          return to_http(error(status, refusal_code(status)));
        }) {
    // `metrics` is declared after `endpoints`, so the pointer is handed over in the constructor's
    // body, when both exist.
    endpoints.count_relays(&metrics);
  }

  Config cfg;
  RelayState& state;
  Endpoints endpoints;
  Metrics metrics;
  HttpServer http;
  std::mutex log_mutex;
  int metrics_port = -1;

  // One line per request: time, peer, method, path, status, duration and the Flickr method.
  // Never a body, a header or a query: they carry tokens.
  void log(const HttpRequest& req, int status, Clock::time_point start,
           const std::string& flickr_method) {
    if (!cfg.log_requests) return;
    // Counted in microseconds and divided by 1000.0 to keep the fraction: 1234 us becomes 1.234
    // and prints as "1.2ms".
    const auto ms =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count() /
        1000.0;
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    // gmtime_r fills this call's own `tm`. The lock is not held yet, and gmtime's shared buffer
    // could be overwritten by another thread logging at the same time.
    gmtime_r(&t, &tm);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
    // A decimal point whatever the locale: the relay also runs inside the application.
    char took[32];
    const std::string took_text =
        std::string(took,
                    std::to_chars(took, took + sizeof took, ms, std::chars_format::fixed, 1).ptr) +
        "ms";
    // A request refused early may have no path; "-" keeps the columns in place. Long paths are cut
    // to 100 characters, and control characters then become '?', so a line break in a path cannot
    // split the log line.
    std::string path = req.path.empty()        ? "-"
                       : req.path.size() > 100 ? req.path.substr(0, 100) + "..."
                                               : req.path;
    for (auto& ch : path)
      if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
    // Put together first and written at once: standard error is unbuffered, so each piece
    // written on its own would be a system call of its own, made with the lock held.
    const std::string line = std::string(when) + " " + req.remote_addr + " " +
                             (req.method.empty() ? "-" : req.method) + " " + path + " " +
                             std::to_string(status) + " " + took_text +
                             (flickr_method.empty() ? "" : " " + flickr_method) + "\n";
    std::lock_guard lock(log_mutex);
    std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
  }

  // On a worker thread.
  Reply dispatch(const HttpRequest& req, std::string& flickr_method) {
    if (req.path == "/healthz")
      return req.method == "GET" ? endpoints.health() : error(404, "not_found");
    const bool post = req.method == "POST";
    auto body = [&]() { return Json::parse(req.body, nullptr, false); };
    // The common gate of the POST endpoints: a wrong method gets the same 404 as an unknown path,
    // and a body that is not a JSON object gets 400. `b` lives until `call` returns, which keeps
    // the pointers from string_member valid inside the endpoint.
    auto with_body = [&](auto&& call) -> Reply {
      if (!post) return error(404, "not_found");
      Json b = body();
      if (b.is_discarded() || !b.is_object()) return error(400, "bad_json");
      return call(b);
    };
    if (req.path == "/auth/request")
      return with_body([&](const Json& b) { return endpoints.auth_request(b); });
    if (req.path == "/auth/access")
      return with_body([&](const Json& b) { return endpoints.auth_access(b); });
    if (req.path == "/auth/refresh")
      return with_body([&](const Json& b) { return endpoints.auth_refresh(b); });
    if (req.path == "/api")
      return with_body([&](const Json& b) {
        return endpoints.api(req.header("authorization"), b, flickr_method);
      });
    if (req.path == "/account/consent")
      return with_body(
          [&](const Json& b) { return endpoints.consent(req.header("authorization"), b); });
    return error(404, "not_found");
  }

  // The whole course of one request, run by several workers at once. The Reply is serialised
  // before the clock is read, so the recorded latency includes that work.
  HttpResponse answer(const HttpRequest& req) {
    const auto start = Clock::now();
    // Declared outside the guarded call so that a method name set before an endpoint throws is
    // still there for the log line.
    std::string flickr_method;
    // An endpoint that throws answers 500; the log line names the request, never its body.
    const Result<Reply> answered =
        guarded("relay", req.method + " " + route_of(req.path),
                [&]() -> Result<Reply> { return dispatch(req, flickr_method); });
    const Reply r = answered ? *answered : error(500, "internal");
    HttpResponse out = to_http(r);
    metrics.request(route_of(req.path), r.status,
                    std::chrono::duration<double>(Clock::now() - start).count());
    log(req, r.status, start, flickr_method.size() > 64 ? "" : flickr_method);
    return out;
  }

  // The operator's page, on its own listener.
  HttpResponse metrics_page(const HttpRequest& req) {
    const auto start = Clock::now();
    HttpResponse out;
    // Requests on this listener are logged but not counted, so reading the page does not change
    // the request figures it shows.
    if (req.path != "/metrics" || req.method != "GET") {
      out = to_http(error(404, "not_found"));
    } else {
      std::vector<std::tuple<std::string, std::string, double>> gauges;
      // If the budget cannot be read, its gauge is left out and the rest of the page is still
      // served.
      if (auto left = state.budget().left(std::time(nullptr)))
        gauges.emplace_back("tessary_service_budget_left",
                            "Flickr calls left in this budget window, as this instance sees it.",
                            static_cast<double>(*left));
      gauges.emplace_back("tessary_service_connections", "Client connections open now.",
                          static_cast<double>(http.connections()));
      out.content_type = "text/plain; version=0.0.4";
      out.body = metrics.render(gauges);
    }
    log(req, out.status, start, "");
    return out;
  }
};

// `state` is kept by reference and has to outlive the server.
Server::Server(Config cfg, RelayState& state)
    : impl_(std::make_unique<Impl>(std::move(cfg), state)) {}

Server::~Server() {
  stop();
}

// Opens the client listener, then the metrics one, and returns the client port, or -1 if either
// fails. The handlers hold a reference to Impl, which stays at one heap address for the server's
// lifetime.
int Server::bind() {
  auto& i = *impl_;
  const int port =
      i.http.listen(i.cfg.host(), i.cfg.port(), [&i](const HttpRequest& r) { return i.answer(r); });
  if (port < 0) return -1;
  i.metrics_port = i.http.listen(host_of(i.cfg.metrics_listen), port_of(i.cfg.metrics_listen),
                                 [&i](const HttpRequest& r) { return i.metrics_page(r); });
  return i.metrics_port < 0 ? -1 : port;
}

int Server::metrics_port() const {
  return impl_->metrics_port;
}

// Takes a request without a socket, along the same path as the client listener, with its metrics
// and log line.
HttpResponse Server::answer(const HttpRequest& request) {
  return impl_->answer(request);
}

void Server::run() {
  impl_->http.run();
}

void Server::stop() {
  impl_->http.stop();
}

}  // namespace tessary::service
