/*
 * Answers signed OAuth 1.0a and REST requests. FlickrRole::answer picks the token secret by path,
 * verifies the signature with it, lets check_envelope judge key, method, timestamp and nonce, and
 * only then acts. A sign-in runs from a request token, through a verifier stored on it, to an
 * access token that later REST calls carry. The Service methods keep those tokens under its mutex,
 * while FlickrRole guards its nonces with a mutex of its own.
 */
#include "flickr_oauth.hpp"

#include <ctime>

#include "det.hpp"

namespace tessary::sim {

namespace {

// Flickr refuses requests whose timestamp is this far from its own clock.
constexpr int64_t kClockSkew = 600;
// Bounds the memory used by nonces_: once it holds more entries than this, check_envelope empties
// the whole set before the next insert.
constexpr size_t kNonceMemory = 1000000;

// A REST failure still travels as HTTP 200; the client has to read "stat" and "code" in the body.
FlickrReply rest_fail(int code, const std::string& message) {
  Json j{{"stat", "fail"}, {"code", code}, {"message", message}};
  return {200, "application/json", j.dump(), "", "fail"};
}

}  // namespace

// ---- The sign-in state these endpoints share with the rest of the sim (service.hpp) --------

std::pair<std::string, std::string> Service::oauth_request_token(const std::string& callback) {
  std::lock_guard lk(mu_);
  // The modulo keeps the number at twelve digits: the largest sum is 700000000000 + 99999999998 =
  // 799999999998.
  std::string token =
      "72157" + std::to_string(700000000000ULL + counter_ % 99999999999ULL) + "-" + fresh("", 16);
  RequestToken rt;
  rt.secret = fresh("", 16);
  rt.callback = callback;
  request_tokens_[token] = rt;
  return {token, rt.secret};
}

std::optional<std::string> Service::request_token_secret(const std::string& token) const {
  std::lock_guard lk(mu_);
  auto it = request_tokens_.find(token);
  if (it == request_tokens_.end()) return std::nullopt;
  return it->second.secret;
}

std::optional<Json> Service::oauth_access_token(const std::string& token,
                                                const std::string& verifier) {
  std::lock_guard lk(mu_);
  auto it = request_tokens_.find(token);
  // An empty stored verifier is refused in its own right. Otherwise a caller sending no verifier
  // would match a token that has not been given one yet.
  if (it == request_tokens_.end() || it->second.verifier.empty() || it->second.verifier != verifier)
    return std::nullopt;
  // Copied out first, because the erase below invalidates the iterator. Erasing makes the request
  // token single-use: a second exchange finds nothing.
  const size_t member = it->second.member;
  request_tokens_.erase(it);
  const Member& mb = cat_.members()[member];
  std::string flickr_token =
      "72157" + std::to_string(720000000000ULL + counter_ % 99999999999ULL) + "-" + fresh("", 16);
  FlickrToken ft;
  ft.secret = fresh("", 16);
  ft.member = member;
  flickr_tokens_[flickr_token] = ft;
  return Json{{"fullname", mb.realname},
              {"oauth_token", flickr_token},
              {"oauth_token_secret", ft.secret},
              {"user_nsid", mb.nsid},
              {"username", mb.username}};
}

// A revoked token is still returned, with its flag set, so its signature can be verified before
// the call is turned down. A token with no entry in revoked_ counts as not revoked.
std::optional<Service::FlickrTokenInfo> Service::flickr_token(const std::string& token) const {
  std::lock_guard lk(mu_);
  auto it = flickr_tokens_.find(token);
  if (it == flickr_tokens_.end()) return std::nullopt;
  auto rev = revoked_.find(token);
  return FlickrTokenInfo{it->second.secret, it->second.member,
                         rev != revoked_.end() && rev->second};
}

// ---- The endpoints ---------------------------------------------------------------------------

FlickrRole::FlickrRole(Service& service, const Catalogue& cat, const MediaHost& media,
                       FlickrKey key, bool extras, const SetTouches* touches)
    : service_(service),
      cat_(cat),
      media_(media),
      key_(std::move(key)),
      extras_(extras),
      touches_(touches) {}

FlickrReply FlickrRole::problem(const std::string& what) {
  return {401, "text/plain", "oauth_problem=" + what, "", ""};
}

// Returns the name of the first problem found, or an empty string. Success records the nonce, so
// call this once per request; a second call with the same parameters yields "nonce_used".
std::string FlickrRole::check_envelope(const oauth1::Params& params) {
  if (key_.consumer_secret.empty() ||
      oauth1::find(params, "oauth_consumer_key") != key_.consumer_key)
    return "consumer_key_unknown";
  if (oauth1::find(params, "oauth_signature_method") != "HMAC-SHA1")
    return "signature_method_rejected";
  const std::string ts = oauth1::find(params, "oauth_timestamp");
  const std::string nonce = oauth1::find(params, "oauth_nonce");
  char* end = nullptr;
  const long long t = std::strtoll(ts.c_str(), &end, 10);
  // The empty test is needed because strtoll leaves end at the terminator for "" as well. A
  // difference of exactly 600 seconds still passes.
  if (ts.empty() || *end != '\0' || std::llabs(t - std::time(nullptr)) > kClockSkew)
    return "timestamp_refused";
  if (nonce.empty()) return "parameter_absent";
  std::lock_guard lock(nonce_mutex_);
  if (nonces_.size() > kNonceMemory) nonces_.clear();
  // The key joins timestamp and nonce, so the same nonce under another timestamp is accepted.
  // Requests refused by the checks above leave no entry.
  if (!nonces_.insert(ts + ":" + nonce).second) return "nonce_used";
  return "";
}

FlickrReply FlickrRole::answer(const std::string& http_method, const std::string& path,
                               const std::string& url, const oauth1::Params& params,
                               const std::string& base) {
  const bool rest = path == "/services/rest/" || path == "/services/rest";
  // The signature is checked first, so a forged request never learns whether its key,
  // timestamp or nonce would have passed.
  const std::string token = oauth1::find(params, "oauth_token");
  // Stays empty for request_token, where no token exists yet, and for unknown tokens. A REST
  // request signed with that empty secret can pass verification, which is why a missing access
  // entry is tested again below.
  std::string token_secret;
  std::optional<Service::FlickrTokenInfo> access;
  if (path == "/services/oauth/access_token") {
    token_secret = service_.request_token_secret(token).value_or("");
  } else if (rest) {
    access = service_.flickr_token(token);
    if (access) token_secret = access->secret;
  }
  const bool signed_ok =
      !key_.consumer_secret.empty() &&
      oauth1::verify(http_method, url, params, key_.consumer_secret, token_secret);
  if (rest) {
    FlickrReply r;
    if (!signed_ok)
      r = rest_fail(96, "Invalid signature");
    else if (!check_envelope(params).empty())
      r = rest_fail(100, "Invalid API Key (Key not found)");
    else if (!access || access->revoked)
      r = rest_fail(98, "Invalid auth token");
    else {
      Json p = Json::object();
      // Only the method's own arguments go on to flickr_call. If a parameter is repeated, the last
      // value wins.
      for (const auto& [k, v] : params)
        if (k.rfind("oauth_", 0) != 0 && k != "method" && k != "format" && k != "nojsoncallback")
          p[k] = v;
      FlickrContext ctx{cat_, media_, base, access->member, extras_, touches_};
      Json a = flickr_call(ctx, oauth1::find(params, "method"), p);
      // With the replace handler, invalid UTF-8 in a string becomes a replacement character; the
      // default handler would throw.
      r = {200, "application/json", a.dump(-1, ' ', false, Json::error_handler_t::replace), "",
           a.value("stat", "")};
    }
    r.flickr_method = oauth1::find(params, "method");
    return r;
  }
  if (!signed_ok) return problem("signature_invalid");
  if (auto p = check_envelope(params); !p.empty()) return problem(p);
  if (path == "/services/oauth/request_token") {
    const std::string callback = oauth1::find(params, "oauth_callback");
    if (callback.empty()) return problem("parameter_absent&oauth_parameters_absent=oauth_callback");
    auto [request_token, secret] = service_.oauth_request_token(callback);
    return {200, "text/plain",
            oauth1::form_encode({{"oauth_callback_confirmed", "true"},
                                 {"oauth_token", request_token},
                                 {"oauth_token_secret", secret}}),
            "", ""};
  }
  if (path == "/services/oauth/access_token") {
    auto got = service_.oauth_access_token(token, oauth1::find(params, "oauth_verifier"));
    if (!got) return problem("token_rejected");
    oauth1::Params out;
    // Each value is read as a string, so a numeric field added to oauth_access_token would throw
    // here.
    for (const auto& [k, v] : got->items()) out.emplace_back(k, v.get<std::string>());
    return {200, "text/plain", oauth1::form_encode(out), "", ""};
  }
  return {404, "text/plain", "Not Found", "", ""};
}

}  // namespace tessary::sim
