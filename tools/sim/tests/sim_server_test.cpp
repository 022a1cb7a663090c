// The sim over HTTP: the service's tokens, the authorisation page, the relay, scripted answers,
// media faults, the request log and the update endpoint.
#include <gtest/gtest.h>

#include <httplib.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <map>

#include <filesystem>
#include <fstream>
#include <thread>

#include "det.hpp"
#include "flickr_api.hpp"
#include "server.hpp"

namespace tessary::sim {
namespace {

// Opens the admin endpoints; the value must match the admin_token that Sim's constructor sets.
const httplib::Headers kAdmin = {{"X-Sim-Admin", "secret"}};

// Runs a SimServer on a thread of its own inside the test process and talks to it over real HTTP.
// Each instance has its own port and state, so tests do not disturb one another.
class Sim {
 public:
  // The comma expression writes the token into the by-value copy of the options before server_ is
  // built from it, so whatever a test passes, kAdmin works.
  explicit Sim(Options o = {}) : server_((o.admin_token = "secret", o)) {
    // Binding comes before the thread starts, so port_ is set before any client or the serving
    // thread needs it.
    port_ = server_.bind();
    // run() occupies its thread until stop() is called. The constructor then waits for running(),
    // so a test's first request finds the server up. The thread holds this, so a Sim has to stay
    // where it was built.
    thread_ = std::thread([this] { server_.run(); });
    while (!server_.running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~Sim() {
    // stop() has to come first: join() waits for run() to return, and destroying a thread that is
    // still joinable would end the process.
    server_.stop();
    thread_.join();
  }
  std::string base() const { return server_.base(); }
  // Every request gets a new client, so a connection that one test step drops or cuts is not
  // reused by the next.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30, 0);
    return c;
  }

  // A status of 0 means that no HTTP answer came back; the json is then null and the other fields
  // are empty.
  struct Answer {
    int status = 0;
    Json json;
    std::string body;
    httplib::Headers headers;
  };
  Answer post(const std::string& path, const Json& body, const httplib::Headers& h = {}) const {
    auto r = client().Post(path.c_str(), h, body.dump(), "application/json");
    return answer(r);
  }
  Answer get(const std::string& path, const httplib::Headers& h = {}) const {
    return answer(client().Get(path.c_str(), h));
  }
  // Checks for 200 itself, so setup steps need no check of their own. Tests that expect an admin
  // call to be refused use post with kAdmin instead.
  Json admin_post(const std::string& path, const Json& body = Json::object()) const {
    Answer a = post(path, body, kAdmin);
    EXPECT_EQ(a.status, 200) << path << " " << a.body;
    return a.json;
  }
  // Does not check the status, so a refused call shows up only in the JSON that the caller
  // examines.
  Json admin_get(const std::string& path) const { return get(path, kAdmin).json; }

  // A Flickr call through the relay with a session's tokens.
  Answer api(const Json& session, const std::string& method,
             const Json& params = Json::object()) const {
    // The bearer token travels in the header and the Flickr token pair in the body, so a test can
    // spoil one and leave the other valid.
    return post("/api",
                Json{{"method", method},
                     {"params", params},
                     {"token", session["token"]},
                     {"token_secret", session["token_secret"]}},
                {{"Authorization", "Bearer " + session["access_token"].get<std::string>()}});
  }

 private:
  static Answer answer(const httplib::Result& r) {
    Answer a;
    if (!r) return a;
    a.status = r->status;
    a.body = r->body;
    a.headers = r->headers;
    // With exceptions turned off, a body that is not JSON, such as a JPEG or an HTML page, gives a
    // discarded value instead of throwing; body still holds the raw bytes.
    a.json = Json::parse(r->body, nullptr, false);
    return a;
  }
  SimServer server_;
  int port_ = -1;
  std::thread thread_;
};

// Gives the digest as hex text, two digits for each of the 32 bytes, to compare with the sha256
// that /_sim/media reports.
std::string sha256_hex(const std::string& s) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += hex_digits(md[i], 2);
  return hex;
}

// Returns the text between "key=" and the next '&' or the end of the URL, without
// percent-decoding, and "" when the key is absent. For "cb?oauth_token=a&oauth_verifier=b" and
// oauth_verifier no '&' follows, so the result is "b".
std::string query_value(const std::string& url, const std::string& key) {
  auto at = url.find(key + "=");
  if (at == std::string::npos) return "";
  auto end = url.find('&', at);
  return url.substr(at + key.size() + 1,
                    end == std::string::npos ? std::string::npos : end - at - key.size() - 1);
}

std::string header(const httplib::Headers& h, const char* name) {
  auto it = h.find(name);
  return it == h.end() ? "" : it->second;
}

// Cuts the base off by length alone, so the URL must begin with sim.base(). What remains is the
// path and query that get expects.
std::string path_of(const Sim& sim, const std::string& url) {
  return url.substr(sim.base().size());
}

TEST(SimService, SignInThroughTheAuthorisationPage) {
  Sim sim;
  auto req = sim.post("/auth/request", {{"callback", "http://127.0.0.1:5555/callback"}});
  ASSERT_EQ(req.status, 200);
  const std::string url = req.json["authorize_url"];
  // rfind with position 0 can match only at the very start, so this is a prefix test.
  ASSERT_EQ(url.rfind(sim.base() + "/", 0), 0u) << url;

  auto page = sim.get(path_of(sim, url));
  ASSERT_EQ(page.status, 302);
  const std::string location = header(page.headers, "Location");
  EXPECT_EQ(location.rfind("http://127.0.0.1:5555/callback?oauth_token=" +
                               req.json["oauth_token"].get<std::string>(),
                           0),
            0u);
  const std::string verifier = query_value(location, "oauth_verifier");
  ASSERT_FALSE(verifier.empty());

  Json access{{"oauth_token", req.json["oauth_token"]},
              {"oauth_verifier", verifier},
              {"request_secret", req.json["request_secret"]}};
  // Each attempt spoils one field and keeps the others valid, so the error must name that field.
  // The exchange that follows succeeds, which shows that a failed attempt does not use up the
  // request token.
  Json wrong = access;
  wrong["oauth_verifier"] = verifier + "x";
  EXPECT_EQ(sim.post("/auth/access", wrong).json["error"], "invalid_verifier");
  wrong = access;
  wrong["request_secret"] = "nope";
  EXPECT_EQ(sim.post("/auth/access", wrong).json["error"], "invalid_request_secret");

  auto session = sim.post("/auth/access", access);
  ASSERT_EQ(session.status, 200);
  EXPECT_EQ(session.json["user_nsid"], "61834412@N05");
  EXPECT_EQ(session.json["username"], "fjordlight");
  EXPECT_EQ(session.json["fullname"], "Anna Lindqvist");
  for (const char* k : {"token", "token_secret", "access_token", "refresh_token"})
    EXPECT_TRUE(session.json[k].is_string() && !session.json[k].get<std::string>().empty()) << k;
  EXPECT_EQ(sim.api(session.json, "flickr.test.login").json["user"]["id"], "61834412@N05");
  // A request token is used once.
  EXPECT_EQ(sim.post("/auth/access", access).json["error"], "invalid_request_token");
  EXPECT_EQ(sim.post("/auth/request", Json::object()).json["error"], "missing_callback");
}

TEST(SimService, DeclinedAuthorisationRedirectsWithoutVerifier) {
  Sim sim;
  // Starts a fresh request each time, opens its authorisation page with the extra query text and
  // returns where the page redirects.
  auto location = [&](const std::string& extra) {
    auto req = sim.post("/auth/request", {{"callback", "http://127.0.0.1:5555/cb?x=1"}});
    auto page = sim.get(path_of(sim, req.json["authorize_url"].get<std::string>() + extra));
    EXPECT_EQ(page.status, 302);
    return header(page.headers, "Location");
  };
  EXPECT_NE(location("").find("oauth_verifier="), std::string::npos);
  EXPECT_EQ(location("&decline=1").find("oauth_verifier"), std::string::npos);
  // The callback already has a query, so the sim's parameters must be joined with '&' rather than
  // a second '?'.
  EXPECT_EQ(location("").rfind("http://127.0.0.1:5555/cb?x=1&oauth_token=", 0), 0u);
  // The query parameter declined a single authorisation; this changes the default for those that
  // follow, and "decline=0" on the next line but one still overrides it.
  sim.admin_post("/_sim/auth", {{"decline", true}});
  EXPECT_EQ(location("").find("oauth_verifier"), std::string::npos);
  EXPECT_NE(location("&decline=0").find("oauth_verifier="), std::string::npos);
  // An unknown request token has no callback to go back to, so the answer is an error and not a
  // redirect.
  EXPECT_EQ(sim.get("/services/oauth/authorize?oauth_token=unknown").status, 400);
}

TEST(SimService, BearerTokensExpireAndRenew) {
  Sim sim;
  // "rich" names a role among the sim's members; the session that comes back carries that member's
  // real username.
  Json s = sim.admin_post("/_sim/session", {{"user", "rich"}});
  EXPECT_EQ(s["username"], "jberg_photos");
  EXPECT_EQ(sim.api(s, "flickr.test.login").status, 200);

  Json no_bearer = s;
  no_bearer["access_token"] = "";
  // Comparing the whole object also proves that the error carries no further fields.
  EXPECT_EQ(sim.api(no_bearer, "flickr.test.login").json, Json({{"error", "invalid_token"}}));

  // Ages the bearer tokens already issued. The answer must now be token_expired, distinct from the
  // invalid_token given for an unknown one, since only the first calls for a renewal.
  sim.admin_post("/_sim/expire-bearers");
  auto expired = sim.api(s, "flickr.test.login");
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(expired.json["error"], "token_expired");

  // Two renewals with the same refresh token both succeed (clients renew concurrently).
  auto r1 = sim.post("/auth/refresh", {{"refresh_token", s["refresh_token"]}});
  auto r2 = sim.post("/auth/refresh", {{"refresh_token", s["refresh_token"]}});
  ASSERT_EQ(r1.status, 200);
  ASSERT_EQ(r2.status, 200);
  EXPECT_NE(r1.json["access_token"], r2.json["access_token"]);
  // Only the bearer token is replaced; the Flickr token pair in s goes on working with the new
  // one.
  s["access_token"] = r2.json["access_token"];
  EXPECT_EQ(sim.api(s, "flickr.test.login").status, 200);
  EXPECT_EQ(sim.post("/auth/refresh", {{"refresh_token", "bogus"}}).status, 401);
}

TEST(SimService, ShortBearerLifetimeFromTheCommandLine) {
  Options o;
  // With a lifetime of zero the bearer token has already expired when it is first used.
  o.bearer_ttl_s = 0;
  Sim sim(o);
  Json s = sim.admin_post("/_sim/session");
  EXPECT_EQ(sim.api(s, "flickr.test.login").json["error"], "token_expired");
}

TEST(SimService, RevokedFlickrAuthorisationNeedsANewSignIn) {
  Sim sim;
  // Kept through the whole test: revoking hits the tokens issued so far, a later sign-in gets
  // working ones, and lifting the revocation makes this old session valid again.
  Json old_session = sim.admin_post("/_sim/session");
  sim.admin_post("/_sim/revoke", {{"user", "fjordlight"}});
  auto r = sim.api(old_session, "flickr.photosets.getList");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.json, Json({{"error", "flickr_reauth_required"}}));
  Json fresh = sim.admin_post("/_sim/session");
  EXPECT_EQ(sim.api(fresh, "flickr.photosets.getList").json["stat"], "ok");
  // "me" and "fjordlight" stand for the same member, so the revocation made under one name can be
  // lifted under the other.
  sim.admin_post("/_sim/revoke", {{"user", "me"}, {"revoked", false}});
  EXPECT_EQ(sim.api(old_session, "flickr.photosets.getList").status, 200);

  Json forged = fresh;
  forged["token_secret"] = "0000";
  auto bad = sim.api(forged, "flickr.test.login");
  // A bad token secret is an error from Flickr, passed on as status 200 with a failure code in the
  // body, unlike the service's own 401 for a revoked authorisation.
  EXPECT_EQ(bad.status, 200);
  EXPECT_EQ(bad.json["code"], 98);
}

TEST(SimService, RateLimitPerBearerToken) {
  Options o;
  o.rate_limit = 2;
  o.rate_window_s = 60;
  Sim sim(o);
  // Both sessions belong to the same member but hold different bearer tokens, which is what the
  // limit counts by.
  Json a = sim.admin_post("/_sim/session"), b = sim.admin_post("/_sim/session");
  EXPECT_EQ(sim.api(a, "flickr.test.login").status, 200);
  EXPECT_EQ(sim.api(a, "flickr.test.login").status, 200);
  auto limited = sim.api(a, "flickr.test.login");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.json["error"], "rate_limited");
  ASSERT_TRUE(limited.json["retry_after"].is_number_integer());
  // The wait cannot be longer than the 60-second window and must be at least one second, so that a
  // client does not retry at once.
  EXPECT_GE(limited.json["retry_after"].get<int>(), 1);
  EXPECT_LE(limited.json["retry_after"].get<int>(), 60);
  EXPECT_EQ(sim.api(b, "flickr.test.login").status, 200);  // another token has its own budget

  // The limit stays in force and the call is still refused; only the hint is left out of the
  // answer.
  sim.admin_post("/_sim/rate-limit", {{"retry_after", false}});
  EXPECT_FALSE(sim.api(a, "flickr.test.login").json.contains("retry_after"));
  // A limit of 0 turns limiting off, even for a token that has already used up its budget.
  sim.admin_post("/_sim/rate-limit", {{"limit", 0}});
  EXPECT_EQ(sim.api(a, "flickr.test.login").status, 200);
}

TEST(SimService, RelayRejectsMalformedBodiesAndRecordsConsent) {
  Sim sim;
  Json s = sim.admin_post("/_sim/session");
  const httplib::Headers bearer = {
      {"Authorization", "Bearer " + s["access_token"].get<std::string>()}};
  // The bearer token is valid, so only the body can be at fault: an array in place of an object,
  // missing tokens, a method that is a number, and params that are a string.
  for (const Json& body :
       {Json::array(), Json{{"method", "flickr.test.login"}},
        Json{{"method", 5}, {"token", "a"}, {"token_secret", "b"}},
        Json{{"method", "x"}, {"params", "p"}, {"token", "a"}, {"token_secret", "b"}}})
    EXPECT_EQ(sim.post("/api", body, bearer).json["error"], "bad_request") << body.dump();
  // The request is well formed but the method is not one the sim answers, so the refusal is a
  // Flickr error code and not bad_request.
  EXPECT_EQ(sim.api(s, "flickr.photos.getExif").json["code"], 112);

  EXPECT_EQ(sim.post("/account/consent", {{"version", "2024-05"}}).status, 401);
  EXPECT_EQ(sim.post("/account/consent", {{"version", "2024-05"}}, bearer).status, 200);
  EXPECT_EQ(sim.post("/account/consent", Json::object(), bearer).json["error"], "missing_version");
  // Of the three attempts only the one with both a bearer token and a version is recorded, hence a
  // single entry.
  Json consents = sim.admin_get("/_sim/consents");
  ASSERT_EQ(consents.size(), 1u);
  EXPECT_EQ(consents[0]["user_nsid"], "61834412@N05");
  EXPECT_EQ(consents[0]["version"], "2024-05");
}

TEST(SimScripts, AnswersComeInOrderThenNormalServiceResumes) {
  Sim sim;
  Json s = sim.admin_post("/_sim/session");
  const std::string photo = sim.admin_get("/_sim/catalogue")["special_items"]["png"][0];
  // The steps are used up in order by calls that match the path, the method and the photo. With
  // the repeat of 2 counted twice they cover 1 + 1 + 1 + 2 + 1 = 6 calls; the seventh gets the
  // normal answer.
  sim.admin_post("/_sim/script",
                 {{"path", "/api"},
                  {"flickr_method", "flickr.photos.getSizes"},
                  {"params", {{"photo_id", photo}}},
                  {"responses",
                   {{{"status", 429}, {"json", {{"error", "rate_limited"}, {"retry_after", 1}}}},
                    {{"status", 500}, {"text", "<html>oops</html>"}, {"content_type", "text/html"}},
                    {{"pass", true}},
                    {{"status", 200},
                     {"json", {{"stat", "fail"}, {"code", 1}, {"message", "Photo not found"}}},
                     {"repeat", 2}},
                    {{"drop", true}}}}});
  // Other methods and other photos are not affected.
  EXPECT_EQ(sim.api(s, "flickr.photos.getInfo", {{"photo_id", photo}}).json["stat"], "ok");
  // This call and the one before it must not use up a step, or the first call() below would not
  // get the 429.
  EXPECT_EQ(sim.api(s, "flickr.photos.getSizes", {{"photo_id", "52000000100"}}).json["stat"], "ok");

  auto call = [&] { return sim.api(s, "flickr.photos.getSizes", {{"photo_id", photo}}); };
  auto a1 = call();
  EXPECT_EQ(a1.status, 429);
  EXPECT_EQ(a1.json["retry_after"], 1);
  auto a2 = call();
  EXPECT_EQ(a2.status, 500);
  EXPECT_EQ(a2.body, "<html>oops</html>");
  EXPECT_EQ(header(a2.headers, "Content-Type"), "text/html");
  // The "pass" step is spent like the others but lets the real handler answer.
  EXPECT_EQ(call().json["stat"], "ok");
  EXPECT_EQ(call().json["message"], "Photo not found");
  EXPECT_EQ(call().json["message"], "Photo not found");
  EXPECT_EQ(call().status, 0) << "the connection is closed without an answer";
  EXPECT_EQ(call().json["stat"], "ok");
  // A finished script stays in the list with nothing remaining; a reset is what clears it.
  EXPECT_EQ(sim.admin_get("/_sim/script")[0]["remaining"], 0);

  // Scripts take effect before any token check, on any path.
  sim.admin_post("/_sim/script", {{"path", "/auth/refresh"}, {"responses", {{{"status", 503}}}}});
  // The refresh token is valid, so the 503 can come only from the script. With its one step spent,
  // the same request then succeeds.
  EXPECT_EQ(sim.post("/auth/refresh", {{"refresh_token", s["refresh_token"]}}).status, 503);
  EXPECT_EQ(sim.post("/auth/refresh", {{"refresh_token", s["refresh_token"]}}).status, 200);
  // A script without responses is refused; post is used because admin_post would report the 400 as
  // a failure.
  EXPECT_EQ(sim.post("/_sim/script", {{"path", "/api"}}, kAdmin).status, 400);
}

TEST(SimLog, RecordsWhatWasSentInOrder) {
  Sim sim;
  Json s = sim.admin_post("/_sim/session");
  sim.api(s, "flickr.photosets.getList", {{"user_id", s["user_nsid"]}});
  sim.api(s, "flickr.photos.getNotInSet", {{"per_page", "1"}});
  sim.post("/auth/refresh", {{"refresh_token", "x"}});
  sim.get("/1/nothing.jpg");

  Json log = sim.admin_get("/_sim/log");
  // Four entries for the four calls above: refused and unmatched requests are logged too, while
  // the admin calls that made the session and read the log are not.
  ASSERT_EQ(log["entries"].size(), 4u);
  const Json& first = log["entries"][0];
  EXPECT_EQ(first["path"], "/api");
  EXPECT_EQ(first["role"], "service");
  EXPECT_EQ(first["flickr_method"], "flickr.photosets.getList");
  EXPECT_EQ(first["params"], Json({{"user_id", s["user_nsid"]}}));
  EXPECT_EQ(first["authorization"], "Bearer " + s["access_token"].get<std::string>());
  EXPECT_EQ(first["token"], s["token"]);
  EXPECT_EQ(first["status"], 200);
  EXPECT_EQ(log["entries"][2]["body"], Json({{"refresh_token", "x"}}));
  // A request without the header is logged with an explicit null.
  EXPECT_EQ(log["entries"][2]["authorization"], nullptr);
  EXPECT_EQ(log["entries"][3]["role"], "media");
  EXPECT_EQ(log["entries"][3]["status"], 404);
  EXPECT_LT(first["seq"].get<uint64_t>(), log["entries"][1]["seq"].get<uint64_t>());

  Json only = sim.admin_get("/_sim/log?flickr_method=flickr.photos.getNotInSet");
  ASSERT_EQ(only["entries"].size(), 1u);
  // "next" works as a cursor: passing it back as "since" returns only what was logged after this
  // reading, here nothing.
  const uint64_t next = log["next"];
  EXPECT_TRUE(sim.admin_get("/_sim/log?since=" + std::to_string(next))["entries"].empty());
  EXPECT_EQ(sim.client().Delete("/_sim/log", kAdmin)->status, 200);
  EXPECT_TRUE(sim.admin_get("/_sim/log")["entries"].empty());
}

// Width and height from a baseline JPEG's frame header (0xFFC0), or {0, 0}.
std::pair<int, int> jpeg_frame_size(const std::string& b) {
  auto at = b.find("\xFF\xC0");
  // The last byte read is at + 8, so nine bytes from the marker on must be present.
  if (at == std::string::npos || at + 9 > b.size()) return {0, 0};
  auto u16 = [&](size_t i) {
    // Plain char may be signed, and a byte of 0x80 or more would then turn negative and spoil the
    // result. A height of 128 is stored as 00 80, and a width of 300 as 01 2C: (1 << 8) | 44.
    return (static_cast<unsigned char>(b[i]) << 8) | static_cast<unsigned char>(b[i + 1]);
  };
  // After the two marker bytes come a two-byte length and one byte of precision, then the height
  // at offset 5 and the width at offset 7. The pair is returned width first.
  return {u16(at + 7), u16(at + 5)};
}

TEST(SimPlaceholders, OneStablePicturePerSeedAndSize) {
  Sim sim;
  auto a = sim.get("/seed/tessary-login-1-2026-12-15/300/128");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(header(a.headers, "Content-Type"), "image/jpeg");
  EXPECT_EQ(jpeg_frame_size(a.body), std::make_pair(300, 128));
  EXPECT_EQ(sim.get("/seed/tessary-login-1-2026-12-15/300/128").body, a.body);
  EXPECT_NE(sim.get("/seed/tessary-login-2-2026-12-15/300/128").body, a.body);
  EXPECT_EQ(jpeg_frame_size(sim.get("/seed/tessary-ph-7-0/1/1").body), std::make_pair(1, 1));
  // A zero width and a height of 4097 fall outside the accepted range and give 400, while the path
  // below lacks its height and matches no picture at all, so it gives 404.
  for (const char* bad : {"/seed/x/0/10", "/seed/x/10/4097"})
    EXPECT_EQ(sim.get(bad).status, 400) << bad;
  EXPECT_EQ(sim.get("/seed/x/10").status, 404);

  Json log = sim.admin_get("/_sim/log?role=placeholder");
  // The four pictures and the two refused sizes make six; the 404 path does not count as a
  // placeholder request.
  EXPECT_EQ(log["entries"].size(), 6u);
}

TEST(SimAdmin, NeedsTheToken) {
  Sim sim;
  EXPECT_EQ(sim.get("/_sim/health").status, 403);
  EXPECT_EQ(sim.get("/_sim/health", {{"X-Sim-Admin", "wrong"}}).status, 403);
  EXPECT_EQ(sim.get("/_sim/health", kAdmin).status, 200);
  // The token is right here, so the 404 is about the unknown user and not about access.
  EXPECT_EQ(sim.post("/_sim/session", {{"user", "nobody"}}, kAdmin).status, 404);
}

// GoogleTest builds a new fixture for each test, so every test has its own server, session and
// media faults. sim_ is declared before session_ because the constructor needs a running server to
// create the session.
class SimMediaHttp : public ::testing::Test {
 protected:
  SimMediaHttp() : sim_(options()) { session_ = sim_.admin_post("/_sim/session"); }
  static Options options() {
    Options o;
    // The tests compare these with the bytes they receive: 24 MB for the big video and 256 KB for
    // an ordinary one.
    o.big_video_mb = 24;
    o.video_kb = 256;
    return o;
  }
  // Asks the relay for the photo's sizes, as a client would, and returns the path of the one with
  // this label. A missing label fails the test and returns "".
  std::string source(const std::string& photo_id, const std::string& label) const {
    Json sizes = sim_.api(session_, "flickr.photos.getSizes", {{"photo_id", photo_id}}).json;
    for (const auto& s : sizes["sizes"]["size"])
      if (s["label"] == label) return path_of(sim_, s["source"]);
    ADD_FAILURE() << "no " << label << " for " << photo_id;
    return "";
  }
  // GET streamed into memory: the bytes that arrived and whether the transfer completed.
  std::pair<std::string, bool> fetch(const std::string& path, int* status = nullptr) const {
    std::string got;
    // The receiver keeps each piece as it arrives, so the bytes before a cut survive even when the
    // transfer fails and there is no response to read them from. Returning true asks for more.
    auto r = sim_.client().Get(path.c_str(), [&](const char* d, size_t n) {
      got.append(d, n);
      return true;
    });
    // A broken transfer gives 0 here, even if a status line had already arrived.
    if (status) *status = r ? r->status : 0;
    return {got, static_cast<bool>(r)};
  }
  Sim sim_;
  Json session_;
};

TEST_F(SimMediaHttp, StreamsLargeFilesByteForByte) {
  const std::string photo = sim_.admin_get("/_sim/catalogue")["special_items"]["big_video"][0];
  const std::string path = source(photo, "Video Original");
  Json meta = sim_.admin_get("/_sim/media?url=" + sim_.base() + path);
  // 24u << 20 is 24 × 1,048,576 = 25,165,824 bytes.
  ASSERT_EQ(meta["size"], 24u << 20);
  auto r = sim_.client().Head(path.c_str());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_header_value("Content-Length"), std::to_string(24u << 20));
  auto [body, complete] = fetch(path);
  ASSERT_TRUE(complete);
  EXPECT_EQ(body.size(), 24u << 20);
  EXPECT_EQ(sha256_hex(body), meta["sha256"]);

  auto part = sim_.client().Get(path.c_str(), {{"Range", "bytes=1000-1999"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  // Both ends of a byte range are included, so 1000-1999 is 1000 bytes. Comparing inside
  // EXPECT_TRUE keeps binary data out of the failure message.
  EXPECT_TRUE(part->body == body.substr(1000, 1000));
}

TEST_F(SimMediaHttp, StatusFaultsHitTheFirstRequestsOfAFile) {
  const std::string a = source("52000000100", "Large"), b = source("52000000101", "Large");
  // With per_file each file has its own count of 2, so the failures of the first path must not use
  // up those of the second.
  sim_.admin_post("/_sim/media-fault",
                  {{"fault", "status"}, {"status", 503}, {"per_file", true}, {"count", 2}});
  for (const auto& path : {a, b}) {
    int st = 0;
    fetch(path, &st);
    EXPECT_EQ(st, 503);
    fetch(path, &st);
    EXPECT_EQ(st, 503);
    auto [body, ok] = fetch(path, &st);
    EXPECT_EQ(st, 200);
    EXPECT_EQ(sha256_hex(body), sim_.admin_get("/_sim/media?path=" + path)["sha256"]);
  }
  // Clears the first fault so that the next part sees only its own.
  sim_.client().Delete("/_sim/media-fault", kAdmin);
  sim_.admin_post("/_sim/media-fault",
                  {{"path", a}, {"fault", "status"}, {"status", 500}, {"body", "json"}});
  auto r = sim_.client().Get(a.c_str());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(Json::parse(r->body)["error"], "injected fault");
  // Without a count the fault applies to one request, so the second is served normally.
  EXPECT_EQ(sim_.client().Get(a.c_str())->status, 200);
}

TEST_F(SimMediaHttp, BrokenBodies) {
  const std::string photo = sim_.admin_get("/_sim/catalogue")["special_items"]["video_all"][0];
  const std::string path = source(photo, "Video Original");
  // Fetched before any fault is set, as the reference for the broken transfers below.
  const std::string whole = fetch(path).first;
  ASSERT_EQ(whole.size(), 256u * 1024);

  sim_.admin_post("/_sim/media-fault",
                  {{"photo_id", photo}, {"fault", "truncate"}, {"after_bytes", 10000}});
  auto [cut, cut_complete] = fetch(path);
  EXPECT_FALSE(cut_complete);
  // Exactly the first 10000 bytes arrive, and the missing rest is what marks the transfer as
  // incomplete.
  EXPECT_TRUE(cut == whole.substr(0, 10000));

  sim_.admin_post("/_sim/media-fault",
                  {{"path", path}, {"fault", "reset"}, {"after_bytes", 70000}});
  auto [reset, reset_complete] = fetch(path);
  EXPECT_FALSE(reset_complete);
  // A connection reset can discard data that was sent but not yet read, so only an upper bound
  // holds here.
  EXPECT_LE(reset.size(), 70000u);

  sim_.admin_post("/_sim/media-fault",
                  {{"path", path}, {"fault", "stall"}, {"after_bytes", 5000}, {"stall_ms", 300}});
  auto [stalled, stalled_complete] = fetch(path);
  // The pause of 300 ms is far below the client's 30-second read timeout, so the body arrives late
  // but whole.
  EXPECT_TRUE(stalled_complete);
  EXPECT_TRUE(stalled == whole);
  EXPECT_TRUE(fetch(path).second);

  Json log = sim_.admin_get("/_sim/log?role=media&path=" + path);
  std::vector<std::string> faults;
  // The log also holds the undisturbed fetches of this path, the first and the last, which have no
  // "fault" field.
  for (const auto& e : log["entries"])
    if (e.contains("fault")) faults.push_back(e["fault"]);
  EXPECT_EQ(faults, (std::vector<std::string>{"truncate", "reset", "stall"}));
}

TEST(SimAdmin, ResetRestoresTheStartUpFaults) {
  Options o;
  // The first request for each media file fails, as a fault set from the options and not through
  // the admin API.
  o.media_5xx_first = 1;
  Sim sim(o);
  Json s = sim.admin_post("/_sim/session");
  const std::string photo = sim.admin_get("/_sim/catalogue")["special_items"]["exif"][0];
  const std::string path = path_of(sim, sim.api(s, "flickr.photos.getSizes", {{"photo_id", photo}})
                                            .json["sizes"]["size"][0]["source"]);
  EXPECT_EQ(sim.get(path).status, 503);
  EXPECT_EQ(sim.get(path).status, 200);
  // Leaves a revocation and an unused script behind, so that the reset has something to undo
  // besides the media counts.
  sim.admin_post("/_sim/revoke", {{"user", "me"}});
  sim.admin_post("/_sim/script", {{"path", "/api"}, {"responses", {{{"status", 500}}}}});

  sim.admin_post("/_sim/reset");
  EXPECT_TRUE(sim.admin_get("/_sim/log")["entries"].empty());
  EXPECT_TRUE(sim.admin_get("/_sim/script").empty());
  // The same session is used again: a reset does not invalidate the tokens handed out before it.
  EXPECT_EQ(sim.api(s, "flickr.test.login").status, 200);  // script gone, revocation lifted
  EXPECT_EQ(sim.get(path).status, 503);                    // every file starts afresh
  EXPECT_EQ(sim.get(path).status, 200);
}

TEST(SimUpdates, ServesTheUpdateDirectory) {
  // The process id in the name keeps test runs that overlap from sharing a directory.
  const auto dir =
      std::filesystem::temp_directory_path() / ("sim-updates-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "linux-x86_64");
  // The port is not known yet, so the manifest holds {{sim_base}}, which the server replaces with
  // its own address when it serves the file. The unnamed stream closes at the end of the
  // statement, so the text is on disk before the server starts.
  std::ofstream(dir / "linux-x86_64" / "latest.json")
      << R"({"version":"1.1.0","platforms":{"linux-x86_64":{"url":"{{sim_base}}/app/linux-x86_64/pkg.tar.gz","signature":"sig"}}})";
  std::ofstream(dir / "linux-x86_64" / "pkg.tar.gz", std::ios::binary) << std::string(300000, 'p');
  std::ofstream(dir / "linux-x86_64" / "pkg.tar.gz.sig") << "untrusted comment: x\nRWQ=\n";
  Options o;
  o.update_dir = dir.string();
  {
    // The inner block ends the server before its directory is removed.
    Sim sim(o);
    auto latest = sim.get("/app/linux-x86_64/latest.json");
    ASSERT_EQ(latest.status, 200);
    const std::string url = latest.json["platforms"]["linux-x86_64"]["url"];
    EXPECT_EQ(url, sim.base() + "/app/linux-x86_64/pkg.tar.gz");
    auto pkg = sim.get(path_of(sim, url));
    EXPECT_EQ(pkg.status, 200);
    EXPECT_EQ(pkg.body, std::string(300000, 'p'));
    EXPECT_EQ(sim.get("/app/linux-x86_64/pkg.tar.gz.sig").body, "untrusted comment: x\nRWQ=\n");
    EXPECT_EQ(sim.get("/app/darwin-aarch64/latest.json").status, 404);
    // A path that climbs out of /app with ".." must not reach a file.
    EXPECT_EQ(sim.get("/app/../linux-x86_64/latest.json").status, 404);
  }
  std::filesystem::remove_all(dir);
  Sim without;
  EXPECT_EQ(without.get("/app/linux-x86_64/latest.json").status, 404);
}

TEST(SimTouch, ATouchedSetsStampMovesOnAloneUntilReset) {
  Sim sim;
  Json s = sim.admin_post("/_sim/session");
  // Maps each set's id to its date_update as the API lists it at that moment.
  auto stamps = [&] {
    std::map<std::string, std::string> out;
    auto r = sim.api(s, "flickr.photosets.getList", {{"user_id", s["user_nsid"]}});
    for (const auto& set : r.json["photosets"]["photoset"])
      out[set["id"].get<std::string>()] = set["date_update"].get<std::string>();
    return out;
  };
  const auto before = stamps();
  ASSERT_GE(before.size(), 2u);
  const std::string touched = before.begin()->first;

  Json answer = sim.admin_post("/_sim/touch-set", {{"id", touched}});
  auto after = stamps();
  EXPECT_EQ(answer["date_update"], after[touched]);
  // The stamps are decimal strings, so they are compared as numbers; text order would put "9"
  // after "10".
  EXPECT_GT(std::stoll(after[touched]), std::stoll(before.at(touched)));
  sim.admin_post("/_sim/touch-set", {{"id", touched}});
  auto twice = stamps();
  // The two touches follow one another at once, so the stamp has to grow even within the same
  // second.
  EXPECT_GT(std::stoll(twice[touched]), std::stoll(after[touched])) << "every touch moves it on";
  for (const auto& [id, stamp] : before) {
    if (id != touched) {
      EXPECT_EQ(twice[id], stamp) << id;
    }
  }

  EXPECT_EQ(sim.post("/_sim/touch-set", {{"id", "72157000000000000"}}, kAdmin).status, 404);
  sim.admin_post("/_sim/reset");
  EXPECT_EQ(stamps(), before);
}

TEST(SimTouch, APhotoAddedToASetLeavesNotInSetAndMovesTheSetsFacts) {
  Sim sim;
  Json s = sim.admin_post("/_sim/session");
  Json set;
  const Json catalogue = sim.admin_get("/_sim/catalogue");
  // Takes the first set tagged "ordinary" that belongs to the "me" member; once set is filled,
  // is_null() keeps later matches from replacing it.
  for (const auto& m : catalogue["members"])
    if (m["role"] == "me")
      for (const auto& one : m["sets"])
        if (one["tag"] == "ordinary" && set.is_null()) set = one;
  ASSERT_FALSE(set.is_null());
  const std::string id = set["id"];
  // Returns a copy of the set's current row, since the answer it comes from is gone when the
  // lambda returns, or null if the set is not listed.
  auto row = [&] {
    auto r = sim.api(s, "flickr.photosets.getList", {{"user_id", s["user_nsid"]}});
    for (const auto& one : r.json["photosets"]["photoset"])
      if (one["id"] == id) return Json(one);
    return Json();
  };
  auto ids = [&](const std::string& method, Json params, const char* key) {
    std::vector<std::string> out;
    params["per_page"] = "7";  // several pages, so that an item moved shifts the later pages
    for (int page = 1;; ++page) {
      params["page"] = std::to_string(page);
      auto r = sim.api(s, method, params);
      for (const auto& p : r.json[key]["photo"]) out.push_back(p["id"]);
      // The page count is read anew from each answer. Ten photos at 7 a page make 2 pages, so the
      // loop returns after page 2; a list with no pages returns after the first request.
      if (page >= r.json[key]["pages"].get<int>()) return out;
    }
  };
  auto not_in_set = [&] { return ids("flickr.photos.getNotInSet", Json::object(), "photos"); };
  auto in_set = [&] {
    return ids("flickr.photosets.getPhotos", {{"photoset_id", id}}, "photoset");
  };
  const Json row_before = row();
  EXPECT_EQ(row_before["date_update"], set["date_update"]);
  const auto loose_before = not_in_set(), set_before = in_set();
  // Ten loose photos fill more than one page of 7, and the eight left after two moves still do, so
  // paging is exercised before and after.
  ASSERT_GE(loose_before.size(), 10u);

  // Twice: the newest loose photo each time, last in the set.
  std::vector<std::string> added;
  for (int n = 1; n <= 2; ++n) {
    Json answer = sim.admin_post("/_sim/add-to-set", {{"id", id}});
    added.push_back(answer["photo_id"]);
    // The loose list runs newest first, so the first move takes element 0 and the second element
    // 1.
    EXPECT_EQ(answer["photo_id"], loose_before[static_cast<size_t>(n - 1)]);
    const Json now = row();
    EXPECT_EQ(answer["date_update"], now["date_update"]);
    EXPECT_GT(std::stoll(now["date_update"].get<std::string>()),
              std::stoll(row_before["date_update"].get<std::string>()));
    // An item may count as a photo or a video, so only the sum of the two is sure to grow by one
    // with each move.
    EXPECT_EQ(now["photos"].get<int>() + now["videos"].get<int>(),
              row_before["photos"].get<int>() + row_before["videos"].get<int>() + n);
  }
  auto set_after = set_before;
  set_after.insert(set_after.end(), added.begin(), added.end());
  EXPECT_EQ(in_set(), set_after);
  // The remaining loose photos keep their order, with just the two at the front gone.
  EXPECT_EQ(not_in_set(), std::vector<std::string>(loose_before.begin() + 2, loose_before.end()));

  EXPECT_EQ(sim.post("/_sim/add-to-set", {{"id", "72157000000000000"}}, kAdmin).status, 404);
  sim.admin_post("/_sim/reset");
  // The reset has to undo all three effects: the set's row, the loose list and the set's contents.
  EXPECT_EQ(row(), row_before);
  EXPECT_EQ(not_in_set(), loose_before);
  EXPECT_EQ(in_set(), set_before);
}

}  // namespace
}  // namespace tessary::sim
