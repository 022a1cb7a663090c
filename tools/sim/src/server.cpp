#include "server.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "catalogue.hpp"
#include "det.hpp"
#include "faults.hpp"
#include "flickr_api.hpp"
#include "flickr_oauth.hpp"
#include "images.hpp"
#include "media.hpp"
#include "service.hpp"

namespace tessary::sim {

namespace {

using httplib::Request;
using httplib::Response;
using Clock = std::chrono::steady_clock;

// Upper bound of one read and write of a streamed body and the size of the per-thread buffers.
// Each provider call clamps its length to it, so the two uses must stay equal.
constexpr size_t kChunk = 256 * 1024;

// Compares in time that does not depend on where the strings differ.
bool same_secret(const std::string& given, const std::string& expected) {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so unequal sizes must be refused
  // first or it would read past the shorter string.
  return given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

// Writes compact JSON. Invalid UTF-8 is replaced, because logged paths, headers and bodies echo
// bytes from clients and the default handler would throw on them.
std::string dump(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void send_json(Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(dump(body), "application/json");
}

// Sleeps in slices of at most 20 ms so that a stop is noticed soon: a wait of 5000 ms ends within
// about 20 ms of stopping being set. Zero or a negative time returns at once.
void sleep_ms(int64_t ms, const std::atomic<bool>& stopping) {
  const auto until = Clock::now() + std::chrono::milliseconds(ms);
  while (!stopping && Clock::now() < until)
    std::this_thread::sleep_for(
        std::min<Clock::duration>(std::chrono::milliseconds(20), until - Clock::now()));
}

// The server-side socket of a request, found by its two ports; -1 when it is gone.
int find_socket(int local_port, int remote_port) {
  // The request gives its ports but not its socket, so the process's own descriptors are searched.
  // This relies on Linux's /proc.
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  int found = -1;
  while (dirent* e = readdir(d)) {
    // atoi gives 0 for "." and "..", so the check that skips the standard descriptors skips these
    // entries too.
    int fd = std::atoi(e->d_name);
    if (fd <= 2) continue;
    sockaddr_in local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    // Fails for descriptors that are not sockets; the family test also drops sockets that are not
    // IPv4.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
        local.sin_family != AF_INET)
      continue;
    // The listening socket has the same local port but no peer, so it is dropped here.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    // Server connections share the local port, so the client's port is needed to tell them apart.
    // Socket addresses hold ports in network order, hence ntohs.
    if (ntohs(local.sin_port) == local_port && ntohs(peer.sin_port) == remote_port) {
      found = fd;
      break;
    }
  }
  closedir(d);
  return found;
}

// Resets the connection (RST) at once. The descriptor stays open for its owner to close.
void reset_connection(int local_port, int remote_port) {
  int fd = find_socket(local_port, remote_port);
  if (fd < 0) return;
  // On Linux, connecting a TCP socket to AF_UNSPEC dissolves its connection with an RST. Closing
  // the descriptor instead would free its number while httplib still uses it, and another
  // connection could be given the same one.
  sockaddr unspec{};
  unspec.sa_family = AF_UNSPEC;
  connect(fd, &unspec, sizeof unspec);
}

// Ends the connection (FIN) without an answer.
void drop_connection(int local_port, int remote_port) {
  int fd = find_socket(local_port, remote_port);
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

// Used for the log entry. A name that occurs twice keeps just one value here, since each
// assignment overwrites the one before.
Json query_object(const Request& req) {
  Json q = Json::object();
  for (const auto& [k, v] : req.params) q[k] = v;
  return q;
}

// Matches the end of the path, case-sensitively. The result also steers update_file():
// application/json is read whole and rewritten, other types are streamed.
std::string content_type_of(const std::string& path) {
  auto ends = [&](const char* s) {
    std::string x(s);
    return path.size() >= x.size() && path.compare(path.size() - x.size(), x.size(), x) == 0;
  };
  if (ends(".json")) return "application/json";
  if (ends(".sig") || ends(".txt")) return "text/plain";
  if (ends(".tar.gz") || ends(".tgz")) return "application/gzip";
  if (ends(".zip")) return "application/zip";
  return "application/octet-stream";
}

}  // namespace

// State behind SimServer, shared by the handlers on httplib's pool threads. Members are
// constructed in the order they are declared, so cat must stay above media and service, and all
// three above flickr, which receives them when it is built.
struct SimServer::Impl {
  explicit Impl(const Options& o)
      : opts(o),
        cat(CatalogueParams{o.seed, o.items, o.sets, o.video_every}),
        media(cat, MediaParams{o.video_kb, o.big_video_mb, o.original_kb}),
        startup_cfg{o.bearer_ttl_s, o.rate_limit, o.rate_window_s, o.retry_after},
        service(cat, startup_cfg),
        flickr(service, cat, media, FlickrKey{o.consumer_key, o.consumer_secret}, !o.no_extras,
               &touches),
        log(o.log_max),
        started(Clock::now()) {
    service.set_auth_page(o.decline, std::nullopt);
    // Latencies and startup faults are set by functions so that /_sim/reset can apply the same
    // values again.
    restore_latency();
    add_startup_faults();
  }

  Options opts;
  Catalogue cat;
  MediaHost media;
  // Kept apart from the running service so that a reset can hand it the start values after
  // /_sim/rate-limit has changed them.
  ServiceConfig startup_cfg;
  Service service;
  FlickrRole flickr;
  // Test state filled through the admin routes and consulted while a request is served: scripts
  // and holds in serve(), faults in media_file(), short_pages in relay().
  Scripts scripts;
  Holds holds;
  MediaFaults faults;
  ShortPages short_pages;
  // Passed by pointer both to flickr and to the context relay() builds, so both ways of calling
  // Flickr work from the same set changes.
  SetTouches touches;
  RequestLog log;
  Clock::time_point started;
  httplib::Server svr;
  // -1 until bind() succeeds. run() does not listen unless it is positive.
  int port = -1;
  // Set by stop() and not cleared again. It cuts sleeps short, ends media streams and keeps a
  // later run() from listening.
  std::atomic<bool> stopping{false};
  // True from the start to the end of run(), which is longer than svr.is_running(); the difference
  // lets stop() see a run that is not accepting yet.
  std::atomic<bool> in_run{false};
  // Makes a second stop(), such as the destructor's, wait until the first one has finished.
  std::mutex stop_mu;
  // Milliseconds. Atomic because an admin request may change them while other threads serve
  // requests.
  std::atomic<int> latency_service{0}, latency_media{0}, latency_auth_page{0}, latency_update{0};
  // Limit for each media response in units of 1024 bytes per second; 0 means no limit.
  std::atomic<uint64_t> media_kbps{0};

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }

  // The authorization page and the update host have no startup option, so their latency goes back
  // to 0.
  void restore_latency() {
    latency_service = opts.latency_service_ms;
    latency_media = opts.latency_media_ms;
    latency_auth_page = 0;
    latency_update = 0;
    media_kbps = opts.media_kbps;
  }

  // Uses the same JSON form as /_sim/media-fault. With media_5xx_first at 2 it adds a 503 fault
  // with count 2 and per_file set; at 0 it adds nothing.
  void add_startup_faults() {
    if (opts.media_5xx_first > 0)
      faults.add(Json{{"fault", "status"},
                      {"status", 503},
                      {"per_file", true},
                      {"count", opts.media_5xx_first}});
  }

  // Latency in milliseconds for a role. Roles without a setting, such as "flickr" and
  // "placeholder", get 0.
  int latency_of(const std::string& role) const {
    if (role == "service") return latency_service;
    if (role == "media") return latency_media;
    if (role == "auth_page") return latency_auth_page;
    if (role == "update") return latency_update;
    return 0;
  }

  // Every non-admin request goes through here: latency, scripted answers, the normal answer,
  // then one log entry.
  void serve(const std::string& role, const Request& req, Response& res,
             const std::function<void(Json& entry, const Json& body)>& answer) {
    // Built before any wait, so t_ms is when the request arrived, counted from the creation of the
    // server, and not when it was answered. A missing header is logged as null, which keeps it
    // distinct from an empty one.
    Json entry{
        {"t_ms",
         std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count()},
        {"role", role},
        {"method", req.method},
        {"path", req.path},
        {"query", query_object(req)},
        {"authorization", req.has_header("Authorization")
                              ? Json(req.get_header_value("Authorization"))
                              : Json(nullptr)},
        {"user_agent",
         req.has_header("User-Agent") ? Json(req.get_header_value("User-Agent")) : Json(nullptr)}};
    Json body;
    std::string flickr_method;
    Json params = Json::object();
    if (req.method == "POST") {
      // Parsing without exceptions gives a discarded value for text that is not JSON, such as a
      // form. The log then keeps the raw text.
      body = Json::parse(req.body, nullptr, false);
      entry["body"] = body.is_discarded() ? Json(req.body) : body;
      // A service call is logged as separate fields, which the log query and scripts.take() can
      // match on. The whole body is then removed from the entry, as it would repeat them.
      if (req.path == "/api" && body.is_object()) {
        if (body.contains("method") && body["method"].is_string()) flickr_method = body["method"];
        if (body.contains("params")) params = body["params"];
        entry["flickr_method"] = flickr_method;
        entry["params"] = params;
        entry["token"] = body.value("token", Json(nullptr));
        entry["token_secret"] = body.value("token_secret", Json(nullptr));
        entry.erase("body");
      }
    }
    if (int ms = latency_of(role); ms > 0) sleep_ms(ms, stopping);
    // Taken after the role's latency, so a script added during that wait still catches this
    // request. Except for a JSON object sent to /api, the method is empty and params is an empty
    // object.
    std::optional<Scripted> s = scripts.take(req.path, flickr_method, params);
    if (s && s->delay_ms > 0) sleep_ms(s->delay_ms, stopping);
    // Waits under the name that /_sim/release takes. The delay has already passed, so delay and
    // hold add up.
    if (s && !s->hold.empty()) holds.wait(s->hold, stopping);
    // Status 0 in the log marks a request whose connection was ended without an HTTP answer.
    if (s && s->drop) {
      drop_connection(req.local_port, req.remote_port);
      entry["scripted"] = true;
      entry["status"] = 0;
      log.add(std::move(entry));
      return;
    }
    // A script with pass set contributes only its delay and hold; the normal answer follows.
    if (s && !s->pass) {
      res.status = s->status;
      for (const auto& [k, v] : s->headers) res.set_header(k, v);
      res.set_content(s->body, s->content_type);
      entry["scripted"] = true;
    } else {
      // Text that was not JSON reaches the handler as null, so is_object() is enough to refuse it.
      answer(entry, body.is_discarded() ? Json() : body);
    }
    // Streamed answers get their status only when httplib writes them.
    entry["status"] = res.status != -1 ? res.status : (req.ranges.empty() ? 200 : 206);
    // httplib calls a content provider after the handler has returned, so a streamed answer is
    // logged before its body is sent and the entry does not tell how much arrived.
    log.add(std::move(entry));
  }

  // httplib tries the patterns of a method in the order they were registered. The catch-all GET
  // and POST routes must therefore stay last; placed earlier, they would take the admin, update
  // and placeholder paths.
  void routes() {
    svr.Post("/auth/request", [this](const Request& req, Response& res) {
      serve("service", req, res, [&](Json&, const Json& body) {
        // An empty or unparsable body arrives as null and gets 400 here, as does valid JSON that
        // is not an object, such as [1].
        Reply r = body.is_object() ? service.auth_request(body, base())
                                   : Reply{400, Json{{"error", "bad_json"}}};
        send_json(res, r.status, r.body);
      });
    });
    svr.Post("/auth/access", [this](const Request& req, Response& res) {
      serve("service", req, res, [&](Json&, const Json& body) {
        Reply r = service.auth_access(body);
        send_json(res, r.status, r.body);
      });
    });
    svr.Post("/auth/refresh", [this](const Request& req, Response& res) {
      serve("service", req, res, [&](Json&, const Json& body) {
        Reply r = service.auth_refresh(body);
        send_json(res, r.status, r.body);
      });
    });
    svr.Post("/api", [this](const Request& req, Response& res) {
      serve("service", req, res,
            [&](Json& entry, const Json& body) { relay(req, res, entry, body); });
    });
    svr.Post("/account/consent", [this](const Request& req, Response& res) {
      serve("service", req, res, [&](Json&, const Json& body) {
        // The result is either a Reply holding the error, sent as it is, or the index of the
        // member the bearer belongs to.
        auto who = service.check_bearer(req.get_header_value("Authorization"), false);
        if (auto* r = std::get_if<Reply>(&who)) return send_json(res, r->status, r->body);
        Reply r = service.consent(std::get<size_t>(who), body);
        send_json(res, r.status, r.body);
      });
    });
    svr.Get("/services/oauth/authorize", [this](const Request& req, Response& res) {
      serve("auth_page", req, res, [&](Json&, const Json&) {
        // Three states: without the parameter it stays empty, "0" and "false" give false, and
        // other values give true, so ?decline=1 declines.
        std::optional<bool> decline;
        if (req.has_param("decline")) {
          std::string d = req.get_param_value("decline");
          decline = !(d == "0" || d == "false");
        }
        Redirect r = service.authorize(req.get_param_value("oauth_token"), decline,
                                       req.get_param_value("user"));
        if (r.status == 302)
          res.set_redirect(r.location, 302);
        else {
          res.status = r.status;
          res.set_content(r.html, "text/html; charset=utf-8");
        }
      });
    });
    // Paths are matched whole, so the REST endpoint is registered with and without its final
    // slash. Otherwise a GET for one of the two would end up in the media route.
    for (const char* path : {"/services/oauth/request_token", "/services/oauth/access_token",
                             "/services/rest/", "/services/rest"}) {
      auto flickr_endpoint = [this](const Request& req, Response& res) {
        serve("flickr", req, res,
              [&](Json& entry, const Json&) { flickr_answer(req, res, entry); });
      };
      svr.Get(path, flickr_endpoint);
      svr.Post(path, flickr_endpoint);
    }
    svr.Get(R"(/app/(.*))", [this](const Request& req, Response& res) {
      serve("update", req, res, [&](Json&, const Json&) { update_file(req, res); });
    });
    // Placeholder pictures of the page: one stable picture per seed and size.
    svr.Get(R"(/seed/([^/]+)/(\d{1,5})/(\d{1,5}))", [this](const Request& req, Response& res) {
      serve("placeholder", req, res, [&](Json&, const Json&) { placeholder(req, res); });
    });
    admin_routes();
    svr.Get(R"(/.*)", [this](const Request& req, Response& res) {
      serve("media", req, res, [&](Json& entry, const Json&) { media_file(req, res, entry); });
    });
    // Sends unknown POST paths through serve(), so that they can be scripted and appear in the
    // log; httplib's own 404 would do neither.
    svr.Post(R"(/.*)", [this](const Request& req, Response& res) {
      serve("other", req, res, [&](Json&, const Json&) {
        send_json(res, 404, Json{{"error", "not_found"}});
      });
    });
    // Receives what a handler throws, for example the JSON type error when an admin body has text
    // where a number is read. The client gets a fixed 500 and the cause goes to stderr.
    svr.set_exception_handler([](const Request& req, Response& res, std::exception_ptr ep) {
      std::string what = "unknown";
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      std::cerr << "tessary-sim: " << req.method << " " << req.path << " failed: " << what << "\n";
      send_json(res, 500, Json{{"error", "internal"}});
    });
  }

  // Answers /api in a fixed order: bearer, shape of the body, Flickr token, then the call. The
  // first failure decides the answer, so a request with a bad bearer gets that error even if its
  // body is malformed too. Once the call is made the HTTP status is 200, and the outcome of the
  // Flickr method is in "stat".
  void relay(const Request& req, Response& res, Json& entry, const Json& body) {
    auto who = service.check_bearer(req.get_header_value("Authorization"), true);
    if (auto* r = std::get_if<Reply>(&who)) return send_json(res, r->status, r->body);
    if (!body.is_object() || !body.contains("method") || !body["method"].is_string() ||
        !body.contains("token") || !body["token"].is_string() || !body.contains("token_secret") ||
        !body["token_secret"].is_string() ||
        (body.contains("params") && !body["params"].is_object()))
      return send_json(res, 400, Json{{"error", "bad_request"}});
    // Both values were checked to be strings above, so converting them cannot throw.
    auto member = service.check_flickr_token(body["token"], body["token_secret"]);
    if (auto* r = std::get_if<Reply>(&member)) return send_json(res, r->status, r->body);
    FlickrContext ctx{cat, media, base(), std::get<size_t>(member), !opts.no_extras, &touches};
    Json answer = flickr_call(ctx, body["method"], body.value("params", Json::object()));
    // Works on the finished answer, so it must come after flickr_call() and before the answer is
    // sent.
    short_pages.apply(body["method"], body.value("params", Json::object()), answer);
    entry["stat"] = answer["stat"];
    send_json(res, 200, answer);
  }

  // The route lets through one to five digits, so std::stoi can neither fail nor overflow: 99999
  // is the largest value, and the range check then refuses it before a picture of that size is
  // made.
  static void placeholder(const Request& req, Response& res) {
    const int w = std::stoi(req.matches[2]);
    const int h = std::stoi(req.matches[3]);
    if (w < 1 || h < 1 || w > 4096 || h > 4096) {
      res.status = 400;
      res.set_content("width and height must be 1 to 4096", "text/plain");
      return;
    }
    Picture p = render_photo(hash_text(req.matches[1].str()), w, h, w, h, false);
    res.set_header("Cache-Control", "public, max-age=86400");
    res.set_content(encode_jpeg(p, 80), "image/jpeg");
  }

  // Flickr's own endpoints: the parameters exactly as they came on the wire, query and form.
  void flickr_answer(const Request& req, Response& res, Json& entry) {
    // Read from the raw target because an OAuth 1.0 signature covers each parameter, repeated ones
    // included.
    auto q = req.target.find('?');
    oauth1::Params params = oauth1::form_decode(
        q == std::string::npos ? "" : std::string_view(req.target).substr(q + 1));
    // Compared as a prefix, so a Content-Type with "; charset=UTF-8" after it counts too. OAuth
    // 1.0 signs body parameters only for this type, so other bodies are left out of the list.
    if (req.method == "POST" &&
        req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0) {
      auto form = oauth1::form_decode(req.body);
      params.insert(params.end(), form.begin(), form.end());
      // Removes the raw form text that serve() put in the entry.
      entry.erase("body");
    }
    // The third argument is the full URL without the query, the form that goes into an OAuth 1.0
    // signature.
    FlickrReply r = flickr.answer(req.method, req.path, base() + req.path, params, base());
    if (!r.flickr_method.empty()) entry["flickr_method"] = r.flickr_method;
    if (!r.stat.empty()) entry["stat"] = r.stat;
    entry["oauth_token"] = oauth1::find(params, "oauth_token");
    res.status = r.status;
    res.set_content(r.body, r.content_type);
  }

  // Sends a media file with the fault that applies to it, if there is one. A status fault replaces
  // the file; other faults act inside the stream, so the client has already been sent headers
  // announcing the full length.
  void media_file(const Request& req, Response& res, Json& entry) {
    // An unknown path is answered before faults.take(), so a 404 does not use up a fault.
    auto body = media.open(req.path);
    if (!body) {
      res.status = 404;
      res.set_content("Not Found", "text/plain");
      return;
    }
    if (req.has_header("Range")) entry["range"] = req.get_header_value("Range");
    // HEAD requests carry no body and leave the fault counts alone.
    std::optional<FaultHit> fault;
    if (req.method != "HEAD") fault = faults.take(req.path, media.photo_of(req.path).value_or(""));
    if (fault) entry["fault"] = fault->name();
    if (fault && fault->kind == FaultHit::Kind::kStatus) {
      res.status = fault->status;
      if (fault->body == "json")
        res.set_content(dump(Json{{"error", "injected fault"}}), "application/json");
      else if (fault->body == "html")
        res.set_content("<html><body><h1>" + std::to_string(fault->status) + "</h1></body></html>",
                        "text/html");
      return;
    }
    // Progress of one response. The provider is called again for each next piece, so this must
    // outlive a single call; the shared pointer keeps it alive as long as the provider exists.
    struct State {
      uint64_t sent = 0;
      bool fault_done = false;
      Clock::time_point start = Clock::now();
    };
    auto state = std::make_shared<State>();
    // Read once, so a change through /_sim/latency applies to later responses and the pace of a
    // running one is computed with a single rate.
    const uint64_t kbps = media_kbps;
    const int lport = req.local_port, rport = req.remote_port;
    // The provider runs after this function has returned, so it captures copies of what it needs;
    // references to req or body would dangle.
    const MediaBody b = *body;
    res.set_content_provider(
        static_cast<size_t>(b.size()), b.content_type,
        [this, b, fault, state, kbps, lport, rport](size_t offset, size_t length,
                                                    httplib::DataSink& sink) {
          // One buffer per pool thread, reused between responses. Nothing in it has to survive the
          // call.
          thread_local std::vector<char> buf(kChunk);
          size_t n = std::min(length, kChunk);
          if (fault && !state->fault_done) {
            // Counts bytes of this response, not the offset in the file. For a range that starts
            // at 1000 and after_bytes 500, the fault comes at file offset 1500.
            if (state->sent >= fault->after_bytes) {
              switch (fault->kind) {
                // Returning false makes httplib give up the response, so the client receives fewer
                // bytes than Content-Length announced.
                case FaultHit::Kind::kTruncate:
                  return false;
                case FaultHit::Kind::kReset:
                  reset_connection(lport, rport);
                  return false;
                // Status faults have already returned. What is left waits once for stall_ms, and
                // fault_done then lets the rest of the body through.
                default:
                  sleep_ms(fault->stall_ms, stopping);
                  state->fault_done = true;
              }
            } else {
              // Ends this piece exactly at the fault point. With after_bytes 300000 and no rate
              // limit, the calls send 262144 and then 37856 bytes, and the third meets the fault.
              // A fault point at or past the end of the body is not reached.
              n = static_cast<size_t>(std::min<uint64_t>(n, fault->after_bytes - state->sent));
            }
          }
          // Sends about a tenth of a second's worth at a time, but allows at least 1024 bytes: at
          // 200 a piece is 20480 bytes, at 5 it is 1024 rather than 512. This can only lower n, so
          // the fault point still holds.
          if (kbps > 0) n = std::min<size_t>(n, std::max<uint64_t>(1024, kbps * 1024 / 10));
          b.read(offset, buf.data(), n);
          if (!sink.write(buf.data(), n)) return false;
          state->sent += n;
          if (kbps > 0) {
            // The time by which the bytes sent so far are due: at 200, 20480 bytes are due 100 ms
            // after the start. Measuring from the start keeps small delays from adding up, and
            // time lost in a slow write is caught up.
            auto due =
                state->start + std::chrono::microseconds(state->sent * 1000000 / (kbps * 1024));
            auto wait =
                std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
            if (wait > 0) sleep_ms(wait, stopping);
          }
          // Ends the transfer on a stop, so that a long or throttled download does not hold up the
          // shutdown.
          return !stopping.load();
        });
  }

  // Serves a regular file below update_dir. JSON is read whole, since filling in the base changes
  // its length; other files are streamed.
  void update_file(const Request& req, Response& res) {
    const std::string rel = req.matches[1];
    // Any ".." is refused, even inside a name, so "a..b.zip" gets 404 as well.
    if (opts.update_dir.empty() || rel.empty() || rel.find("..") != std::string::npos) {
      send_json(res, 404, Json{{"error", "not_found"}});
      return;
    }
    const std::string path = opts.update_dir + "/" + rel;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      send_json(res, 404, Json{{"error", "not_found"}});
      return;
    }
    const std::string type = content_type_of(path);
    if (type == "application/json") {
      std::ifstream in(path, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      std::string text = ss.str();
      const std::string token = "{{sim_base}}";
      // Lets JSON files carry links to this server although its port may be known only after
      // bind(). The search resumes at the text just inserted, which does not contain the token, so
      // the loop ends.
      for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at))
        text.replace(at, token.size(), base());
      res.set_content(text, type);
      return;
    }
    // Shared by the provider's calls and closed when httplib lets go of the provider.
    auto in = std::make_shared<std::ifstream>(path, std::ios::binary);
    res.set_content_provider(static_cast<size_t>(st.st_size), type,
                             [in](size_t offset, size_t length, httplib::DataSink& sink) {
                               thread_local std::vector<char> buf(kChunk);
                               // A range request does not begin at 0, so the position is set from
                               // the offset on each call.
                               in->seekg(static_cast<std::streamoff>(offset));
                               in->read(buf.data(),
                                        static_cast<std::streamsize>(std::min(length, kChunk)));
                               // A file that became shorter after stat() can give 0 bytes.
                               // Returning false then ends the response instead of being called
                               // again without progress.
                               auto got = static_cast<size_t>(in->gcount());
                               return got > 0 && sink.write(buf.data(), got);
                             });
  }

  // ---- admin API --------------------------------------------------------------------------

  bool admin_allowed(const Request& req, Response& res) {
    // Only a loopback client that shows the token given at start; without one the API is off.
    if (req.remote_addr != "127.0.0.1" || opts.admin_token.empty() ||
        !same_secret(req.get_header_value("X-Sim-Admin"), opts.admin_token)) {
      send_json(res, 403, Json{{"error", "forbidden"}});
      return false;
    }
    return true;
  }

  // An empty body counts as {}, so routes without arguments need none and handlers can rely on
  // getting an object. On bad input the 400 is already sent, ok is false and the returned value
  // must not be used.
  Json admin_body(const Request& req, Response& res, bool& ok) {
    ok = true;
    if (req.body.empty()) return Json::object();
    Json j = Json::parse(req.body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      send_json(res, 400, Json{{"error", "bad_json"}});
      ok = false;
    }
    return j;
  }

  // Looks up "user", or "me" when it is absent. It sends the 404 itself, so a caller only has to
  // return on an empty result.
  std::optional<size_t> admin_member(const Json& body, Response& res) {
    std::string who = body.value("user", std::string("me"));
    auto m = cat.find_member(who);
    if (!m) send_json(res, 404, Json{{"error", "unknown user: " + who}});
    return m;
  }

  // Registers fn behind the token check and the body parsing. These routes skip serve(), so admin
  // calls are not delayed, scripted or logged, and can release a held request as long as a pool
  // thread is free. Methods other than GET, POST and DELETE register nothing.
  void admin(const char* method, const std::string& path,
             std::function<void(const Request&, Response&, const Json&)> fn) {
    auto handler = [this, fn](const Request& req, Response& res) {
      if (!admin_allowed(req, res)) return;
      bool ok = true;
      Json body = admin_body(req, res, ok);
      if (ok) fn(req, res, body);
    };
    std::string m = method;
    if (m == "GET") svr.Get(path, handler);
    if (m == "POST") svr.Post(path, handler);
    if (m == "DELETE") svr.Delete(path, handler);
  }

  // Describes the catalogue as generated. date_update is computed without touches, so it does not
  // show changes from /_sim/touch-set or /_sim/add-to-set. Private favorites are counted as 0,
  // with a flag beside them, and a member whose iconserver is "0" has a null icon_url.
  Json catalogue_json() const {
    Json members = Json::array();
    for (const auto& m : cat.members()) {
      Json sets = Json::array();
      for (size_t k : m.sets) {
        const PhotoSet& s = cat.sets()[k];
        sets.push_back(Json{{"id", s.id},
                            {"title", s.title},
                            {"photos", s.photos},
                            {"videos", s.videos},
                            {"primary", cat.photo_id(s.owner, s.primary)},
                            {"tag", s.tag},
                            {"date_update", std::to_string(set_date_update(s, nullptr))}});
      }
      members.push_back(
          Json{{"role", m.role},
               {"nsid", m.nsid},
               {"username", m.username},
               {"realname", m.realname},
               {"path_alias", m.path_alias},
               {"items", m.items},
               {"public_photos", m.items},
               {"not_in_set", m.not_in_set.size()},
               {"favorites", m.favorites_private ? 0 : m.favorites.size()},
               {"favorites_private", m.favorites_private},
               {"has_icon", m.iconserver != "0"},
               {"icon_url", m.iconserver != "0" ? Json(media.icon_url(m, base())) : Json(nullptr)},
               {"candownload", m.can_download},
               {"photos_url", "https://www.flickr.com/photos/" + m.url_name() + "/"},
               {"profile_url", "https://www.flickr.com/people/" + m.url_name() + "/"},
               {"sets", std::move(sets)}});
    }
    Json special = Json::object();
    for (const auto& [tag, ids] : cat.special_items()) special[tag] = ids;
    return Json{{"base", base()},
                {"seed", cat.seed()},
                {"members", std::move(members)},
                {"special_items", std::move(special)}};
  }

  void admin_routes() {
    admin("GET", "/_sim/health", [this](const Request&, Response& res, const Json&) {
      send_json(res, 200, Json{{"ok", true}});
    });
    admin("GET", "/_sim/catalogue", [this](const Request&, Response& res, const Json&) {
      send_json(res, 200, catalogue_json());
    });
    admin("GET", "/_sim/media", [this](const Request& req, Response& res, const Json&) {
      std::string path = req.get_param_value("path");
      // "path" is used as given. A "url" is first reduced to its path by removing base() and the
      // query, so base() followed by "/a/b.jpg?x=1" becomes "/a/b.jpg".
      if (path.empty()) {
        path = req.get_param_value("url");
        const std::string b = base();
        if (path.rfind(b, 0) == 0) path = path.substr(b.size());
        if (auto q = path.find('?'); q != std::string::npos) path = path.substr(0, q);
      }
      auto body = media.open(path);
      auto sha = body ? media.sha256(path) : std::nullopt;
      if (!body || !sha)
        return send_json(res, 404, Json{{"error", "no such media file"}, {"path", path}});
      send_json(res, 200,
                Json{{"path", path},
                     {"size", body->size()},
                     {"sha256", *sha},
                     {"content_type", body->content_type}});
    });
    admin("POST", "/_sim/session", [this](const Request&, Response& res, const Json& body) {
      if (auto m = admin_member(body, res)) send_json(res, 200, service.mint_session(*m));
    });
    admin("POST", "/_sim/auth", [this](const Request&, Response& res, const Json& body) {
      std::optional<bool> decline;
      std::optional<std::string> user;
      if (body.contains("decline")) decline = body["decline"].get<bool>();
      if (body.contains("user")) {
        // Checked before set_auth_page(), so an unknown user gets 404 and the decline value from
        // the same body is not applied either.
        if (!admin_member(body, res)) return;
        user = body["user"].get<std::string>();
      }
      service.set_auth_page(decline, user);
      send_json(res, 200, Json{{"ok", true}});
    });
    admin("POST", "/_sim/revoke", [this](const Request&, Response& res, const Json& body) {
      if (auto m = admin_member(body, res)) {
        // A body without "revoked" revokes; {"revoked": false} passes false.
        service.revoke(*m, body.value("revoked", true));
        send_json(res, 200, Json{{"ok", true}});
      }
    });
    admin("POST", "/_sim/expire-bearers", [this](const Request&, Response& res, const Json&) {
      service.expire_bearers();
      send_json(res, 200, Json{{"ok", true}});
    });
    admin("POST", "/_sim/rate-limit", [this](const Request&, Response& res, const Json& body) {
      // An absent field becomes nullopt, which stays distinct from 0. A value that is not a number
      // throws before set_rate_limit() is called.
      auto num = [&](const char* k) {
        return body.contains(k) ? std::optional<uint64_t>(body[k].get<uint64_t>()) : std::nullopt;
      };
      service.set_rate_limit(num("limit"), num("window_s"),
                             body.contains("retry_after")
                                 ? std::optional<bool>(body["retry_after"].get<bool>())
                                 : std::nullopt);
      send_json(res, 200, Json{{"ok", true}});
    });
    admin("POST", "/_sim/latency", [this](const Request&, Response& res, const Json& body) {
      // Only the fields present are changed, and they hold until the next change or a reset.
      if (body.contains("service")) latency_service = body["service"].get<int>();
      if (body.contains("media")) latency_media = body["media"].get<int>();
      if (body.contains("auth_page")) latency_auth_page = body["auth_page"].get<int>();
      if (body.contains("update")) latency_update = body["update"].get<int>();
      if (body.contains("media_kbps")) media_kbps = body["media_kbps"].get<uint64_t>();
      send_json(res, 200, Json{{"ok", true}});
    });
    admin("POST", "/_sim/script", [this](const Request&, Response& res, const Json& body) {
      if (auto err = scripts.add(body)) return send_json(res, 400, Json{{"error", *err}});
      send_json(res, 200, Json{{"ok", true}});
    });
    admin("GET", "/_sim/script", [this](const Request&, Response& res, const Json&) {
      send_json(res, 200, scripts.list());
    });
    admin("POST", "/_sim/release", [this](const Request&, Response& res, const Json& body) {
      if (!body.is_object() || !body.contains("name") || !body["name"].is_string())
        return send_json(res, 400, Json{{"error", "a release needs a \"name\""}});
      holds.release(body["name"].get<std::string>());
      send_json(res, 200, Json{{"ok", true}});
    });
    admin("DELETE", "/_sim/script", [this](const Request&, Response& res, const Json&) {
      scripts.clear();
      holds.clear();
      send_json(res, 200, Json{{"ok", true}});
    });
    admin("POST", "/_sim/media-fault", [this](const Request&, Response& res, const Json& body) {
      if (auto err = faults.add(body)) return send_json(res, 400, Json{{"error", *err}});
      send_json(res, 200, Json{{"ok", true}});
    });
    admin("GET", "/_sim/media-fault", [this](const Request&, Response& res, const Json&) {
      send_json(res, 200, faults.list());
    });
    admin("DELETE", "/_sim/media-fault", [this](const Request&, Response& res, const Json&) {
      faults.clear();
      send_json(res, 200, Json{{"ok", true}});
    });
    admin("POST", "/_sim/short-page", [this](const Request&, Response& res, const Json& body) {
      if (auto err = short_pages.add(body)) return send_json(res, 400, Json{{"error", *err}});
      send_json(res, 200, Json{{"ok", true}});
    });
    admin("POST", "/_sim/touch-set", [this](const Request&, Response& res, const Json& body) {
      const std::string id = body.is_object() ? body.value("id", "") : "";
      const PhotoSet* set = cat.set_by_id(id);
      if (set == nullptr) return send_json(res, 404, Json{{"error", "unknown_set"}});
      // Must come before the answer is built, so that date_update already reflects the touch.
      touches.touch(id);
      send_json(res, 200,
                Json{{"id", id}, {"date_update", std::to_string(set_date_update(*set, &touches))}});
    });
    admin("POST", "/_sim/add-to-set", [this](const Request&, Response& res, const Json& body) {
      const std::string id = body.is_object() ? body.value("id", "") : "";
      const PhotoSet* set = cat.set_by_id(id);
      if (set == nullptr) return send_json(res, 404, Json{{"error", "unknown_set"}});
      // Picks from the owner's photos that are in no set; none left gives 409. The addition is
      // kept in touches and the catalogue itself stays as generated. The index counts within the
      // owner's items, so photo_id() needs the owner as well.
      auto index = touches.add_item(*set, cat.members()[set->owner].not_in_set);
      if (!index) return send_json(res, 409, Json{{"error", "no_photo_in_no_set"}});
      send_json(res, 200,
                Json{{"id", id},
                     {"photo_id", cat.photo_id(set->owner, *index)},
                     {"date_update", std::to_string(set_date_update(*set, &touches))}});
    });
    admin("DELETE", "/_sim/short-page", [this](const Request&, Response& res, const Json&) {
      short_pages.clear();
      send_json(res, 200, Json{{"ok", true}});
    });
    admin("GET", "/_sim/log", [this](const Request& req, Response& res, const Json&) {
      // Stays 0 without "since", and strtoull also gives 0 for text that is not a number. Absent
      // filters are passed as empty strings.
      uint64_t since = 0;
      if (req.has_param("since"))
        since = std::strtoull(req.get_param_value("since").c_str(), nullptr, 10);
      send_json(res, 200,
                log.query(since, req.get_param_value("role"), req.get_param_value("path"),
                          req.get_param_value("flickr_method")));
    });
    admin("DELETE", "/_sim/log", [this](const Request&, Response& res, const Json&) {
      log.clear();
      send_json(res, 200, Json{{"ok", true}});
    });
    admin("GET", "/_sim/consents", [this](const Request&, Response& res, const Json&) {
      send_json(res, 200, service.consents());
    });
    admin("POST", "/_sim/reset", [this](const Request&, Response& res, const Json&) {
      scripts.clear();
      faults.clear();
      short_pages.clear();
      touches.clear();
      // Must follow faults.clear(), which would otherwise remove the startup fault again.
      add_startup_faults();
      log.clear();
      restore_latency();
      service.reset(startup_cfg, opts.decline);
      send_json(res, 200, Json{{"ok", true}});
    });
  }
};

// Sets up httplib and registers the routes; nothing listens until bind() and run().
SimServer::SimServer(const Options& opts) : impl_(std::make_unique<Impl>(opts)) {
  auto& svr = impl_->svr;
  const int threads = opts.threads;
  // A waiting request or an open keep-alive connection occupies a thread, so this number bounds
  // how many can be served at once, admin calls included. The count is captured by value because
  // the factory runs later; httplib owns the queue it returns.
  svr.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
  // httplib closes a connection after this many requests; the high number spares clients
  // reconnects during long runs.
  svr.set_keep_alive_max_count(100000);
  svr.set_keep_alive_timeout(10);
  // 64 MiB, or 67108864 bytes; httplib refuses larger request bodies.
  svr.set_payload_max_length(64u << 20);
  svr.set_tcp_nodelay(true);
  impl_->routes();
}

// Waits for run() to finish, so that impl_ is not destroyed under a listener that still uses it.
SimServer::~SimServer() {
  stop();
}

// Returns the port, or -1 on failure. Port 0 in the options lets the system choose a free one,
// which the caller can learn here before run() blocks.
int SimServer::bind() {
  auto& i = *impl_;
  i.port = i.opts.port == 0 ? i.svr.bind_to_any_port("127.0.0.1")
                            : (i.svr.bind_to_port("127.0.0.1", i.opts.port) ? i.opts.port : -1);
  return i.port;
}

void SimServer::run() {
  auto& i = *impl_;
  // Must be set before stopping is read. stop() sets stopping and then reads in_run, so at least
  // one side sees the other; in the opposite order stop() could return while run() went on to
  // listen.
  i.in_run = true;
  if (i.port > 0 && !i.stopping) i.svr.listen_after_bind();
  i.in_run = false;
}

// The listener ignores a stop that arrives before it has started accepting, so a stop
// that races a starting run() waits until the listener is up and then ends it.
void SimServer::stop() {
  auto& i = *impl_;
  std::lock_guard lock(i.stop_mu);
  i.stopping = true;
  // Without an active run() this ends at once. It must not be reached from a request handler:
  // run() returns only after the pool threads finish, so the handler would wait for itself.
  while (i.in_run) {
    if (i.svr.is_running()) {
      i.svr.stop();
      while (i.in_run) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::string SimServer::base() const {
  return impl_->base();
}

bool SimServer::running() const {
  return impl_->svr.is_running();
}

}  // namespace tessary::sim
