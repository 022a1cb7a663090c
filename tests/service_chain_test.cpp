// The whole road on loopback: tessary-headless speaks to tessary-service, which signs its way
// into tessary-sim playing Flickr. Sign-in through the browser opener, listing, backups, token
// expiry and renewal, a revoked authorisation, a spent call budget, the consent report; then
// what the service does with bad input.

#include <atomic>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "oauth1/oauth1.hpp"
#include "service/db.hpp"
#include "service/tokens.hpp"
#include "service_tests/temp_postgres.hpp"
#include "support/backup_flow.hpp"
#include "support/fixtures.hpp"
#include "support/headless_client.hpp"
#include "support/sim.hpp"
#include "util/json.hpp"

namespace tessary {
namespace {

using testing::ChildProcess;
using testing::read_file;
using testing::TempDir;
namespace fs = std::filesystem;

#if defined(TESSARY_SIM_BIN) && defined(TESSARY_SERVICE_BIN)

// Given to the service and to the sim alike, and used again where a test signs Flickr requests by
// hand.
const std::string kConsumerKey = "chain-consumer-key";
// Known to the tests so that they can sign access tokens the service recognises as its own, as the
// "expired" case of BearerTokens does.
const std::string kTokenKey = "chain-token-key-0123456789abcdef0123456789";

// Used for log names and consumer secrets. A secret made anew for each fixture also makes the
// search for it in the service's log meaningful.
std::string random_text() {
  std::random_device r;
  return std::to_string(r()) + std::to_string(r());
}

// tessary-service in front of a sim playing Flickr, its log in a file and its database in
// `dir`. `settings` are TESSARY_SERVICE_* values (names without the prefix).
class ServiceUnderTest {
 public:
  // The shell only redirects standard error into the log file: $0 is the service's binary and $1
  // the log path. Because of exec the service takes the shell's place, so process_ holds the
  // service itself and not a parent of it.
  ServiceUnderTest(const TempDir& dir, const testing::Sim& sim, const std::string& consumer_secret,
                   std::map<std::string, std::string> settings = {})
      : log_(dir.path() / ("service-" + random_text() + ".log")),
        db_(dir.path() / "service.db"),
        process_({"/bin/sh", "-c", "exec \"$0\" 2>\"$1\"", TESSARY_SERVICE_BIN, log_.string()},
                 environment(sim, consumer_secret, std::move(settings), db_)) {}

  // The service listens on port 0, so the system picks the port, and the first line the process
  // prints is what tells the tests its address. Several tests first check that it is not empty and
  // show the log if it is.
  const std::string& base() const { return process_.first_line(); }
  std::string log() const { return read_file(log_); }
  fs::path database() const { return db_; }

  // POST with a JSON text; status and parsed body (null when not JSON).
  std::pair<int, Json> post(const std::string& path, const std::string& body,
                            const std::string& bearer = "") const {
    // A client for each call keeps this method free of shared state, so several threads can post
    // through one object, as the PostgreSQL test does.
    httplib::Client c(base());
    c.set_read_timeout(60, 0);
    httplib::Headers h;
    if (!bearer.empty()) h.emplace("Authorization", "Bearer " + bearer);
    auto r = c.Post(path.c_str(), h, body, "application/json");
    // Status 0 stands for no HTTP answer at all, which no expected status can be confused with.
    if (!r) return {0, nullptr};
    return {r->status, Json::parse(r->body, nullptr, false)};
  }
  std::pair<int, Json> post(const std::string& path, const Json& body,
                            const std::string& bearer = "") const {
    // The form above takes raw text so that a case can also send a body that is not JSON.
    return post(path, body.dump(), bearer);
  }

 private:
  // Static, because it runs in the constructor's initialiser list while process_ is still being
  // built.
  static std::map<std::string, std::string> environment(const testing::Sim& sim,
                                                        const std::string& consumer_secret,
                                                        std::map<std::string, std::string> s,
                                                        const fs::path& db) {
    std::map<std::string, std::string> env{
        {"CONSUMER_KEY", kConsumerKey},
        {"CONSUMER_SECRET", consumer_secret},
        {"TOKEN_KEY", kTokenKey},
        {"LISTEN", "127.0.0.1:0"},
        {"DATABASE", "sqlite:" + db.string()},
        {"FLICKR_OAUTH_URL", sim.base() + "/services/oauth"},
        {"FLICKR_REST_URL", sim.base() + "/services/rest/"},
        {"THREADS", "8"},
    };
    // The test's settings win over the defaults: a DATABASE given by the caller replaces the
    // SQLite file, and database() then names a file this service does not use.
    for (auto& [k, v] : s) env[k] = v;
    std::map<std::string, std::string> out;
    // The prefix is added after the merge, so callers write "BUDGET" and the process sees
    // TESSARY_SERVICE_BUDGET.
    for (auto& [k, v] : env) out["TESSARY_SERVICE_" + k] = v;
    return out;
  }

  // These must stay declared before process_: members are initialised in order of declaration, and
  // the command and environment of the process are made from both paths.
  fs::path log_, db_;
  ChildProcess process_;
};

// Signs in through the service the way the application does, with the browser's step done by
// following the authorisation address.
Json sign_in_through(const ServiceUnderTest& svc, const testing::Sim& sim) {
  auto [s1, request] = svc.post("/auth/request", Json{{"callback", "http://127.0.0.1:9/cb"}});
  EXPECT_EQ(s1, 200) << request.dump();
  httplib::Client browser(sim.base());
  const std::string url = request.value("authorize_url", "");
  // substr below throws when its start lies past the end of the text; a missing or too short
  // address ends the sign-in with null instead.
  if (url.size() < sim.base().size()) return nullptr;
  // The client is already bound to the sim's address, so only the path and query are passed. It
  // does not follow redirects by default, so the callback on port 9 is never contacted and needs
  // no listener.
  auto r = browser.Get(url.substr(sim.base().size()).c_str());
  if (!r) return nullptr;
  const std::string location = r->get_header_value("Location");
  // 15 is the length of "oauth_verifier=". Everything after it is taken, so the verifier has to be
  // the last parameter of the redirect.
  const std::string verifier = location.substr(location.find("oauth_verifier=") + 15);
  // The request secret makes a round trip: the service hands it out with the first answer and gets
  // it back here together with the verifier.
  auto [s2, access] = svc.post("/auth/access", Json{{"oauth_token", request["oauth_token"]},
                                                    {"oauth_verifier", verifier},
                                                    {"request_secret", request["request_secret"]}});
  EXPECT_EQ(s2, 200) << access.dump();
  return access;
}

// The token and secret in the body are the member's Flickr credentials, with which the call to
// Flickr is signed. They are distinct from access_token, the service's own bearer, which travels
// in the Authorization header.
Json relay_body(const Json& session, const std::string& method, Json params = Json::object()) {
  return Json{{"method", method},
              {"params", std::move(params)},
              {"token", session["token"]},
              {"token_secret", session["token_secret"]}};
}

class Chain : public ::testing::Test {
 protected:
  void SetUp() override {
    // The members below are built before SetUp runs, so the sim has been started even when the
    // test is then skipped.
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
      GTEST_SKIP() << "needs a desktop session with a keyring (scripts/with-desktop)";
  }

  // Must stay above sim_, whose arguments include it.
  std::string consumer_secret_ = random_text();
  testing::Sim sim_{
      {"--items", "60", "--consumer-key", kConsumerKey, "--consumer-secret", consumer_secret_}};
  TempDir dir_;

  // Reads the service's SQLite file through a connection of its own while the service runs. -1
  // means that the database did not open or the query gave no row, so a failure cannot pass for a
  // count of zero.
  int64_t count(const ServiceUnderTest& svc, const std::string& sql) {
    auto db = service::open_sqlite(svc.database().string());
    if (!db) return -1;
    auto rows = (*db)->query(sql);
    return rows && !rows->empty() ? service::as_int(rows->front()[0], -1) : -1;
  }
};

TEST_F(Chain, SignInListBackUpAndReportConsent) {
  ServiceUnderTest svc(dir_, sim_, consumer_secret_);
  ASSERT_FALSE(svc.base().empty()) << svc.log();
  testing::HeadlessClient h(dir_, svc.base());
  // Accepting the terms comes before the sign-in; this version is the one the row in consents must
  // carry at the end of the test.
  ASSERT_EQ(h.invoke("accept_tos", {{"version", "2026-06-29"}}), Json({{"ok", nullptr}}));
  Json login = h.invoke("login");
  ASSERT_TRUE(login.contains("ok")) << login.dump() << svc.log();
  EXPECT_EQ(login["ok"]["username"], "fjordlight");

  Json albums = h.invoke("list_albums");
  ASSERT_TRUE(albums.contains("ok")) << albums.dump();
  EXPECT_TRUE(albums["ok"].dump().find(testing::own_set(sim_, "png")["title"].get<std::string>()) !=
              std::string::npos);

  h.listen();
  const fs::path dest = dir_.path() / "Backups";
  Json last = testing::back_up_own_sets(h, sim_, {"png", "videos"}, dest);
  EXPECT_TRUE(last["error"].is_null()) << last.dump();
  EXPECT_EQ(last["completed"], last["total"]);
  testing::expect_byte_identical(sim_, dest / "fjordlight-Screenshots");
  testing::expect_byte_identical(sim_, dest / "fjordlight-Clips");

  // Every Flickr call the sim answered came signed and answered "ok".
  auto calls = sim_.log("role=flickr");
  EXPECT_FALSE(calls.empty());
  for (const auto& e : calls) EXPECT_EQ(e.value("status", 0), 200) << e.dump();
  // Flickr reports a failed method with HTTP 200 and "stat": "fail" in the body, so the status
  // checked above is not enough for REST calls.
  for (const auto& e : sim_.log("path=/services/rest/"))
    EXPECT_EQ(e.value("stat", ""), "ok") << e.dump();

  // The consent report arrives in the background after the sign-in.
  EXPECT_TRUE(testing::wait_for([&] {
    // Exactly one: while there is no row yet the wait goes on, and a consent stored twice would
    // not satisfy it either.
    return count(svc,
                 "SELECT COUNT(*) FROM consents WHERE user_nsid = '61834412@N05' AND "
                 "version = '2026-06-29'") == 1;
  }));

  // Neither the member's Flickr credentials nor the service's own tokens reach the log.
  const std::string log = svc.log();
  // Shows that the log does record requests; without this the absences checked below would also
  // hold for an empty log.
  EXPECT_NE(log.find("POST /api 200"), std::string::npos);
  for (const auto& e : sim_.log("path=/services/rest/")) {
    const std::string token = e.value("oauth_token", "");
    // An empty text is found at position 0 of any string, so a missing token would make the next
    // check fail for a misleading reason.
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(log.find(token), std::string::npos);
  }
  // These are the prefixes of the service's tokens. Looking for them covers the tokens without
  // knowing their values.
  EXPECT_EQ(log.find("tsa1."), std::string::npos);
  EXPECT_EQ(log.find("tsr1."), std::string::npos);
  EXPECT_EQ(log.find(consumer_secret_), std::string::npos);
}

TEST_F(Chain, ExpiredBearerIsRenewedAndARevokedAuthorisationEndsTheSession) {
  // A lifetime of 1 s lets the test outlast the bearer with a sleep of 2.1 s, which leaves more
  // than a second for times kept in whole seconds.
  ServiceUnderTest svc(dir_, sim_, consumer_secret_, {{"ACCESS_TTL", "1"}});
  testing::HeadlessClient h(dir_, svc.base());
  ASSERT_TRUE(h.invoke("login").contains("ok")) << svc.log();
  // Let the one-second bearer lapse; the next call meets 401, renews and goes on.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  Json albums = h.invoke("list_albums");
  ASSERT_TRUE(albums.contains("ok")) << albums.dump();
  // The album list alone would not prove that a renewal took place. The log shows the refresh, and
  // the database a refresh token marked as rotated.
  EXPECT_NE(svc.log().find("POST /auth/refresh 200"), std::string::npos);
  EXPECT_GE(count(svc, "SELECT COUNT(*) FROM refresh_tokens WHERE rotated_at IS NOT NULL"), 1);

  // The access is withdrawn at the sim, not at the service, so the service learns of it only when
  // it next calls Flickr.
  sim_.admin_post("revoke", {{"user", "me"}});
  EXPECT_EQ(h.invoke("list_albums"),
            Json({{"err", "reauth_required"}, {"code", "reauth_required"}}));
}

TEST_F(Chain, ASpentBudgetMakesTheApplicationWaitAndThenFinish) {
  // Photos are resolved from their listing, so two albums cost only a few calls: a budget of two
  // calls per window (the sign-in's two fit in one) is certain to run out during the backup.
  ServiceUnderTest svc(dir_, sim_, consumer_secret_, {{"BUDGET", "2"}, {"BUDGET_WINDOW", "2"}});
  testing::HeadlessClient h(dir_, svc.base());
  ASSERT_TRUE(h.invoke("login").contains("ok"));
  h.listen();
  const fs::path dest = dir_.path() / "Backups";
  Json last = testing::back_up_own_sets(h, sim_, {"png", "exif"}, dest);
  EXPECT_TRUE(last["error"].is_null()) << last.dump();
  EXPECT_EQ(last["completed"], last["total"]);
  // Waiting for the budget must not be booked as a failure of any photo.
  EXPECT_FALSE(last.contains("fail_reasons")) << last.dump();
  // Proves that the budget did run out during the run; otherwise a finished backup would say
  // nothing about waiting.
  EXPECT_NE(svc.log().find("POST /api 429"), std::string::npos);
  testing::expect_byte_identical(sim_, dest / "fjordlight-Screenshots");
}

// ---- Bad input, straight to the service and to the sim -----------------------------------

class BadInput : public ::testing::Test {
 protected:
  // The order of the four members counts, since each later one uses those before it: the sim takes
  // the secret, and the service takes the folder, the sim and the secret.
  std::string consumer_secret_ = random_text();
  testing::Sim sim_{
      {"--items", "60", "--consumer-key", kConsumerKey, "--consumer-secret", consumer_secret_}};
  TempDir dir_;
  // With a grace of 0 a refresh token used again soon counts as reused, and the limit of 4096
  // bytes lies below the 5000 characters that RelayBodies sends as its oversized case.
  ServiceUnderTest svc_{
      dir_, sim_, consumer_secret_, {{"REFRESH_GRACE", "0"}, {"MAX_BODY_BYTES", "4096"}}};

  Json sign_in() { return sign_in_through(svc_, sim_); }

  Json relay(const Json& session, const std::string& method, Json params = Json::object()) {
    return relay_body(session, method, std::move(params));
  }
};

TEST_F(BadInput, BearerTokens) {
  Json session = sign_in();
  ASSERT_TRUE(session.is_object());
  const Json body = relay(session, "flickr.photos.licenses.getInfo");
  // The same body passes with the genuine bearer, so the refusals below can only come from the
  // token.
  ASSERT_EQ(svc_.post("/api", body, session["access_token"]).first, 200);

  const std::string good = session["access_token"];
  std::string tampered = good;
  // Changes one character and keeps the length: an 'x' becomes 'y', anything else becomes 'x', so
  // the result differs whatever the token holds.
  tampered[10] = tampered[10] == 'x' ? 'y' : 'x';
  // The two signed cases separate the key from the time. The token of another key has a far later
  // expiry, so only its signature is wrong. The expired one is signed with the service's own key
  // and must therefore be answered with token_expired, not invalid_token.
  struct Case {
    const char* what;
    std::string bearer;
    std::string error;
  } cases[] = {
      {"none", "", "invalid_token"},
      {"forged", tampered, "invalid_token"},
      {"another service's key",
       service::TokenKey("another-key-0123456789abcdef0123456789")
           .sign_access({"61834412@N05", "f", 4102444800}),
       "invalid_token"},
      {"expired", service::TokenKey(kTokenKey).sign_access({"61834412@N05", "f", 1000}),
       "token_expired"},
      {"a refresh token", session["refresh_token"], "invalid_token"},
  };
  for (const auto& c : cases) {
    auto [status, answer] = svc_.post("/api", body, c.bearer);
    EXPECT_EQ(status, 401) << c.what;
    EXPECT_EQ(answer.value("error", ""), c.error) << c.what;
    // The consent endpoint has to turn away the same bearers, not just the relay.
    auto [cs, ca] = svc_.post("/account/consent", Json{{"version", "1"}}, c.bearer);
    EXPECT_EQ(cs, 401) << c.what;
  }
}

TEST_F(BadInput, AReusedRefreshTokenEndsItsFamily) {
  Json session = sign_in();
  // This first use rotates the token: `renewed` holds its successor, and the session still holds
  // the old one.
  auto [s1, renewed] =
      svc_.post("/auth/refresh", Json{{"refresh_token", session["refresh_token"]}});
  ASSERT_EQ(s1, 200) << renewed.dump();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // past a grace period of 0 s
  auto [s2, reused] = svc_.post("/auth/refresh", Json{{"refresh_token", session["refresh_token"]}});
  EXPECT_EQ(s2, 401);
  EXPECT_EQ(reused.value("error", ""), "refresh_token_reused");
  // The successor was never used before, yet it is refused too: reuse of the old token ended every
  // token descended from the same sign-in. The error differs from the one above, because this
  // token itself was not reused.
  auto [s3, successor] =
      svc_.post("/auth/refresh", Json{{"refresh_token", renewed["refresh_token"]}});
  EXPECT_EQ(s3, 401);
  EXPECT_EQ(successor.value("error", ""), "invalid_refresh_token");
}

TEST_F(BadInput, RelayBodies) {
  Json session = sign_in();
  const std::string bearer = session["access_token"];
  // The photo_id here is the JSON number 1, not the text "1".
  Json other_types = relay(session, "flickr.photos.getInfo", {{"photo_id", 1}});
  Json reserved = relay(session, "flickr.photos.getInfo", {{"oauth_token", "x"}});
  Json no_token = relay(session, "flickr.photos.getInfo");
  no_token.erase("token_secret");
  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"a method that writes", relay(session, "flickr.photos.delete").dump(), 403,
       "method_not_allowed"},
      {"a method of another kind", relay(session, "flickr.auth.oauth.checkToken").dump(), 403,
       "method_not_allowed"},
      {"not JSON", "{\"method\": ", 400, "bad_json"},
      {"not an object", "[1,2]", 400, "bad_json"},
      {"a parameter that is not a string", other_types.dump(), 400, "bad_params"},
      {"a parameter the relay sets", reserved.dump(), 400, "bad_params"},
      {"no token secret", no_token.dump(), 400, "bad_request"},
      {"too large",
       relay(session, "flickr.photos.search", {{"text", std::string(5000, 'a')}}).dump(), 413,
       "too_large"},
  };
  for (const auto& c : cases) {
    // The bearer is valid in each case, so the answer depends on the body alone.
    auto [status, answer] = svc_.post("/api", c.body, bearer);
    EXPECT_EQ(status, c.status) << c.what;
    EXPECT_EQ(answer.value("error", ""), c.error) << c.what;
  }
  // None of them reached Flickr.
  EXPECT_TRUE(sim_.log("path=/services/rest/").empty());

  // After all the refused bodies the service must still answer, and it names the kind of database
  // it runs on.
  auto [hs, health] = [&] {
    httplib::Client c(svc_.base());
    auto r = c.Get("/healthz");
    return std::pair<int, Json>(r ? r->status : 0,
                                r ? Json::parse(r->body, nullptr, false) : Json());
  }();
  EXPECT_EQ(hs, 200);
  EXPECT_EQ(health.value("database", ""), "sqlite");
}

TEST_F(BadInput, FlickrsAnswersThatTheApplicationMustUnderstand) {
  Json session = sign_in();
  const std::string bearer = session["access_token"];
  // Flickr's own rate limit.
  sim_.admin_post(
      "script",
      {{"path", "/services/rest/"},
       {"responses",
        {{{"status", 429}, {"text", "slow down"}, {"headers", {{"Retry-After", "7"}}}}}}});
  // The script holds one answer, so only this call meets it. The comparison covers the whole body:
  // the header's text "7" must arrive as the number 7.
  auto [s1, limited] = svc_.post("/api", relay(session, "flickr.photos.licenses.getInfo"), bearer);
  EXPECT_EQ(s1, 429);
  EXPECT_EQ(limited, Json({{"error", "flickr_rate_limited"}, {"retry_after", 7}}));
  // A wrong token secret: Flickr refuses the signature and the failure passes through.
  Json wrong = relay(session, "flickr.photos.licenses.getInfo");
  wrong["token_secret"] = "0000000000000000";
  auto [s2, refused] = svc_.post("/api", wrong, bearer);
  // A failure Flickr reports in its body is relayed as it came, with status 200, so the caller has
  // to look at "stat" and not only at the status.
  EXPECT_EQ(s2, 200);
  EXPECT_EQ(refused.value("stat", ""), "fail");
  EXPECT_EQ(refused.value("code", 0), 96);
  // The member took the application's access away.
  sim_.admin_post("revoke", {{"user", "me"}});
  auto [s3, gone] = svc_.post("/api", relay(session, "flickr.photos.licenses.getInfo"), bearer);
  // A withdrawn access is the exception to passing failures through: the service turns it into a
  // 401 with an error of its own.
  EXPECT_EQ(s3, 401);
  EXPECT_EQ(gone.value("error", ""), "flickr_reauth_required");
}

TEST_F(BadInput, SignInOnlyWithTheRightKeyAndALoopbackCallback) {
  auto [s1, r1] = svc_.post("/auth/request", Json{{"callback", "https://evil.example/cb"}});
  EXPECT_EQ(s1, 400);
  EXPECT_EQ(r1.value("error", ""), "invalid_callback");
  // The request is complete and well formed, so it is the unknown token that gets it refused.
  auto [s2, r2] = svc_.post(
      "/auth/access",
      Json{{"oauth_token", "72157-forged"}, {"oauth_verifier", "abc"}, {"request_secret", "def"}});
  EXPECT_EQ(s2, 401);
  EXPECT_EQ(r2.value("error", ""), "flickr_refused");

  // A service that holds the wrong consumer secret gets nothing from Flickr.
  TempDir other;
  // Needs a folder of its own: the database is always named service.db, and in dir_ it would be
  // shared with svc_.
  ServiceUnderTest wrong_key(other, sim_, consumer_secret_ + "x");
  auto [s3, r3] = wrong_key.post("/auth/request", Json{{"callback", "http://127.0.0.1:9/cb"}});
  EXPECT_EQ(s3, 502);
  EXPECT_EQ(r3.value("error", ""), "flickr_refused");
  // The last entry belongs to the call just made. Its 401 shows that the sim refused the
  // signature, and the service reported that as a 502 to its own caller.
  auto tries = sim_.log("path=/services/oauth/request_token");
  ASSERT_FALSE(tries.empty());
  EXPECT_EQ(tries.back().value("status", 0), 401);
}

// The sim's side: tampered requests to Flickr's endpoints never succeed.
TEST_F(BadInput, TheFlickrDoubleRefusesEveryWrongSignature) {
  Json session = sign_in();
  httplib::Client c(sim_.base());
  // Each ingredient of the signature is a parameter, so a case can spoil one and keep the others
  // right.
  auto signed_query = [&](const std::string& url, oauth1::Params p, const std::string& secret,
                          const std::string& token_secret) {
    return oauth1::form_encode(oauth1::sign(
        "GET", url, std::move(p), {kConsumerKey, secret, session["token"], token_secret}));
  };
  const std::string rest = sim_.base() + "/services/rest/";
  const oauth1::Params call{{"method", "flickr.photos.licenses.getInfo"}, {"format", "json"}};
  const std::string good = signed_query(rest, call, consumer_secret_, session["token_secret"]);
  auto get = [&](const std::string& query) {
    auto r = c.Get(("/services/rest/?" + query).c_str());
    return r ? Json::parse(r->body, nullptr, false) : Json();
  };
  // Has to come before the cases: it shows that the query is valid and uses up its nonce, which
  // turns the same text into the replay of the first case.
  EXPECT_EQ(get(good).value("stat", ""), "ok");
  // Apart from the replay, each case departs from a valid request in one point: a secret, the
  // address that was signed, or a parameter the signature does not cover.
  struct Case {
    const char* what;
    std::string query;
  } cases[] = {
      {"replayed nonce", good},
      {"wrong consumer secret", signed_query(rest, call, "nope", session["token_secret"])},
      {"wrong token secret", signed_query(rest, call, consumer_secret_, "nope")},
      {"parameter added after signing",
       signed_query(rest, call, consumer_secret_, session["token_secret"]) + "&extras=x"},
      {"signed for another address", signed_query(sim_.base() + "/services/upload/", call,
                                                  consumer_secret_, session["token_secret"])},
  };
  for (const auto& cs : cases) {
    Json answer = get(cs.query);
    EXPECT_EQ(answer.value("stat", ""), "fail") << cs.what;
  }
}

// Two instances on one PostgreSQL database: a sign-in made through one renews through the
// other, and together they never spend more than the key's budget.
TEST(ServiceOnPostgres, TwoInstancesShareRefreshTokensAndTheBudget) {
  service::testing::TempPostgres pg;
  if (!pg.ready()) GTEST_SKIP() << pg.why_not();
  const std::string secret = random_text();
  testing::Sim sim({"--items", "60", "--consumer-key", kConsumerKey, "--consumer-secret", secret});
  TempDir dir;
  // DATABASE replaces the SQLite default for both instances, so rotations and spent calls are kept
  // in one place. The grace of 10 lets one refresh token be presented twice below without counting
  // as reused.
  const std::map<std::string, std::string> shared{
      {"DATABASE", pg.conninfo()}, {"BUDGET", "40"}, {"REFRESH_GRACE", "10"}};
  // Both can use one folder because their log names are random and the SQLite path goes unused.
  ServiceUnderTest a(dir, sim, secret, shared), b(dir, sim, secret, shared);
  ASSERT_FALSE(a.base().empty()) << a.log();
  ASSERT_FALSE(b.base().empty()) << b.log();

  Json session = sign_in_through(a, sim);
  ASSERT_TRUE(session.is_object());
  auto [s1, via_b] = b.post("/auth/refresh", Json{{"refresh_token", session["refresh_token"]}});
  ASSERT_EQ(s1, 200) << via_b.dump();
  // The old token again, now to the other instance: a can know of the rotation done by b only
  // through the shared database.
  auto [s2, via_a] = a.post("/auth/refresh", Json{{"refresh_token", session["refresh_token"]}});
  ASSERT_EQ(s2, 200) << via_a.dump();
  EXPECT_EQ(via_a, via_b);  // the renewal that raced the rotation gets the same pair
  const std::string bearer = via_b["access_token"];

  std::atomic<int> ok{0}, limited{0}, other{0};
  std::vector<std::thread> clients;
  // Eight threads of ten calls make 80, twice the budget. Odd threads use a and even ones b, so
  // each instance gets 40 and could spend the whole budget if it counted alone.
  for (int i = 0; i < 8; ++i)
    clients.emplace_back([&, i] {
      const ServiceUnderTest& svc = i % 2 ? a : b;
      for (int n = 0; n < 10; ++n) {
        int status =
            svc.post("/api", relay_body(session, "flickr.photos.licenses.getInfo"), bearer).first;
        (status == 200 ? ok : status == 429 ? limited : other)++;
      }
    });
  // The counters are final only once every thread has ended.
  for (auto& t : clients) t.join();
  // The sign-in's two calls to Flickr came out of the same budget.
  const size_t signin = sim.log("path=/services/oauth/request_token").size() +
                        sim.log("path=/services/oauth/access_token").size();
  EXPECT_EQ(signin, 2u);
  // With a budget of 40 and 2 calls spent on the sign-in, exactly 38 may succeed and the other 42
  // get 429. Equality catches a budget overspent by two instances as well as one cut short.
  EXPECT_EQ(static_cast<size_t>(ok) + signin, 40u);
  EXPECT_EQ(ok + limited, 80);
  EXPECT_EQ(other, 0);
  // The sim's own count agrees with the successes, so a call answered with 429 was never sent on
  // to Flickr.
  EXPECT_EQ(sim.log("path=/services/rest/").size(), static_cast<size_t>(ok));
}

#endif

}  // namespace
}  // namespace tessary
