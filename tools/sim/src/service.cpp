/*
 * Plays the service's side of a sign-in and the token checks that follow it. A request token is
 * created with the app's callback, gains a member and a verifier when the sign-in page is
 * approved, and is then traded once for a Flickr token pair plus a bearer and a refresh token.
 * Later requests present those tokens and get back either a member index or the ready-made failure
 * reply. The maps, the counter and the changeable settings share one non-recursive mutex: public
 * methods take it, while helpers ending in _locked, and the token generator, expect it to be held
 * already.
 */
#include "service.hpp"

#include <ctime>
#include <random>

#include "det.hpp"
#include "util/text.hpp"

namespace tessary::sim {

namespace {

Reply error(int status, const std::string& code) {
  return {status, Json{{"error", code}}};
}

// A member of the wrong type reads the same as a missing one, so callers answer 400 for both.
std::optional<std::string> string_member(const Json& body, const char* name) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(name);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string html_page(const std::string& title, const std::string& text) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + title +
         "</title></head><body><h1>" + title + "</h1><p>" + text + "</p></body></html>";
}

// UTC with whole seconds, such as 1970-01-01T00:00:00Z: 20 characters plus the terminator, which
// fits the buffer.
std::string now_text() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

// Two 32-bit random draws fill the low and high halves of the counter, so tokens differ from run
// to run. The catalogue is kept by reference and must outlive the service.
Service::Service(const Catalogue& cat, ServiceConfig cfg)
    : cat_(cat),
      cfg_(cfg),
      counter_(std::random_device{}() ^ (static_cast<uint64_t>(std::random_device{}()) << 32)) {}

// Needs mu_ held, since it advances the shared counter. The first 16 hex digits come from one mix
// of the counter and the rest from a second mix with another constant: 32 digits are 16 + 16.
std::string Service::fresh(const char* prefix, int digits) {
  ++counter_;
  return prefix + hex_digits(mix64(counter_, 0xA11CE), std::min(digits, 16)) +
         (digits > 16 ? hex_digits(mix64(counter_, 0xB0B), digits - 16) : "");
}

Reply Service::auth_request(const Json& body, const std::string& base) {
  auto callback = string_member(body, "callback");
  if (!callback || callback->empty()) return error(400, "missing_callback");
  std::lock_guard lk(mu_);
  // The sum stays between 700000000000 and 799999999998, so the number after the prefix is 12
  // digits long whatever the counter holds.
  std::string token =
      "72157" + std::to_string(700000000000ULL + counter_ % 99999999999ULL) + "-" + fresh("", 16);
  RequestToken rt;
  rt.secret = fresh("", 16);
  rt.callback = *callback;
  request_tokens_[token] = rt;
  return {200, Json{{"oauth_token", token},
                    {"request_secret", rt.secret},
                    {"authorize_url",
                     base + "/services/oauth/authorize?oauth_token=" + token + "&perms=read"}}};
}

Redirect Service::authorize(const std::string& oauth_token, std::optional<bool> decline,
                            const std::string& user) {
  std::lock_guard lk(mu_);
  auto it = request_tokens_.find(oauth_token);
  if (it == request_tokens_.end())
    return {400, "",
            html_page("Oops! Flickr can't find a valid callback URL.",
                      "This request token is not valid.")};
  // A member named in the request wins over the default chosen through set_auth_page.
  auto m = cat_.find_member(user.empty() ? sign_in_as_ : user);
  if (!m) return {400, "", html_page("Unknown member", "No member named " + user + ".")};
  RequestToken& rt = it->second;
  std::string loc = rt.callback + (rt.callback.find('?') == std::string::npos ? "?" : "&") +
                    "oauth_token=" + oauth_token;
  if (decline.value_or(decline_)) {
    // Declining withdraws an earlier approval too, because auth_access refuses a token whose
    // verifier is empty.
    rt.verifier.clear();
    return {302, loc, ""};
  }
  rt.member = *m;
  // Approving again replaces the verifier, so the one from an earlier redirect stops working.
  rt.verifier = fresh("", 16);
  return {302, loc + "&oauth_verifier=" + rt.verifier, ""};
}

Reply Service::auth_access(const Json& body) {
  auto token = string_member(body, "oauth_token");
  auto verifier = string_member(body, "oauth_verifier");
  auto secret = string_member(body, "request_secret");
  if (!token || !verifier || !secret) return error(400, "bad_request");
  std::lock_guard lk(mu_);
  auto it = request_tokens_.find(*token);
  if (it == request_tokens_.end()) return error(401, "invalid_request_token");
  if (it->second.secret != *secret) return error(401, "invalid_request_secret");
  // The empty check matters: a token nobody approved has an empty verifier, which an empty string
  // in the body would otherwise match.
  if (it->second.verifier.empty() || it->second.verifier != *verifier)
    return error(401, "invalid_verifier");
  // Copied out first, because erasing the entry invalidates the iterator. Erasing makes the token
  // single-use; the failed attempts above leave it in place for another try.
  size_t member = it->second.member;
  request_tokens_.erase(it);
  return {200, issue_session_locked(member)};
}

std::pair<std::string, std::string> Service::issue_bearer_locked(size_t member) {
  std::string bearer = fresh("sim_at_", 32), refresh = fresh("sim_rt_", 32);
  Bearer b;
  b.member = member;
  b.expires = Clock::now() + std::chrono::seconds(cfg_.bearer_ttl_s);
  b.window_start = Clock::now();
  bearers_[bearer] = b;
  refresh_tokens_[refresh] = member;
  return {bearer, refresh};
}

// Needs mu_ held and a valid index into the catalogue's members, which is not checked here.
Json Service::issue_session_locked(size_t member) {
  const Member& mb = cat_.members()[member];
  std::string token =
      "72157" + std::to_string(720000000000ULL + counter_ % 99999999999ULL) + "-" + fresh("", 16);
  FlickrToken ft;
  ft.secret = fresh("", 16);
  ft.member = member;
  flickr_tokens_[token] = ft;
  auto [bearer, refresh] = issue_bearer_locked(member);
  return Json{{"token", token},          {"token_secret", ft.secret}, {"user_nsid", mb.nsid},
              {"username", mb.username}, {"fullname", mb.realname},   {"access_token", bearer},
              {"refresh_token", refresh}};
}

Reply Service::auth_refresh(const Json& body) {
  auto refresh = string_member(body, "refresh_token");
  if (!refresh) return error(400, "bad_request");
  std::lock_guard lk(mu_);
  auto it = refresh_tokens_.find(*refresh);
  if (it == refresh_tokens_.end()) return error(401, "invalid_refresh_token");
  // The old refresh token stays valid: renewals that race each other all succeed.
  auto [bearer, fresh_refresh] = issue_bearer_locked(it->second);
  return {200, Json{{"access_token", bearer}, {"refresh_token", fresh_refresh}}};
}

std::variant<size_t, Reply> Service::check_bearer(const std::string& authorization,
                                                  bool rate_limited) {
  std::string token;
  // "Bearer " is 7 characters, matched in any case. Without it the token stays empty and the
  // lookup fails, as issued bearers start with sim_at_.
  if (authorization.size() > 7) {
    std::string scheme = text::lower(authorization.substr(0, 7));
    if (scheme == "bearer ") token = authorization.substr(7);
  }
  std::lock_guard lk(mu_);
  auto it = bearers_.find(token);
  if (it == bearers_.end()) return error(401, "invalid_token");
  const auto now = Clock::now();
  // An expiry equal to now already counts as expired, so expire_bearers takes effect at once.
  if (now >= it->second.expires) return error(401, "token_expired");
  if (rate_limited && cfg_.rate_limit > 0) {
    Bearer& b = it->second;
    const auto window = std::chrono::seconds(std::max<uint64_t>(1, cfg_.rate_window_s));
    // The window restarts lazily, on the first request after it has run out, not on a timer.
    if (now - b.window_start >= window) {
      b.window_start = now;
      b.used = 0;
    }
    // Refused requests return before the count goes up, so hammering does not prolong the wait.
    if (b.used >= cfg_.rate_limit) {
      Reply r = error(429, "rate_limited");
      if (cfg_.retry_after) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(b.window_start + window - now);
        // Rounds up to whole seconds: 1001 ms gives 2 and 200 ms gives 1. Less than a millisecond
        // truncates to 0, which the minimum lifts to 1.
        r.body["retry_after"] = std::max<int64_t>(1, (left.count() + 999) / 1000);
      }
      return r;
    }
    ++b.used;
  }
  return it->second.member;
}

std::variant<size_t, Reply> Service::check_flickr_token(const std::string& token,
                                                        const std::string& secret) {
  std::lock_guard lk(mu_);
  auto it = flickr_tokens_.find(token);
  if (it == flickr_tokens_.end() || it->second.secret != secret)
    return Reply{200, Json{{"stat", "fail"}, {"code", 98}, {"message", "Invalid auth token"}}};
  // The lookup adds a false entry for a token not seen before; only known tokens get this far.
  if (revoked_[token]) return error(401, "flickr_reauth_required");
  return it->second.member;
}

Reply Service::consent(size_t member, const Json& body) {
  auto version = string_member(body, "version");
  if (!version) return error(400, "missing_version");
  std::lock_guard lk(mu_);
  consents_.push_back(
      Json{{"user_nsid", cat_.members()[member].nsid}, {"version", *version}, {"at", now_text()}});
  return {200, Json{{"ok", true}}};
}

Json Service::mint_session(size_t member) {
  std::lock_guard lk(mu_);
  return issue_session_locked(member);
}

// Marks just the tokens that exist now, so a later sign-in yields a working one. Passing false
// restores them; bearers are untouched.
void Service::revoke(size_t member, bool revoked) {
  std::lock_guard lk(mu_);
  for (const auto& [token, ft] : flickr_tokens_)
    if (ft.member == member) revoked_[token] = revoked;
}

void Service::expire_bearers() {
  std::lock_guard lk(mu_);
  const auto now = Clock::now();
  // Taking the minimum keeps the earlier time of bearers that had already run out. Refresh tokens
  // still work, so clients can renew.
  for (auto& [token, b] : bearers_) b.expires = std::min(b.expires, now);
}

// Absent values keep their setting. Bearers already in use feel the change on their next request,
// since check_bearer reads the settings each time.
void Service::set_rate_limit(std::optional<uint64_t> limit, std::optional<uint64_t> window_s,
                             std::optional<bool> retry_after) {
  std::lock_guard lk(mu_);
  if (limit) cfg_.rate_limit = *limit;
  if (window_s) cfg_.rate_window_s = std::max<uint64_t>(1, *window_s);
  if (retry_after) cfg_.retry_after = *retry_after;
}

void Service::set_auth_page(std::optional<bool> decline, std::optional<std::string> user) {
  std::lock_guard lk(mu_);
  if (decline) decline_ = *decline;
  if (user) sign_in_as_ = *user;
}

Json Service::consents() const {
  std::lock_guard lk(mu_);
  return Json(consents_);
}

// Sign-ins and issued tokens survive a reset, as does the counter. Clearing the revocations makes
// revoked Flickr tokens valid again.
void Service::reset(const ServiceConfig& startup, bool decline) {
  std::lock_guard lk(mu_);
  cfg_.rate_limit = startup.rate_limit;
  cfg_.rate_window_s = startup.rate_window_s;
  cfg_.retry_after = startup.retry_after;
  decline_ = decline;
  sign_in_as_ = "me";
  revoked_.clear();
  consents_.clear();
}

}  // namespace tessary::sim
