#include "auth/login.hpp"

#include <sys/random.h>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "auth/connected_page.hpp"
#include "flickr/relay_client.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tessary::auth {

namespace {

// Equal texts, compared in a time that does not tell how much of them matched.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(static_cast<unsigned char>(a[i]) ^
                                       static_cast<unsigned char>(b[i]));
  return diff == 0;
}

// The pieces of the request target's query, or nothing when the request line has no target,
// the target's path is not `path` or the target has no query.
std::optional<std::vector<std::string_view>> query_pieces(std::string_view first_line,
                                                          std::string_view path) {
  // Split at runs of white space; the second piece is the target.
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < first_line.size()) {
    while (i < first_line.size() && std::isspace(static_cast<unsigned char>(first_line[i]))) ++i;
    size_t start = i;
    while (i < first_line.size() && !std::isspace(static_cast<unsigned char>(first_line[i]))) ++i;
    if (i > start) words.push_back(first_line.substr(start, i - start));
  }
  if (words.size() < 2) return std::nullopt;
  std::string_view target = words[1];
  auto q = target.find('?');
  if (q == std::string_view::npos || !same_secret(target.substr(0, q), path)) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  // A second "?" ends the query piece, as splitting at "?" would.
  if (auto q2 = query.find('?'); q2 != std::string_view::npos) query = query.substr(0, q2);
  return text::split(query, '&');
}

std::optional<std::string_view> first_value(const std::vector<std::string_view>& pieces,
                                            std::string_view key) {
  for (auto p : pieces)
    if (p.substr(0, key.size()) == key) return p.substr(key.size());
  return std::nullopt;
}

}  // namespace

Result<std::string> new_callback_path() {
  unsigned char random[16];
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
    return err("no random numbers for the sign-in: " + std::string(std::strerror(errno)));
  return "/callback/" + text::to_hex(random, sizeof random);
}

CallbackRequest read_callback(std::string_view head, const std::string& oauth_token,
                              const std::string& callback_path) {
  std::string text = text::utf8_lossy(head);
  std::string_view first_line = text;
  if (auto nl = first_line.find_first_of("\r\n"); nl != std::string_view::npos)
    first_line = first_line.substr(0, nl);
  auto pieces = query_pieces(first_line, callback_path);
  if (!pieces) return {};
  auto token = first_value(*pieces, "oauth_token=");
  if (!token || (*token != oauth_token && text::percent_decode(*token, true) != oauth_token))
    return {};
  auto v = first_value(*pieces, "oauth_verifier=");
  if (!v || v->empty()) return {CallbackRequest::Kind::kDeclined, {}};
  // Passed on verbatim, as Flickr sent it.
  return {CallbackRequest::Kind::kVerified, std::string(*v)};
}

std::string wait_timed_out(std::chrono::milliseconds limit) {
  using std::chrono::milliseconds;
  using std::chrono::minutes;
  using std::chrono::seconds;
  auto count = [](int64_t n, const char* unit) {
    return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
  };
  std::string span;
  if (limit.count() % milliseconds(minutes(1)).count() == 0)
    span = count(std::chrono::duration_cast<minutes>(limit).count(), "minute");
  else if (limit.count() % milliseconds(seconds(1)).count() == 0)
    span = count(std::chrono::duration_cast<seconds>(limit).count(), "second");
  else
    span = count(limit.count(), "millisecond");
  return "sign-in timed out: the browser did not come back from Flickr within " + span;
}

Result<std::string> wait_for_verifier(platform::LoopbackListener& listener,
                                      const std::string& oauth_token,
                                      const std::string& callback_path,
                                      std::chrono::milliseconds limit) {
  std::optional<CallbackRequest> callback;
  auto served = listener.serve(
      [&](std::string_view head) {
        auto request = read_callback(head, oauth_token, callback_path);
        switch (request.kind) {
          case CallbackRequest::Kind::kNotOurs:
            return platform::ListenerReply{};
          case CallbackRequest::Kind::kDeclined:
            // The user declined: the browser gets no page, the attempt ends.
            callback = std::move(request);
            return platform::ListenerReply{
                .status = 0, .content_type = {}, .body = {}, .stop = true};
          case CallbackRequest::Kind::kVerified:
            callback = std::move(request);
            break;
        }
        return platform::ListenerReply{.status = 200,
                                       .content_type = "text/html; charset=utf-8",
                                       .body = connected_page(),
                                       .stop = true};
      },
      limit);
  if (!served) return served.failure();
  if (!callback) return err(ErrorCode::kSignInTimedOut, wait_timed_out(limit));
  if (callback->kind == CallbackRequest::Kind::kDeclined)
    return err(ErrorCode::kSignInDeclined, kNoVerifier);
  return std::move(callback->verifier);
}

namespace {

// The error is the client's description when no answer arrived at all.
Result<flickr::Exchange> post_json(platform::HttpClient& http, const std::string& url,
                                   const OrderedJson& body) {
  return flickr::exchange(http, flickr::service_post(url, jsonu::dump_compact(body)));
}

// The string members of an answer's body, by name.
using Members = std::map<std::string, std::string, std::less<>>;

// A relay whose key has spent its calls for the hour answers 429 to the sign-in's steps too: the
// person is told to try again later, not that the service answered something unreadable.
Status spent_budget(const flickr::Exchange& answer, const char* step) {
  if (answer.status != 429) return {};
  return err(ErrorCode::kRateLimited,
             std::string(step) + " failed: rate limited (the key's calls for this hour are spent)");
}

// Reads the named string members of an answer's body; `required` ones must be present as
// strings, the others are empty when left out. The status is not consulted: an answer counts
// when its body has what is needed, and a body that could not be read to the end is as unusable
// as one that is not JSON.
Result<Members> read_members(const flickr::Exchange& answer,
                             const std::vector<std::pair<const char*, bool>>& m) {
  if (answer.body_error) return err(*answer.body_error);
  auto parsed = jsonu::parse(answer.body);
  if (!parsed) return err("the answer is not JSON");
  const Json& body = *parsed;
  if (!body.is_object()) return err("the answer is not a JSON object");
  jsonu::Fields f(body);
  Members out;
  for (const auto& [name, required] : m) {
    auto v = required ? f.string(name) : f.string_or(name, "");
    if (!v) return v.failure();
    out[name] = std::move(v).value();
  }
  return out;
}

// The service answers "flickr_refused" when Flickr turns down its own request for a request token:
// at that step only the service's API key and secret are signed, so they are what was refused.
bool key_refused(const flickr::Exchange& answer) {
  if (answer.body_error) return false;
  auto parsed = jsonu::parse(answer.body);
  return parsed && parsed->is_object() && parsed->value("error", Json()) == "flickr_refused";
}

}  // namespace

Result<keychain::Session> login(const LoginContext& ctx) {
  auto listener = platform::listen_on_loopback();
  if (!listener) return listener.failure();
  // The callback's path is this attempt's own: only the browser Flickr sends back knows it.
  auto callback_path = new_callback_path();
  if (!callback_path) return callback_path.failure();
  std::string callback = "http://127.0.0.1:" + std::to_string((*listener)->port()) + *callback_path;

  OrderedJson request_body = OrderedJson::object();
  request_body["callback"] = callback;
  auto request = post_json(ctx.http, ctx.base + "/auth/request", request_body);
  if (!request) return err(ErrorCode::kNetwork, "request token failed: " + request.error());
  if (auto spent = spent_budget(*request, "request token"); !spent) return spent.failure();
  if (key_refused(*request))
    return err(
        ErrorCode::kKeyRefused,
        "request token failed: Flickr refused the service's API key (flickr_refused); check the "
        "key and its secret");
  auto rr = read_members(
      *request, {{"oauth_token", true}, {"request_secret", true}, {"authorize_url", true}});
  if (!rr) return err(ErrorCode::kService, "request token parse failed: " + rr.error());
  const std::string oauth_token = (*rr)["oauth_token"];
  const std::string request_secret = (*rr)["request_secret"];
  const std::string authorize_url = (*rr)["authorize_url"];
  // Only a web address is handed to the browser: anything else could open a local file or
  // start another program.
  if (!text::is_web_address(authorize_url))
    return err(ErrorCode::kService,
               "request token parse failed: authorize_url is not a web address");

  if (auto opened = ctx.opener.open(authorize_url); !opened) {
    if (!ctx.on_unopened)
      return err(ErrorCode::kNoBrowser, "could not open browser: " + opened.error());
    logu::failed("login", "could not open browser", opened.error());
    ctx.on_unopened(authorize_url);
  } else if (ctx.on_opened) {
    ctx.on_opened(authorize_url);
  }

  std::shared_ptr<platform::LoopbackListener> shared = std::move(listener).value();
  auto waiting =
      ctx.runtime.blocking([shared, oauth_token, path = *callback_path, limit = ctx.wait_limit] {
        return wait_for_verifier(*shared, oauth_token, path, limit);
      });
  Result<std::string> verifier = err("the sign-in wait ended unexpectedly");
  try {
    verifier = waiting.get();
  } catch (const std::exception& e) {
    return err(e.what());
  }
  if (!verifier) return verifier.failure();

  OrderedJson access_body = OrderedJson::object();
  access_body["oauth_token"] = oauth_token;
  access_body["oauth_verifier"] = *verifier;
  access_body["request_secret"] = request_secret;
  auto access = post_json(ctx.http, ctx.base + "/auth/access", access_body);
  if (!access) return err(ErrorCode::kNetwork, "access token failed: " + access.error());
  if (auto spent = spent_budget(*access, "access token"); !spent) return spent.failure();
  auto ar = read_members(*access, {{"token", true},
                                   {"token_secret", true},
                                   {"user_nsid", true},
                                   {"username", true},
                                   {"fullname", false},
                                   {"access_token", false},
                                   {"refresh_token", false}});
  if (!ar) return err(ErrorCode::kService, "access token parse failed: " + ar.error());
  Members& v = *ar;
  keychain::Session session{.token = std::move(v["token"]),
                            .token_secret = std::move(v["token_secret"]),
                            .user_nsid = std::move(v["user_nsid"]),
                            .username = std::move(v["username"]),
                            .fullname = std::move(v["fullname"]),
                            .access_token = std::move(v["access_token"]),
                            .refresh_token = std::move(v["refresh_token"])};
  if (auto saved = keychain::save(ctx.credentials, session); !saved) return saved.failure();
  return session;
}

}  // namespace tessary::auth
