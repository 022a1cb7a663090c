// The service client's request loop against a scripted loopback service: renewals, rate-limit
// waits, how answers are judged, and what goes over the wire.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <variant>

#include "flickr/relay_client.hpp"
#include "platform/http_curl.hpp"
#include "support/fixtures.hpp"
#include "support/scripted_server.hpp"
#include "support/service_rig.hpp"

namespace tessary {
namespace {

using testing::FakeCredentialStore;
using testing::FakeSleeper;
using testing::ScriptedReply;
using testing::ScriptedServer;
using testing::SeenRequest;

// The tests below count on this session holding bearer token "A1", refresh token "R1" and Flickr
// token "tok"; change the fixture and those literals fail.
keychain::Session signed_in_session() {
  return testing::rig_session();
}

ScriptedReply ok_json(const Json& body) {
  return ScriptedReply::json(200, body);
}
ScriptedReply status_json(int status, const Json& body) {
  return ScriptedReply::json(status, body);
}
// The default body has no retry_after, so the client falls back to its own waits of 2, 4 and 8
// seconds. Cases that test a told wait pass a body of their own.
ScriptedReply rate_limited(const Json& body = {{"error", "rate_limited"}}) {
  return ScriptedReply::json(429, body);
}
// The reply is taken by value, so the one passed in stays as it was. The header is appended and
// does not replace one of the same name.
ScriptedReply with_header(ScriptedReply r, const std::string& name, const std::string& value) {
  r.headers.emplace_back(name, value);
  return r;
}
// A 429 whose wait is told only by its Retry-After header.
ScriptedReply busy_for(const std::string& retry_after) {
  return with_header(rate_limited(), "Retry-After", retry_after);
}
// The error text matters as much as the status: this 401 makes the client renew, while a 401
// naming flickr_reauth_required, or one whose body is not JSON, does not.
ScriptedReply expired() {
  return ScriptedReply::json(401, {{"error", "token_expired"}});
}
// renewed("2") answers with the pair A2 and R2, so a token seen later tells which renewal it came
// from. Both members are needed: an answer lacking one is refused as a renewal.
ScriptedReply renewed(const std::string& n) {
  return ScriptedReply::json(200, {{"access_token", "A" + n}, {"refresh_token", "R" + n}});
}

// The rig, with what the tests read back from its keychain and sleeper.
struct Rig : testing::ServiceRig {
  using ServiceRig::ServiceRig;

  // Reads the stored item under the keychain's mutex. An absent item and one that cannot be
  // decoded both come back as nullopt, so a failed has_value() check does not tell which of the
  // two happened.
  std::optional<keychain::Session> saved() {
    std::lock_guard lock(keychain.mutex);
    auto it = keychain.items.find({keychain::kService, keychain::kAccount});
    if (it == keychain.items.end()) return std::nullopt;
    auto s = keychain::from_stored(it->second);
    return s ? std::optional<keychain::Session>(*s) : std::nullopt;
  }

  // The cast to whole seconds drops any fraction, so a wait of 2500 ms would show here as 2. Cases
  // are written in whole seconds for that reason.
  std::vector<int> waits_s() {
    std::vector<int> out;
    for (auto w : sleeper.waits())
      out.push_back(static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(w).count()));
    return out;
  }
};

// An empty token makes the header "Bearer " with a trailing space, which may not survive the trip
// as a header value. Trimming both the sent and the wanted text makes the comparison independent
// of that.
std::string trim_right(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Chooses the client method under test, and with it the way answers are judged: authed_request
// goes by the HTTP status, call by the JSON body.
enum class Op { kAuthed, kCall };

// The alternative held by `outcome` decides which checks run. `prefix` and `code` are looked at
// only when it holds a string.
struct Expected {
  // Either the returned JSON, or the error: exactly, or as a prefix when `prefix` is set.
  std::variant<Json, std::string> outcome;
  bool prefix = false;
  ErrorCode code = ErrorCode::kOther;  // what the program decides on, beside the text
};

// One row of the table. The default initializers let a case name just the fields that differ from
// a signed-in client that never renews. Designated initializers must follow the declaration order,
// so moving a field here means reordering the cases that name it.
struct LoopCase {
  std::string name = {};
  Op op = Op::kCall;
  std::vector<ScriptedReply> answers = {};   // the service path's replies, in order
  std::vector<ScriptedReply> renewals = {};  // "/auth/refresh" replies, in order
  Expected expected = {};
  // Requests seen on the service path, the first one and its repeats together. Renewals are
  // counted apart, in renewals_sent.
  int attempts = 0;
  // One entry for each 429 that was waited out. The 429 on which the client gives up adds none, so
  // four in a row leave three entries.
  std::vector<int> waits_s = {};
  std::vector<std::string> bearers = {};  // the bearer token each attempt carried
  int renewals_sent = 0;                  // "/auth/refresh" requests sent
  std::string final_access = "A1";        // the slot's bearer token afterwards
  bool saved = false;                     // whether a renewed session reached the keychain
  bool signed_in = true;
};

// The code keeps its default here, as the tests do not compare it for a successful outcome.
Expected result(Json j) {
  return Expected{std::move(j), false};
}
Expected failure(std::string e, ErrorCode code = ErrorCode::kOther) {
  return Expected{std::move(e), false, code};
}
// The client reports a lost sign-in with this one text and code, whether the renewal was refused,
// could not be sent, or was followed by yet another 401.
Expected reauth() {
  return failure("reauth_required", ErrorCode::kReauth);
}
// For messages whose ending is not pinned by the test, such as the detail after "bad response: ".
// The code stays kOther, and it is still compared.
Expected failure_prefix(std::string e) {
  return Expected{std::move(e), true};
}

// Passes both ways of judging: sent with status 200 it satisfies authed_request, and with "stat"
// set to "ok" and no "error" member it satisfies call.
const Json kAnswer = {{"stat", "ok"}, {"n", 1}};

// clang-format off
std::vector<LoopCase> loop_cases() {
  // Three waits are allowed for one operation, so it is the fourth 429 that ends in this text.
  const std::string kGaveUp = "rate limited by Flickr; gave up after retries";
  // Rate limiting repeats the request without renewing, so four attempts carry the same token.
  const std::vector<std::string> a1x4 = {"A1", "A1", "A1", "A1"};
  // A usable retry_after replaces the wait for that turn, capped at 20 seconds, but still uses up
  // one of the three. Bodies giving 0, 300 and "5" lead to waits of 0, 20 and 8: the string is not
  // read as a number, and the third wait by attempt is 8. Dates in the header work alike: one far
  // ahead is capped to 20, one already past gives 0. Renewals use up no waits, and a wait between
  // two 401s allows renewing again.
  return {
      // ---- plain service requests: judged by their status ----
      {.name = "authed_2xx_returns_body", .op = Op::kAuthed,
       .answers = {ok_json({{"ok", true}})}, .expected = result({{"ok", true}}), .attempts = 1,
       .bearers = {"A1"}},
      {.name = "authed_204_empty_is_null", .op = Op::kAuthed,
       .answers = {ScriptedReply::text(204, "")}, .expected = result(nullptr), .attempts = 1,
       .bearers = {"A1"}},
      {.name = "authed_500_html_is_request_failed", .op = Op::kAuthed,
       .answers = {ScriptedReply::text(500, "<html>oops</html>", "text/html")},
       .expected = failure("relay error: request_failed", ErrorCode::kService), .attempts = 1, .bearers = {"A1"}},
      {.name = "authed_400_names_service_error", .op = Op::kAuthed,
       .answers = {status_json(400, {{"error", "bad_json"}})},
       .expected = failure("relay error: bad_json", ErrorCode::kService), .attempts = 1, .bearers = {"A1"}},
      {.name = "authed_non_string_error_is_request_failed", .op = Op::kAuthed,
       .answers = {status_json(503, {{"error", 7}})},
       .expected = failure("relay error: request_failed", ErrorCode::kService), .attempts = 1, .bearers = {"A1"}},
      // ---- rate limiting ----
      {.name = "429_three_times_then_ok_waits_2_4_8", .op = Op::kCall,
       .answers = {rate_limited(), rate_limited(), rate_limited(), ok_json(kAnswer)},
       .expected = result(kAnswer), .attempts = 4, .waits_s = {2, 4, 8}, .bearers = a1x4},
      {.name = "429_four_times_gives_up", .op = Op::kAuthed,
       .answers = {rate_limited(), rate_limited(), rate_limited(), rate_limited()},
       .expected = failure(kGaveUp, ErrorCode::kRateLimited), .attempts = 4, .waits_s = {2, 4, 8}, .bearers = a1x4},
      {.name = "retry_after_zero_and_capped_and_string", .op = Op::kCall,
       .answers = {rate_limited({{"retry_after", 0}}), rate_limited({{"retry_after", 300}}),
                   rate_limited({{"retry_after", "5"}}), ok_json(kAnswer)},
       .expected = result(kAnswer), .attempts = 4, .waits_s = {0, 20, 8}, .bearers = a1x4},
      {.name = "retry_after_fractional_or_negative_falls_back", .op = Op::kAuthed,
       .answers = {rate_limited({{"retry_after", 2.5}}), rate_limited({{"retry_after", -3}}),
                   ok_json(kAnswer)},
       .expected = result(kAnswer), .attempts = 3, .waits_s = {2, 4},
       .bearers = {"A1", "A1", "A1"}},
      {.name = "429_without_json_body_waits_by_attempt", .op = Op::kAuthed,
       .answers = {ScriptedReply::text(429, "slow down"), ok_json(kAnswer)},
       .expected = result(kAnswer), .attempts = 2, .waits_s = {2}, .bearers = {"A1", "A1"}},
      {.name = "retry_after_header_seconds_date_ahead_and_date_past", .op = Op::kCall,
       .answers = {busy_for("3"), busy_for("Fri, 31 Dec 2100 23:59:59 GMT"),
                   busy_for("Sunday, 06-Nov-94 08:49:37 GMT"), ok_json(kAnswer)},
       .expected = result(kAnswer), .attempts = 4, .waits_s = {3, 20, 0}, .bearers = a1x4},
      {.name = "retry_after_in_the_body_wins_over_the_header", .op = Op::kAuthed,
       .answers = {with_header(rate_limited({{"retry_after", 1}}), "retry-after", "7"),
                   ok_json(kAnswer)},
       .expected = result(kAnswer), .attempts = 2, .waits_s = {1}, .bearers = {"A1", "A1"}},
      {.name = "unreadable_retry_after_header_waits_by_attempt", .op = Op::kAuthed,
       .answers = {busy_for("in a while"), ok_json(kAnswer)},
       .expected = result(kAnswer), .attempts = 2, .waits_s = {2}, .bearers = {"A1", "A1"}},
      // ---- answers larger than any the application asks for ----
      {.name = "call_answer_over_16_mib_is_bad_response", .op = Op::kCall,
       .answers = {ScriptedReply::text(200, std::string((size_t{16} << 20) + 1, ' '))},
       .expected = failure("bad response: the answer is larger than 16 MiB"), .attempts = 1,
       .bearers = {"A1"}},
      {.name = "call_answer_of_16_mib_is_read", .op = Op::kCall,
       .answers = {ScriptedReply::text(
           200, kAnswer.dump() + std::string((size_t{16} << 20) - kAnswer.dump().size(), ' '))},
       .expected = result(kAnswer), .attempts = 1, .bearers = {"A1"}},
      // ---- renewal after a 401 ----
      {.name = "401_renews_once_and_repeats_with_new_token", .op = Op::kCall,
       .answers = {expired(), ok_json(kAnswer)}, .renewals = {renewed("2")},
       .expected = result(kAnswer), .attempts = 2, .bearers = {"A1", "A2"}, .renewals_sent = 1,
       .final_access = "A2", .saved = true},
      // A renewal that raced another is answered that one's token, which may have ended: one
      // more renewal gets a token of its own. Refused again, the sign-in is gone.
      {.name = "401_right_after_a_renewal_renews_once_more", .op = Op::kCall,
       .answers = {expired(), expired(), ok_json(kAnswer)}, .renewals = {renewed("2"), renewed("3")},
       .expected = result(kAnswer), .attempts = 3, .bearers = {"A1", "A2", "A3"},
       .renewals_sent = 2, .final_access = "A3", .saved = true},
      {.name = "third_401_after_two_renewals_in_a_row_gives_up", .op = Op::kAuthed,
       .answers = {expired(), expired(), expired()}, .renewals = {renewed("2"), renewed("3")},
       .expected = reauth(), .attempts = 3, .bearers = {"A1", "A2", "A3"},
       .renewals_sent = 2, .final_access = "A3", .saved = true},
      {.name = "flickr_reauth_required_fails_without_renewal", .op = Op::kCall,
       .answers = {status_json(401, {{"error", "flickr_reauth_required"}})},
       .renewals = {renewed("2")}, .expected = reauth(), .attempts = 1,
       .bearers = {"A1"}},
      {.name = "renewal_rejected_is_reauth_required", .op = Op::kAuthed, .answers = {expired()},
       .renewals = {status_json(401, {{"error", "invalid_refresh_token"}})},
       .expected = reauth(), .attempts = 1, .bearers = {"A1"},
       .renewals_sent = 1},
      {.name = "renewal_answer_missing_member_is_reauth_required", .op = Op::kCall,
       .answers = {expired()}, .renewals = {ok_json({{"access_token", "A2"}})},
       .expected = reauth(), .attempts = 1, .bearers = {"A1"},
       .renewals_sent = 1},
      {.name = "a_renewal_leaves_all_three_waits", .op = Op::kCall,
       .answers = {expired(), rate_limited(), rate_limited(), rate_limited(), rate_limited()},
       .renewals = {renewed("2")}, .expected = failure(kGaveUp, ErrorCode::kRateLimited), .attempts = 5,
       .waits_s = {2, 4, 8}, .bearers = {"A1", "A2", "A2", "A2", "A2"}, .renewals_sent = 1,
       .final_access = "A2", .saved = true},
      // A token that lives a second expires during the wait for the budget: it is renewed
      // again rather than taken for a sign-in that ended.
      {.name = "401_after_a_wait_renews_again", .op = Op::kCall,
       .answers = {expired(), rate_limited({{"retry_after", 1}}), expired(), ok_json(kAnswer)},
       .renewals = {renewed("2"), renewed("3")}, .expected = result(kAnswer), .attempts = 4,
       .waits_s = {1}, .bearers = {"A1", "A2", "A2", "A3"}, .renewals_sent = 2,
       .final_access = "A3", .saved = true},
      {.name = "waits_and_renewals_in_turn_until_the_waits_run_out", .op = Op::kCall,
       .answers = {expired(), rate_limited(), expired(), rate_limited(), expired(),
                   rate_limited(), expired(), rate_limited()},
       .renewals = {renewed("2"), renewed("3"), renewed("4"), renewed("5")},
       .expected = failure(kGaveUp, ErrorCode::kRateLimited), .attempts = 8,
       .waits_s = {2, 4, 8}, .bearers = {"A1", "A2", "A2", "A3", "A3", "A4", "A4", "A5"},
       .renewals_sent = 4, .final_access = "A5", .saved = true},
      {.name = "signed_out_sends_empty_bearer_and_cannot_renew", .op = Op::kAuthed,
       .answers = {expired()}, .renewals = {renewed("2")}, .expected = reauth(),
       .attempts = 1, .bearers = {""}, .final_access = "", .signed_in = false},
      // ---- relayed Flickr answers: judged by their body ----
      {.name = "call_judges_body_not_status", .op = Op::kCall,
       .answers = {status_json(500, {{"partial", true}})}, .expected = result({{"partial", true}}),
       .attempts = 1, .bearers = {"A1"}},
      {.name = "call_service_error_member", .op = Op::kCall,
       .answers = {ok_json({{"error", "boom"}})}, .expected = failure("relay error: boom", ErrorCode::kService),
       .attempts = 1, .bearers = {"A1"}},
      {.name = "call_stat_fail_with_message", .op = Op::kCall,
       .answers = {ok_json({{"stat", "fail"}, {"code", 1}, {"message", "Photo not found"}})},
       .expected = failure("flickr error: Photo not found", ErrorCode::kFlickr), .attempts = 1, .bearers = {"A1"}},
      {.name = "call_stat_fail_without_text_message", .op = Op::kCall,
       .answers = {ok_json({{"stat", "fail"}, {"message", 5}})},
       .expected = failure("flickr error: unknown", ErrorCode::kFlickr), .attempts = 1, .bearers = {"A1"}},
      {.name = "call_html_is_bad_response", .op = Op::kCall,
       .answers = {ScriptedReply::text(200, "<html><body>hi</body></html>", "text/html")},
       .expected = failure_prefix("bad response: "), .attempts = 1, .bearers = {"A1"}},
      {.name = "call_unparsable_401_is_bad_response_without_renewal", .op = Op::kCall,
       .answers = {ScriptedReply::text(401, "denied")}, .renewals = {renewed("2")},
       .expected = failure_prefix("bad response: "), .attempts = 1, .bearers = {"A1"}},
  };
}
// clang-format on

// Failures name the case rather than dumping its bytes.
void PrintTo(const LoopCase& c, std::ostream* os) {
  *os << c.name;
}

// Needs no state of its own: both tests below build a fresh Rig per case, so scripted replies and
// recorded waits cannot leak between cases.
class RequestLoop : public ::testing::TestWithParam<LoopCase> {};

// Runs one operation against the scripted answers, then compares what the caller got, what the
// server saw, how long the client waited, and what the slot and the keychain hold afterwards.
TEST_P(RequestLoop, AnswersWaitsAndRenewsAsScripted) {
  const LoopCase& c = GetParam();
  // A signed-out case starts with an empty slot, which leaves the client with neither a bearer
  // token nor a refresh token.
  Rig rig(c.signed_in ? std::optional(signed_in_session()) : std::nullopt);
  // A relayed call goes to "/api" whatever Flickr method it names, while authed_request goes to
  // the path it is given. The same variable later selects the requests to count.
  const std::string path = c.op == Op::kCall ? "/api" : "/account/consent";
  rig.server.script(path, c.answers);
  // Scripted even where no renewal is expected. A client that wrongly renewed would then get a
  // good answer, and the counts and bearers below would expose it.
  rig.server.script("/auth/refresh", c.renewals);

  // The session passed to `call` supplies the Flickr tokens for the body; the bearer token is
  // taken from the slot, which is why a renewal changes what the repeat carries.
  Result<Json> r = c.op == Op::kCall
                       ? rig.client.call(signed_in_session(), "flickr.test.echo", {{"a", "1"}})
                       : rig.client.authed_request("POST", path, {{"version", "1"}});

  if (const Json* want = std::get_if<Json>(&c.expected.outcome)) {
    // Has to stop the test on failure, since the next line dereferences the result.
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, *want);
  } else {
    const auto& want_error = std::get<std::string>(c.expected.outcome);
    ASSERT_FALSE(r.ok()) << r->dump();
    if (c.expected.prefix)
      EXPECT_THAT(r.error(), ::testing::StartsWith(want_error));
    else
      EXPECT_EQ(r.error(), want_error);
    // Callers branch on the code, so an error with the right text but the wrong code fails too.
    EXPECT_EQ(r.code(), c.expected.code);
  }

  auto sent = rig.server.requests(path);
  EXPECT_EQ(static_cast<int>(sent.size()), c.attempts);
  std::vector<std::string> bearers;
  for (const auto& s : sent) {
    // The header is expected even when signed out; it then carries an empty token. Asserting first
    // also keeps the dereference below valid.
    ASSERT_TRUE(s.authorization.has_value()) << "attempt without an Authorization header";
    bearers.push_back(trim_right(*s.authorization));
  }
  std::vector<std::string> want_bearers;
  // For a signed-out attempt the wanted token is "", so "Bearer " becomes "Bearer" here, just as
  // the sent header does above.
  for (const auto& t : c.bearers) want_bearers.push_back(trim_right("Bearer " + t));
  EXPECT_EQ(bearers, want_bearers);
  EXPECT_EQ(rig.waits_s(), c.waits_s);

  EXPECT_EQ(static_cast<int>(rig.server.requests("/auth/refresh").size()), c.renewals_sent);

  // Read from the slot after the operation. Tokens gained by a renewal stay there even if the
  // operation itself failed, as in the case that ends after two renewals with A3.
  EXPECT_EQ(rig.client.access_token(), c.final_access);
  auto saved = rig.saved();
  // The rig's keychain starts empty, so an item found here was written by a renewal during this
  // operation.
  EXPECT_EQ(saved.has_value(), c.saved);
  if (saved) {
    EXPECT_EQ(saved->access_token, c.final_access);
    // A renewal's answer brings just the access and refresh tokens. The Flickr token must be
    // carried over from the session already held, or the saved session could no longer make calls.
    EXPECT_EQ(saved->token, "tok");
  }
}

// A call whose answer goes to a reader of the caller's own ends as the same call answered with a
// tree: the same answers, waits and renewals, and the reader sees the answer `call` returns.
TEST_P(RequestLoop, ACallReadByItsCallerEndsAsTheSameCall) {
  const LoopCase& c = GetParam();
  // The table is shared with authed_request cases, which have no reader variant. They show up as
  // skipped instead of passing without a check.
  if (c.op != Op::kCall) GTEST_SKIP() << "not a relayed Flickr call";
  Rig rig(c.signed_in ? std::optional(signed_in_session()) : std::nullopt);
  rig.server.script("/api", c.answers);
  rig.server.script("/auth/refresh", c.renewals);

  // Filled by the reader below. Staying empty after a successful call would mean the answer was
  // never handed over, which is checked before the value is used.
  std::optional<Json> seen;
  auto st =
      rig.client.call_reading(signed_in_session(), "flickr.test.echo", {{"a", "1"}},
                              [&](std::string_view text) -> Result<flickr::AnswerHead> {
                                auto tree = jsonu::parse(text);
                                // Handing the parse failure back lets the client report it, so
                                // text that is not JSON ends with the same "bad response: " prefix
                                // as it does through `call`.
                                if (!tree) return tree.failure();
                                seen = *tree;
                                // The client does not see the reader's tree, so the reader returns
                                // the three members an answer is judged by: a service error,
                                // Flickr's stat, and the message for a failed stat.
                                return flickr::AnswerHead{jsonu::member_str(*tree, "error"),
                                                          jsonu::member_str(*tree, "stat"),
                                                          jsonu::member_str(*tree, "message")};
                              });

  if (const Json* want = std::get_if<Json>(&c.expected.outcome)) {
    ASSERT_TRUE(st.ok()) << st.error();
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(*seen, *want);
  } else {
    const auto& want_error = std::get<std::string>(c.expected.outcome);
    ASSERT_FALSE(st.ok());
    if (c.expected.prefix)
      EXPECT_THAT(st.error(), ::testing::StartsWith(want_error));
    else
      EXPECT_EQ(st.error(), want_error);
    // The code is compared as well as the text, so both ways of calling must lead the program to
    // the same decision.
    EXPECT_EQ(st.code(), c.expected.code);
  }
  // Counts and waits are compared with the same table values as in the test above, which ties both
  // entry points to one retry behaviour. The bearer tokens are not checked again here.
  EXPECT_EQ(static_cast<int>(rig.server.requests("/api").size()), c.attempts);
  EXPECT_EQ(rig.waits_s(), c.waits_s);
  EXPECT_EQ(static_cast<int>(rig.server.requests("/auth/refresh").size()), c.renewals_sent);
}

// The case name becomes part of the test's name, so it may hold only letters, digits and
// underscores, and must be unique within the table.
INSTANTIATE_TEST_SUITE_P(RelayClient, RequestLoop, ::testing::ValuesIn(loop_cases()),
                         [](const ::testing::TestParamInfo<LoopCase>& p) { return p.param.name; });

TEST(FlickrRequests, RelayBodyCarriesTheSessionCopysFlickrTokensAndTheSlotsBearer) {
  Rig rig;
  rig.server.script("/api", {ok_json(kAnswer)});
  // Every token set on the copy differs from the slot's, so each value on the wire shows which of
  // the two sessions it was taken from.
  keychain::Session copy = signed_in_session();
  copy.token = "copy-tok";
  copy.token_secret = "copy-secret";
  copy.access_token = "stale-bearer-in-copy";
  ASSERT_TRUE(rig.client.call(copy, "flickr.photos.getSizes", {{"photo_id", "52"}}).ok());

  auto sent = rig.server.requests("/api");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  // Compared as text, so the member order counts as well as the values. The params are nested
  // under their own key, and the Flickr tokens sit beside them.
  EXPECT_EQ(sent[0].body, R"({"method":"flickr.photos.getSizes","params":{"photo_id":"52"},)"
                          R"("token":"copy-tok","token_secret":"copy-secret"})");
  EXPECT_EQ(sent[0].content_type, "application/json");
  // "A1" is the slot's token. The copy may have been made before a renewal, so its own access
  // token must not be sent.
  EXPECT_EQ(sent[0].authorization, "Bearer A1");
}

TEST(FlickrRequests, BodyIsSentForEveryMethodButGet) {
  Rig rig;
  rig.server.script("/x", {ok_json(kAnswer), ok_json(kAnswer), ok_json(kAnswer)});
  // A body is passed on purpose, to show that GET drops it along with the content type.
  ASSERT_TRUE(rig.client.authed_request("GET", "/x", {{"ignored", 1}}).ok());
  ASSERT_TRUE(rig.client.authed_request("PUT", "/x", {{"v", 1}}).ok());
  ASSERT_TRUE(rig.client.authed_request("POST", "/x", nullptr).ok());

  auto sent = rig.server.requests("/x");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].body, "");
  EXPECT_FALSE(sent[0].content_type.has_value());
  EXPECT_EQ(sent[1].method, "PUT");
  EXPECT_EQ(sent[1].body, R"({"v":1})");
  EXPECT_EQ(sent[1].content_type, "application/json");
  // A null value is still a body: it is serialized as the JSON text "null", and the request does
  // not go out empty.
  EXPECT_EQ(sent[2].body, "null");
  for (const auto& s : sent) EXPECT_EQ(s.authorization, "Bearer A1");
}

TEST(FlickrRequests, RenewalSendsTheRefreshTokenWithoutBearer) {
  Rig rig;
  rig.server.script("/auth/refresh", {renewed("2")});
  // Calls the renewal directly, without the 401 that sets it off elsewhere.
  ASSERT_TRUE(rig.client.refresh().ok());

  auto sent = rig.server.requests("/auth/refresh");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].json(), Json({{"refresh_token", "R1"}}));
  EXPECT_EQ(sent[0].content_type, "application/json");
  // The refresh token in the body is what proves the sign-in here, so the access token, which may
  // have run out, is left off.
  EXPECT_FALSE(sent[0].authorization.has_value());
  // Starts from the original session and changes just the pair, so the comparisons below also fail
  // if a renewal loses any other compared field.
  keychain::Session want = signed_in_session();
  want.access_token = "A2";
  want.refresh_token = "R2";
  EXPECT_EQ(rig.slot->copy(), want);
  EXPECT_EQ(rig.saved(), want);
}

TEST(FlickrRequests, RefreshFailuresLeaveSlotAndKeychainAlone) {
  struct Case {
    std::string name;
    std::optional<keychain::Session> session;
    std::vector<ScriptedReply> renewals;
    std::string error;
  };
  // A session can be signed in and yet have no refresh token. It must fail like the signed-out
  // one, without sending the renewal.
  keychain::Session no_refresh = signed_in_session();
  no_refresh.refresh_token = "";
  // The "rejected" case has an access token in its body, yet status 400 decides before the body is
  // read for members. The "not_json" case names just the prefix, which is why the errors are
  // compared with StartsWith.
  std::vector<Case> cases = {
      {"signed_out", std::nullopt, {renewed("2")}, "no refresh token"},
      {"empty_refresh_token", no_refresh, {renewed("2")}, "no refresh token"},
      {"rejected",
       signed_in_session(),
       {status_json(400, {{"access_token", "A2"}})},
       "refresh rejected"},
      {"missing_member",
       signed_in_session(),
       {ok_json({{"refresh_token", "R2"}})},
       "bad refresh response: missing field `access_token`"},
      {"not_json",
       signed_in_session(),
       {ScriptedReply::text(200, "<html/>")},
       "bad refresh response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.session);
    rig.server.script("/auth/refresh", c.renewals);
    auto r = rig.client.refresh();
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error(), ::testing::StartsWith(c.error));
    // For the signed-out case both sides are nullopt, so this also shows that a failed renewal
    // does not put a session into an empty slot.
    EXPECT_EQ(rig.slot->copy(), c.session);
    EXPECT_FALSE(rig.saved().has_value());
  }
}

TEST(FlickrRequests, RenewedTokensStayInTheSlotWhenTheKeychainFails) {
  Rig rig;
  // Makes the keychain refuse the write of the renewed pair. The call must succeed regardless,
  // since the new tokens are already usable from the slot.
  rig.keychain.failure = "keyring locked";
  rig.server.script("/api", {expired(), ok_json(kAnswer)});
  rig.server.script("/auth/refresh", {renewed("2")});
  ASSERT_TRUE(rig.client.call(signed_in_session(), "flickr.test.echo", Json::object()).ok());
  EXPECT_EQ(rig.client.access_token(), "A2");
  // The refresh token has to be kept too: losing R2 would leave the slot with a working bearer
  // token but nothing current to renew it with.
  EXPECT_EQ(rig.slot->copy()->refresh_token, "R2");
}

// The slot's lock must be free while the service is being waited for: the handlers below run
// while the client waits for their answer and check that they could take it.
TEST(FlickrRequests, NoLockIsHeldAcrossNetworkWaitsAndSignOutDuringRenewalWins) {
  Rig rig;
  // Counted by the handlers while the client is still waiting in the call, and read by the test
  // afterwards, hence atomic.
  std::atomic<int> lock_was_free{0};
  std::atomic<int> lock_was_held{0};
  auto probe = [&] {
    if (rig.slot->held())
      ++lock_was_held;
    else
      ++lock_was_free;
  };
  // Answers 401 whatever token it is sent, so the repeat after the renewal is refused as well.
  rig.server.on("/api", [&](const SeenRequest&) {
    probe();
    return expired();
  });
  rig.server.on("/auth/refresh", [&](const SeenRequest&) {
    probe();
    // The user signs out while the renewal is on its way.
    rig.slot->clear();
    // The answer is valid, but the session it belongs to is gone by the time the client receives
    // it. Storing the pair now would sign the user in again.
    return renewed("2");
  });

  auto r = rig.client.call(signed_in_session(), "flickr.test.echo", Json::object());
  // The renewal succeeded but its tokens were discarded; the repeat went out without a bearer
  // and met another 401.
  EXPECT_EQ(r.error(), "reauth_required");
  EXPECT_EQ(lock_was_held.load(), 0);
  // Two requests to "/api" and one renewal. The second 401 sets off no further renewal, because
  // the cleared slot has no refresh token to send.
  EXPECT_EQ(lock_was_free.load(), 3);
  EXPECT_FALSE(rig.slot->copy().has_value());
  EXPECT_FALSE(rig.saved().has_value());
  auto sent = rig.server.requests("/api");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(trim_right(*sent[1].authorization), "Bearer");
}

TEST(FlickrRequests, NoResponseIsANetworkErrorForEveryOperation) {
  std::string closed_base;
  {
    // Destroyed at the end of the block, which leaves an address that was just in use but where
    // nothing listens any more.
    ScriptedServer gone;
    closed_base = gone.base();
  }
  Rig rig(signed_in_session(), closed_base);
  auto authed = rig.client.authed_request("POST", "/account/consent", {{"version", "1"}});
  auto called = rig.client.call(signed_in_session(), "flickr.test.echo", Json::object());
  auto renewed_status = rig.client.refresh();
  // The three operations return different result types, so their error texts are gathered to be
  // checked alike.
  for (const std::string& e : {authed.error(), called.error(), renewed_status.error()}) {
    EXPECT_THAT(e, ::testing::StartsWith("network error: "));
    // Something must follow the prefix, so that the message says what went wrong and not merely
    // that something did.
    EXPECT_GT(e.size(), std::string("network error: ").size());
  }
}

// ---- One session for every process ----
// The window, a second window and `tessary backup` keep one session in the keychain. A renewal
// looks there first: a pair another process stored is newer than the one in this slot.

keychain::Session with_pair(keychain::Session s, const std::string& n) {
  // Replaces just the pair; the Flickr tokens stay. The result therefore counts as the same
  // sign-in, renewed.
  s.access_token = "A" + n;
  s.refresh_token = "R" + n;
  return s;
}

void keep(Rig& rig, const keychain::Session& s) {
  // A failed assertion leaves only this helper, not the test that called it. The test is marked as
  // failed but goes on.
  ASSERT_TRUE(keychain::save(rig.keychain, s));
}

TEST(SharedSession, ARenewalTakesANewerPairFromTheKeychainInsteadOfAskingTheService) {
  // Has a different pair, as a renewal would leave, but another Flickr token. Taking it would
  // silently switch the window to someone else's sign-in.
  keychain::Session other_sign_in = with_pair(signed_in_session(), "9");
  other_sign_in.token = "someone-else";
  // Adopting this one would give a new access token and lose the means to renew it, so the client
  // must ask the service instead.
  keychain::Session no_refresh = signed_in_session();
  no_refresh.access_token = "A9";
  no_refresh.refresh_token = "";
  struct Case {
    std::string name;
    std::optional<keychain::Session> kept;  // in the keychain when the renewal starts
    bool adopted;                        // the kept pair is used, no renewal is sent
  };
  const Case cases[] = {
      {"another process renewed", with_pair(signed_in_session(), "5"), true},
      {"nothing kept", std::nullopt, false},
      {"the same pair as the slot's", signed_in_session(), false},
      {"another sign-in's pair", other_sign_in, false},
      {"a pair without a refresh token", no_refresh, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // Stored before the call, so the pair is already there when the 401 makes the client look for
    // one.
    if (c.kept) keep(rig, *c.kept);
    rig.server.script("/api", {expired(), ok_json(kAnswer)});
    // Scripted for the adopting case too: a client that asked the service anyway would succeed
    // with A2 and be caught by the count and the bearer.
    rig.server.script("/auth/refresh", {renewed("2")});
    auto r = rig.client.call(signed_in_session(), "flickr.test.echo", Json::object());
    ASSERT_TRUE(r.ok()) << r.error();
    // "5" stands for the kept pair and "2" for the service's, so one suffix gives both the wanted
    // bearer and the wanted slot.
    const std::string want = c.adopted ? "5" : "2";
    EXPECT_EQ(rig.server.requests("/auth/refresh").size(), c.adopted ? 0u : 1u);
    auto sent = rig.server.requests("/api");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].authorization, "Bearer A" + want);
    EXPECT_EQ(rig.slot->copy(), with_pair(signed_in_session(), want));
    if (!c.adopted) {
      EXPECT_EQ(rig.saved(), with_pair(signed_in_session(), "2"));
    }
  }
}

TEST(SharedSession, AKeptPairThisClientRenewedAwayFromIsNotTakenBack) {
  // The keychain refused the write of R2: it still holds R1, which is older than the slot's.
  Rig rig;
  rig.server.script("/auth/refresh", {renewed("2"), renewed("3")});
  // Stores the same pair the slot starts with, so the first renewal finds nothing newer and asks
  // the service.
  keep(rig, signed_in_session());
  rig.keychain.failure = "keyring locked";
  ASSERT_TRUE(rig.client.refresh().ok());
  // Writes work again from here, but the stored item still holds A1 and R1 while the slot holds A2
  // and R2. The pairs differ, so a plain check for a different pair would take the old one back.
  rig.keychain.failure.reset();
  ASSERT_TRUE(rig.client.refresh().ok());
  auto sent = rig.server.requests("/auth/refresh");
  ASSERT_EQ(sent.size(), 2u);
  // R2 shows that the slot's pair was used. Sending R1 would mean the client had returned to a
  // token it had already traded in.
  EXPECT_EQ(sent[1].json(), Json({{"refresh_token", "R2"}}));
  EXPECT_EQ(rig.slot->copy(), with_pair(signed_in_session(), "3"));
  // The later write succeeds, so the keychain catches up with the slot and skips the pair it
  // missed.
  EXPECT_EQ(rig.saved(), with_pair(signed_in_session(), "3"));
}

TEST(SharedSession, ATokenRenewedElsewhereMeanwhileIsAnsweredFromTheKeychainOnce) {
  // This error says the refresh token was already traded in, which fits another process having
  // renewed first. It is the one refusal here that is answered from the keychain.
  const ScriptedReply reused = status_json(401, {{"error", "refresh_token_reused"}});
  struct Case {
    std::string name;
    ScriptedReply refusal;
    bool kept_meanwhile;  // another process stores its renewed pair while this one asks
    bool signed_in;
  };
  // The last case stores a newer pair and is still refused: with any other error than a reused
  // token, the kept pair is not looked for again.
  const Case cases[] = {
      {"reused, and the other process's pair is kept", reused, true, true},
      {"reused, and nothing newer is kept", reused, false, false},
      {"refused for another reason", status_json(401, {{"error", "invalid_refresh_token"}}), true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.server.script("/api", {expired(), ok_json(kAnswer), expired()});
    // Storing the pair inside the handler puts it after the client's first look at the keychain
    // and before the refusal arrives, which is the gap a second process would hit.
    rig.server.on("/auth/refresh", [&](const SeenRequest&) {
      if (c.kept_meanwhile) keep(rig, with_pair(signed_in_session(), "7"));
      return c.refusal;
    });
    auto r = rig.client.call(signed_in_session(), "flickr.test.echo", Json::object());
    if (c.signed_in) {
      ASSERT_TRUE(r.ok()) << r.error();
      // A7 can only have come from the keychain, since the service handed out no pair in this
      // test.
      EXPECT_EQ(rig.server.requests("/api").back().authorization, "Bearer A7");
      EXPECT_EQ(rig.slot->copy(), with_pair(signed_in_session(), "7"));
    } else {
      EXPECT_EQ(r.error(), "reauth_required");
    }
    // The keychain is read again once, never as a loop of renewals.
    EXPECT_EQ(rig.server.requests("/auth/refresh").size(), 1u);
  }
}

// Records the requests instead of sending them.
class RecordingHttp final : public platform::HttpClient {
 public:
  // A single canned body serves all three operations: it is valid JSON with status 200 for
  // authed_request, has neither "error" nor "stat" for call, and holds the full pair for refresh.
  Result<platform::HttpResponse> send(const platform::HttpRequest& request) override {
    requests.push_back(request);
    return platform::HttpResponse{200, R"({"access_token":"A2","refresh_token":"R2"})"};
  }
  // Goes through send, so streamed requests are recorded too. The status is reported before the
  // data, and either callback may be unset. The result is used unchecked because send above does
  // not fail.
  Result<long> stream(const platform::HttpRequest& request, platform::StreamSink& sink) override {
    auto r = send(request);
    if (sink.on_status) sink.on_status(r->status);
    if (sink.on_data) sink.on_data(r->body);
    return r->status;
  }
  // In sending order, which the test below relies on to match each request with its operation.
  std::vector<platform::HttpRequest> requests;
};

// Uses a recording client because the limit is a field of the request and cannot be seen from the
// server's side. It covers the three ways a request is built: plain, relayed and renewal.
TEST(FlickrRequests, EveryServiceRequestHasAThirtySecondLimit) {
  auto http = std::make_shared<RecordingHttp>();
  FakeCredentialStore keychain;
  FakeSleeper sleeper;
  auto slot = std::make_shared<keychain::SessionSlot>(signed_in_session());
  flickr::RelayClient client("https://service.example", http, slot, keychain, sleeper);
  ASSERT_TRUE(client.authed_request("GET", "/x", nullptr).ok());
  ASSERT_TRUE(client.call(signed_in_session(), "flickr.test.echo", Json::object()).ok());
  ASSERT_TRUE(client.refresh().ok());
  // One request per operation. An extra one would mean a retry, and would shift the positions
  // checked below.
  ASSERT_EQ(http->requests.size(), 3u);
  EXPECT_EQ(http->requests[0].url, "https://service.example/x");
  EXPECT_EQ(http->requests[1].url, "https://service.example/api");
  EXPECT_EQ(http->requests[2].url, "https://service.example/auth/refresh");
  for (const auto& req : http->requests) EXPECT_EQ(req.timeout, std::chrono::seconds(30));
}

}  // namespace
}  // namespace tessary
