#include "flickr/relay_client.hpp"
#include "platform/file_lock.hpp"
#include "util/log.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

namespace tessary::flickr {

namespace {

using std::chrono::seconds;

constexpr auto kServiceTimeout = seconds(30);
// A 429 is waited out this many times; the next one gives up.
constexpr int kMaxRateLimitWaits = 3;
// Renewals after a 401 without a wait for the budget in between. A renewed token can be refused
// at once: a renewal that raced another one is answered the token that one got, which a short
// lifetime may have ended already. A second renewal gets a token of its own; a token refused after
// that means the sign-in itself is gone.
constexpr int kMaxRenewalsInARow = 2;
constexpr int64_t kMaxRateLimitWaitS = 20;
// Refresh tokens remembered as renewed away from.
constexpr size_t kRetiredKept = 16;

bool is_success(long status) {
  return status >= 200 && status <= 299;
}

// The wait before repeating a 429: the service's "retry_after" when it is a non-negative whole
// number, else the answer's Retry-After header (seconds or a date), else 2 to the power of the
// wait's number (1 for the first); never more than 20 seconds.
seconds rate_limit_wait(const Json& body, const std::optional<std::string>& header, int wait) {
  const Json* given = jsonu::member(body, "retry_after");
  int64_t wait_s = int64_t{1} << wait;
  if (given != nullptr && given->is_number_unsigned()) {
    wait_s = static_cast<int64_t>(std::min<uint64_t>(given->get<uint64_t>(), kMaxRateLimitWaitS));
  } else if (given != nullptr && given->is_number_integer() && given->get<int64_t>() >= 0) {
    wait_s = given->get<int64_t>();
  } else if (auto asked =
                 header ? platform::retry_after_wait(*header, std::chrono::system_clock::now())
                        : std::nullopt) {
    wait_s = std::min<int64_t>(asked->count(), kMaxRateLimitWaitS);
  }
  return seconds(std::min(wait_s, kMaxRateLimitWaitS));
}

struct RefreshResp {
  std::string access_token;
  std::string refresh_token;
};

Result<RefreshResp> read_refresh_resp(const std::string& text) {
  auto parsed = jsonu::parse(text);
  if (!parsed) return parsed.failure();
  if (!parsed->is_object()) return err("expected a JSON object");
  jsonu::Fields f(*parsed);
  auto access = f.string("access_token");
  if (!access) return access.failure();
  auto refresh = f.string("refresh_token");
  if (!refresh) return refresh.failure();
  return RefreshResp{*access, *refresh};
}

}  // namespace

Result<Exchange> exchange(platform::HttpClient& http, const platform::HttpRequest& request) {
  Exchange ex;
  bool answered = false;
  bool too_large = false;
  platform::StreamSink sink;
  sink.on_status = [&](long status) {
    answered = true;
    ex.status = status;
    return true;
  };
  sink.on_header = [&](std::string_view name, std::string_view value) {
    if (platform::header_is(name, "retry-after")) ex.retry_after = std::string(value);
  };
  sink.on_data = [&](std::string_view piece) {
    if (ex.body.size() + piece.size() > kMaxAnswerBytes) {
      too_large = true;
      return false;
    }
    ex.body.append(piece);
    return true;
  };
  auto done = http.stream(request, sink);
  if (too_large) {
    ex.too_large = true;
    ex.body.clear();
    ex.body_error = "the answer is larger than " + std::to_string(kMaxAnswerBytes >> 20) + " MiB";
  } else if (!done) {
    if (!answered) return done.failure();
    ex.body_error = done.error();
  } else {
    ex.status = *done;
  }
  return ex;
}

std::string RelayClient::access_token() const {
  auto session = session_->copy();
  return session ? std::move(session->access_token) : std::string();
}

Result<Json> RelayClient::authed_request(const std::string& method, const std::string& path,
                                         const Json& body) {
  std::optional<std::string> payload;
  if (method != "GET") payload = jsonu::dump_compact(body);
  return request_loop(method, path, payload, Reading::kService);
}

namespace {

std::string relay_body(const keychain::Session& session, const std::string& method,
                       const Json& params) {
  OrderedJson relay = OrderedJson::object();
  relay["method"] = method;
  relay["params"] = params;
  relay["token"] = session.token;
  relay["token_secret"] = session.token_secret;
  return jsonu::dump_compact(relay);
}

}  // namespace

Result<Json> RelayClient::call(const keychain::Session& session, const std::string& method,
                               const Json& params) {
  return request_loop("POST", "/api", relay_body(session, method, params), Reading::kRelay);
}

Status RelayClient::call_reading(const keychain::Session& session, const std::string& method,
                                 const Json& params, const AnswerReader& read) {
  auto answer =
      request_loop("POST", "/api", relay_body(session, method, params), Reading::kRelay, &read);
  if (!answer) return answer.failure();
  return {};
}

// Runs on the caller's thread; the slot's lock is taken only inside access_token and refresh,
// never while a request or a wait is in progress.
Result<Json> RelayClient::request_loop(const std::string& method, const std::string& path,
                                       const std::optional<std::string>& payload, Reading reading,
                                       const AnswerReader* read) {
  int waits = 0;
  int renewals = 0;  // since the last wait
  while (true) {
    if (sharing_.check)
      if (Status still = sharing_.check(); !still) return still.failure();
    const std::string bearer = access_token();
    platform::HttpRequest req;
    req.method = method;
    req.url = base() + path;
    req.headers.emplace_back("Authorization", "Bearer " + bearer);
    req.timeout = kServiceTimeout;
    if (payload) {
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = *payload;
    }

    auto ex = exchange(*http_, req);
    // Whatever the transport said, no answer came: the person's network or the host is away.
    if (!ex) return err(ErrorCode::kNetwork, "network error: " + ex.error());

    Json body = nullptr;
    if (ex->body_error) {
      if (reading == Reading::kRelay || ex->too_large) {
        return err("bad response: " + *ex->body_error);
      }
    } else if (read != nullptr && ex->status != 401 && ex->status != 429) {
      // A relayed answer read by the caller's reader: the same checks as on a tree.
      auto head = (*read)(ex->body);
      if (!head) return err("bad response: " + head.error());
      if (head->error) return err(ErrorCode::kService, "relay error: " + *head->error);
      if (head->stat == "fail")
        return err(ErrorCode::kFlickr, "flickr error: " + head->message.value_or("unknown"));
      return Json(nullptr);
    } else if (auto parsed = jsonu::parse(ex->body)) {
      body = std::move(parsed).value();
    } else if (reading == Reading::kRelay) {
      return err("bad response: " + parsed.error());
    }

    if (ex->status == 401) {
      if (jsonu::member_str(body, "error") == "flickr_reauth_required") return reauth_required();
      if (renewals == kMaxRenewalsInARow) return reauth_required();
      ++renewals;
      // Why the renewal failed does not matter to the caller: either way they must sign in.
      if (!renew(bearer)) return reauth_required();
      continue;
    }
    if (ex->status == 429) {
      if (waits == kMaxRateLimitWaits)
        return err(ErrorCode::kRateLimited, "rate limited by Flickr; gave up after retries");
      ++waits;
      sleeper_.sleep_for(rate_limit_wait(body, ex->retry_after, waits));
      // The wait can outlast a token renewed just before it.
      renewals = 0;
      continue;
    }

    auto service_error = jsonu::member_str(body, "error");
    if (reading == Reading::kService) {
      if (is_success(ex->status)) return body;
      return err(ErrorCode::kService, "relay error: " + service_error.value_or("request_failed"));
    }
    // The relay answers Flickr's own failures with a success status, so its status code says
    // nothing more here: the body decides.
    if (service_error) return err(ErrorCode::kService, "relay error: " + *service_error);
    if (jsonu::member_str(body, "stat") == "fail")
      return err(ErrorCode::kFlickr,
                 "flickr error: " + jsonu::member_str(body, "message").value_or("unknown"));
    return body;
  }
}

Status RelayClient::refresh() {
  return renew(std::nullopt);
}

Status RelayClient::renew(const std::optional<std::string>& refused) {
  auto held = session_->copy();
  if (!held || held->refresh_token.empty()) return err("no refresh token");
  // Another thread renewed since the refused request went out: its token is in the slot.
  if (refused && held->access_token != *refused) return {};

  // Held across the keychain's read, the renewal and the keychain's write, and nothing else.
  std::optional<platform::FileLock> lock;
  if (!sharing_.renewal_lock.empty()) {
    auto taken = platform::FileLock::take(sharing_.renewal_lock);
    if (taken)
      lock.emplace(std::move(*taken));
    else
      logu::failed("session", "could not take the renewal lock", taken.error());
    held = session_->copy();
    if (!held || held->refresh_token.empty()) return err("no refresh token");
    if (refused && held->access_token != *refused) return {};
  }
  // Another process renewed while this one waited: its pair is the one to use.
  if (adopt_stored(*held)) return {};

  Json request_body = {{"refresh_token", held->refresh_token}};
  auto ex =
      exchange(*http_, service_post(base() + "/auth/refresh", jsonu::dump_compact(request_body)));
  if (!ex) return err("network error: " + ex.error());
  if (!is_success(ex->status)) {
    // Renewed by a process that kept its pair after this one read the keychain (one without the
    // lock, such as an older version): the pair it kept is the session now.
    bool reused = false;
    if (ex->status == 401 && !ex->body_error)
      if (auto body = jsonu::parse(ex->body))
        reused = jsonu::member_str(*body, "error") == "refresh_token_reused";
    if (reused && adopt_stored(*held)) return {};
    return err("refresh rejected");
  }
  if (ex->body_error) return err("bad refresh response: " + *ex->body_error);
  auto renewed = read_refresh_resp(ex->body);
  if (!renewed) return err("bad refresh response: " + renewed.error());

  retire(held->refresh_token);
  // A sign-out meanwhile wins: the renewed tokens are dropped. A failed save keeps the new tokens
  // for this run; they are only lost at the next start.
  session_->renew(renewed->access_token, renewed->refresh_token,
                  [this](const keychain::Session& s) {
                    logu::if_failed(keychain::save(credentials_, s), "keychain",
                                    "could not save the renewed session");
                  });
  return {};
}

bool RelayClient::adopt_stored(const keychain::Session& held) {
  auto stored = keychain::load(credentials_);
  if (!stored || stored->token != held.token || stored->refresh_token.empty() ||
      stored->refresh_token == held.refresh_token || retired(stored->refresh_token))
    return false;
  return session_->renew(stored->access_token, stored->refresh_token,
                         [](const keychain::Session&) {});
}

void RelayClient::retire(std::string refresh_token) {
  std::lock_guard lock(retired_mutex_);
  retired_.push_back(std::move(refresh_token));
  if (retired_.size() > kRetiredKept) retired_.pop_front();
}

bool RelayClient::retired(const std::string& refresh_token) const {
  std::lock_guard lock(retired_mutex_);
  return std::find(retired_.begin(), retired_.end(), refresh_token) != retired_.end();
}

platform::HttpRequest service_post(const std::string& url, std::string json_body) {
  platform::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = std::move(json_body);
  req.timeout = kServiceTimeout;
  return req;
}

}  // namespace tessary::flickr
