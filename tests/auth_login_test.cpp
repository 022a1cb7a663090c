// Sign-in through the browser against tessary-sim as service and Flickr, with a test opener that
// plays the browser: it follows the authorisation page's redirect to the loopback callback.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "auth/connected_page.hpp"
#include "auth/login.hpp"
#include "support/fixtures.hpp"
#include "support/invoke.hpp"
#include "support/scripted_server.hpp"
#include "support/sim.hpp"

using namespace tessary;
using namespace std::chrono_literals;
using tessary::testing::Sim;
using tessary::testing::StderrToFile;
using tessary::testing::TestApp;

namespace {

struct Url {
  std::string host;
  int port = 0;
  std::string target;  // path and query
};

Url parse_url(const std::string& url) {
  Url u;
  auto rest = url.substr(url.find("://") + 3);
  auto slash = rest.find('/');
  auto hostport = rest.substr(0, slash);
  u.target = slash == std::string::npos ? "/" : rest.substr(slash);
  auto colon = hostport.rfind(':');
  u.host = hostport.substr(0, colon);
  u.port = std::stoi(hostport.substr(colon + 1));
  return u;
}

// Sends raw bytes to 127.0.0.1:port and answers everything the server sent back.
std::string raw_exchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);  // all sent: the server sees the end of the request at once
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return answer;
}

std::string get_request(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/html\r\n\r\n";
}

// Plays the user's browser: opens the authorisation page, optionally first sends other requests
// to the callback port, then follows the redirect.
class BrowserOpener final : public platform::Opener {
 public:
  // Called with the callback port and the redirect target before the redirect is followed.
  std::function<void(int port, const std::string& target)> before_callback;
  // Rewrites the redirect's target (to play a different callback).
  std::function<std::string(const std::string&)> rewrite;
  bool follow = true;

  // The browser's thread uses this object; it must end before the object goes.
  ~BrowserOpener() {
    for (auto& t : threads_) t.join();
  }

  Status open(const std::string& target) override {
    opened.push_back(target);
    threads_.emplace_back([this, target] {
      Url page = parse_url(target);
      httplib::Client c(page.host, page.port);
      auto r = c.Get(page.target.c_str());
      if (!r || r->status != 302) {
        answer.set_value("no redirect");
        return;
      }
      Url cb = parse_url(r->get_header_value("Location"));
      callback_target = cb.target;
      if (before_callback) before_callback(cb.port, cb.target);
      if (!follow) {
        answer.set_value("");
        return;
      }
      std::string t = rewrite ? rewrite(cb.target) : cb.target;
      answer.set_value(raw_exchange(cb.port, get_request(t)));
    });
    return {};
  }

  std::vector<std::thread> threads_;
  std::vector<std::string> opened;
  std::string callback_target;
  std::promise<std::string> answer;
};

// The same App with another opener, whose sign-ins wait 20 seconds for the browser.
app::App with_opener(const app::App& a, platform::Opener& opener) {
  return app::App{{.config = a.config,
                   .service_url = a.service_url,
                   .site_url = a.site_url,
                   .update_url = a.update_url,
                   .media_url = a.media_url,
                   .credentials = a.credentials,
                   .opener = opener,
                   .events = a.events,
                   .runtime = a.runtime,
                   .sleeper = a.sleeper,
                   .quit = a.quit,
                   .executable_path = a.executable_path,
                   .http = a.http,
                   .relay = a.relay},
                  a.service,
                  a.session,
                  a.cancel,
                  a.own_key,
                  a.sign_out_watch,
                  20s};
}

class Login : public ::testing::Test {
 protected:
  Sim sim{{"--items", "60"}};
  TestApp t{sim.base()};
  BrowserOpener browser;
  auth::LoginContext ctx() {
    return auth::LoginContext{*t.http, sim.base(), browser, t.credentials, t.runtime, 20s};
  }
  std::string browser_saw() {
    auto f = browser.answer.get_future();
    if (f.wait_for(20s) != std::future_status::ready) return "browser timed out";
    return f.get();
  }
};

TEST_F(Login, SignsInSavesTheSessionAndShowsTheConnectedPage) {
  // The address the browser was asked to open is told as opened (the window offers it later, in
  // case that browser never showed), never as unopened.
  std::vector<std::string> opened, unopened;
  auto c = ctx();
  c.on_opened = [&](const std::string& address) { opened.push_back(address); };
  c.on_unopened = [&](const std::string& address) { unopened.push_back(address); };
  auto session = auth::login(c);
  ASSERT_TRUE(session.ok()) << session.error();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], browser.opened.at(0));
  EXPECT_TRUE(unopened.empty());
  EXPECT_FALSE(session->token.empty());
  EXPECT_FALSE(session->access_token.empty());
  EXPECT_FALSE(session->refresh_token.empty());
  ASSERT_TRUE(keychain::load(t.credentials).has_value());
  EXPECT_EQ(*keychain::load(t.credentials), *session);

  // The browser got the complete page with an exact length, in one well-formed answer.
  std::string answer = browser_saw();
  const std::string& page = auth::connected_page();
  EXPECT_EQ(answer,
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page);
  EXPECT_NE(page.find("<title>Tessary — Connected</title>"), std::string::npos);
  EXPECT_NE(page.find("You're all set."), std::string::npos);
  EXPECT_NE(page.find("Authorized via flickr.com"), std::string::npos);
  EXPECT_NE(page.find("data:image/png;base64,iVBORw0KGgo"), std::string::npos);

  // The callback address the service was given is the listener's, on 127.0.0.1.
  auto requests = sim.log("path=/auth/request");
  ASSERT_EQ(requests.size(), 1u);
  std::string callback = requests[0]["body"]["callback"];
  EXPECT_EQ(callback.rfind("http://127.0.0.1:", 0), 0u);
  const std::string path = parse_url(callback).target;
  EXPECT_EQ(path.rfind("/callback/", 0), 0u) << path;
  EXPECT_EQ(path.size(), 10u + 32u) << path;
  EXPECT_EQ(path.find_first_not_of("0123456789abcdef", 10), std::string::npos) << path;
  EXPECT_TRUE(requests[0]["authorization"].is_null());
  auto access = sim.log("path=/auth/access");
  ASSERT_EQ(access.size(), 1u);
  EXPECT_EQ(access[0]["body"].dump().substr(0, 15), R"({"oauth_token":)");
}

// Nothing on the system opens the address: the person is told it and opens it themselves, and
// the same attempt, still listening, completes.
TEST_F(Login, AnAddressNothingOpenedIsHandedOnAndTheWaitGoesOn) {
  struct NoBrowser final : platform::Opener {
    Status open(const std::string&) override { return err("Operation not supported"); }
  } none;
  std::vector<std::string> told;
  auth::LoginContext c{*t.http, sim.base(), none, t.credentials, t.runtime, 20s};
  c.on_unopened = [&](const std::string& address) {
    told.push_back(address);
    (void)browser.open(address);  // the person pastes it into a browser
  };
  auto session = auth::login(c);
  ASSERT_TRUE(session.ok()) << session.error();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], browser.opened.at(0));
  EXPECT_EQ(told[0].rfind("http", 0), 0u) << told[0];

  // Without anyone to tell, the attempt ends as one whose browser did not open.
  auth::LoginContext alone{*t.http, sim.base(), none, t.credentials, t.runtime, 20s};
  auto failed = auth::login(alone);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.code(), ErrorCode::kNoBrowser);
  EXPECT_EQ(failed.error(), "could not open browser: Operation not supported");
}

TEST_F(Login, DeclinedAuthorisationEndsWithNoVerifierAndNoPage) {
  sim.admin_post("auth", {{"decline", true}});
  auto session = auth::login(ctx());
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.error(), "no oauth_verifier in callback");
  EXPECT_EQ(session.code(), ErrorCode::kSignInDeclined);
  EXPECT_EQ(browser_saw(), "");  // the connection was closed without an answer
  EXPECT_TRUE(t.credentials.items.empty());
  EXPECT_TRUE(sim.log("path=/auth/access").empty());
}

TEST_F(Login, OtherRequestsOnThePortNeitherEndNorCompleteTheSignIn) {
  // The browser asks for the site icon first; a stray local process sends a forged callback with
  // a verifier but without the request token, and another with a wrong token. One that read the
  // request token off the browser's command line sends it with a verifier of its own, to the
  // path a callback used to have and to a path of its own guessing.
  std::vector<std::string> stray_answers;
  browser.before_callback = [&](int port, const std::string& target) {
    const std::string path = target.substr(0, target.find('?'));
    const std::string token = target.substr(target.find("oauth_token="));
    const std::string stolen = token.substr(0, token.find('&')) + "&oauth_verifier=forged";
    std::string guessed = path;
    guessed.back() = guessed.back() == '0' ? '1' : '0';
    for (const std::string& forged : {std::string("/favicon.ico"), path + "?oauth_verifier=forged",
                                      path + "?oauth_token=nope&oauth_verifier=forged",
                                      "/callback?" + stolen, guessed + "?" + stolen, "/?" + stolen})
      stray_answers.push_back(raw_exchange(port, get_request(forged)));
    stray_answers.push_back(raw_exchange(port, ""));  // a connection that says nothing
  };
  auto session = auth::login(ctx());
  ASSERT_TRUE(session.ok()) << session.error();
  ASSERT_EQ(stray_answers.size(), 7u);
  for (size_t i = 0; i < 6; ++i)
    EXPECT_EQ(stray_answers[i].rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << stray_answers[i];
  EXPECT_EQ(browser_saw().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  auto access = sim.log("path=/auth/access");
  ASSERT_EQ(access.size(), 1u);
  EXPECT_NE(access[0]["body"]["oauth_verifier"], "forged");
}

TEST_F(Login, AnEmptyVerifierBeforeARealOneFails) {
  browser.rewrite = [](const std::string& target) {
    auto at = target.find("oauth_verifier=");
    return target.substr(0, at) + "oauth_verifier=&" + target.substr(at);
  };
  auto session = auth::login(ctx());
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.error(), "no oauth_verifier in callback");
}

TEST_F(Login, WaitIsBoundedAndTheListenerIsClosed) {
  browser.follow = false;
  auto c = ctx();
  c.wait_limit = 300ms;
  auto session = auth::login(c);
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.error(),
            "sign-in timed out: the browser did not come back from Flickr within 300 milliseconds");
  // Nothing listens on the callback port any more.
  std::string cb = sim.log("path=/auth/request")[0]["body"]["callback"];
  EXPECT_EQ(raw_exchange(parse_url(cb).port, get_request("/")), "connect failed");
}

TEST(LoginWait, TheTimeOutMessageNamesTheLimitItWaited) {
  const std::vector<std::pair<std::chrono::milliseconds, std::string>> cases = {
      {auth::kDefaultWaitLimit, "10 minutes"},
      {1min, "1 minute"},
      {90s, "90 seconds"},
      {1s, "1 second"},
      {1500ms, "1500 milliseconds"},
  };
  for (const auto& [limit, span] : cases)
    EXPECT_EQ(auth::wait_timed_out(limit),
              "sign-in timed out: the browser did not come back from Flickr within " + span);
}

TEST_F(Login, KeychainFailureIsPassedOnAndChangesNothing) {
  t.credentials.failure = "Cannot autolaunch D-Bus without X11 $DISPLAY";
  auto session = auth::login(ctx());
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.error(), "Cannot autolaunch D-Bus without X11 $DISPLAY");
}

TEST_F(Login, CommandFillsTheSlotAndReportsConsentOnlyWhenAccepted) {
  app::App with_browser = with_opener(t.app, browser);
  app::CommandTable table(with_browser);

  auto answer = tessary::testing::invoke(table, "login");
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(answer.value.size(), 3u);
  EXPECT_FALSE(answer.value.contains("token"));
  EXPECT_EQ(t.app.session->copy()->user_nsid, answer.value["user_nsid"]);
  // Once every task of the sign-in has ended, a report would have been sent.
  ASSERT_TRUE(tessary::testing::wait_for([&] { return t.runtime.running() == 0; }));
  EXPECT_TRUE(sim.admin_get("consents").empty()) << "no terms accepted, nothing reported";

  ASSERT_TRUE(tessary::testing::invoke(table, "accept_tos", {{"version", "2026-06-29"}}).ok);
  browser_saw();  // the first browser thread has finished with the promise
  browser.answer = {};
  answer = tessary::testing::invoke(table, "login");
  ASSERT_TRUE(answer.ok) << answer.error;
  ASSERT_TRUE(tessary::testing::wait_for([&] { return sim.admin_get("consents").size() == 1; }));
  auto consent = sim.admin_get("consents")[0];
  EXPECT_EQ(consent["version"], "2026-06-29");
  auto posts = sim.log("path=/account/consent");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["authorization"], "Bearer " + t.app.session->copy()->access_token);
}

TEST_F(Login, AFailedConsentReportWritesOneLineAndLeavesTheSignInAlone) {
  sim.admin_post("script", {{"path", "/account/consent"},
                            {"responses", {{{"status", 500}, {"json", {{"error", "boom"}}}}}}});
  app::App with_browser = with_opener(t.app, browser);
  app::CommandTable table(with_browser);
  ASSERT_TRUE(tessary::testing::invoke(table, "accept_tos", {{"version", "v2"}}).ok);
  StderrToFile captured;
  auto answer = tessary::testing::invoke(table, "login");
  ASSERT_TRUE(answer.ok) << answer.error;
  const std::string line =
      "[consent] best-effort POST /account/consent failed (ignored): relay error: boom\n";
  EXPECT_TRUE(tessary::testing::wait_for(
      [&] { return captured.text().find(line) != std::string::npos; }, 30s))
      << captured.text();
  captured.restore();
  EXPECT_EQ(sim.log("path=/account/consent").size(), 1u);
}

// The service's answers, scripted: parse failures name the step, the status is not consulted.
TEST(LoginAnswers, ServiceAnswersAreJudgedByTheirBodies) {
  struct Case {
    std::vector<tessary::testing::ScriptedReply> request, access;
    std::string expected_error;  // empty: success
  };
  using tessary::testing::ScriptedReply;
  auto request_ok = [](const std::string& base) {
    return ScriptedReply::json(200, {{"oauth_token", "rt"},
                                     {"request_secret", "rs"},
                                     {"authorize_url", base + "/authorize?oauth_token=rt"}});
  };
  tessary::testing::ScriptedServer service;
  // The authorisation page redirects to the callback with a percent-encoded verifier.
  std::string callback;
  service.on("/authorize",
             [&](const tessary::testing::SeenRequest&) { return ScriptedReply::text(200, "ok"); });
  const std::vector<Case> cases = {
      {{ScriptedReply::json(500, {{"error", "upstream"}})}, {}, "request token parse failed: "},
      {{ScriptedReply::json(502, {{"error", "flickr_refused"}})},
       {},
       "request token failed: Flickr refused the service's API key (flickr_refused); check the "
       "key and its secret"},
      {{ScriptedReply::text(200, "<html>")}, {}, "request token parse failed: "},
      {{ScriptedReply::json(429, {{"error", "rate_limited"}, {"retry_after", 30}})},
       {},
       "request token failed: rate limited (the key's calls for this hour are spent)"},
      {{request_ok(service.base())},
       {ScriptedReply::json(429, {{"error", "rate_limited"}})},
       "access token failed: rate limited (the key's calls for this hour are spent)"},
      {{ScriptedReply::json(200, {{"oauth_token", "rt"}, {"request_secret", "rs"}})},
       {},
       "request token parse failed: missing field `authorize_url`"},
      {{request_ok(service.base())},
       {ScriptedReply::json(200, {{"token", "t"}, {"token_secret", "s"}, {"user_nsid", "n"}})},
       "access token parse failed: missing field `username`"},
      {{request_ok(service.base())},
       {ScriptedReply::json(500, {{"error", "boom"}})},
       "access token parse failed: "},
      {{request_ok(service.base())},
       {ScriptedReply::json(
           200, {{"token", "t"}, {"token_secret", "s"}, {"user_nsid", "n"}, {"username", "u"}})},
       ""},
  };
  for (const auto& c : cases) {
    service.script("/auth/request", c.request);
    service.script("/auth/access", c.access);
    TestApp t(service.base());
    // The browser: straight to the callback with a percent-encoded verifier.
    struct Direct final : platform::Opener {
      Status open(const std::string&) override {
        std::thread([this] {
          while (port.load() == 0) std::this_thread::sleep_for(5ms);
          raw_exchange(port, get_request(path + "?oauth_token=rt&oauth_verifier=a%2Bb"));
        }).detach();
        return {};
      }
      std::atomic<int> port{0};
      std::string path;  // set before the port
    } direct;
    // Learn the callback port from what the service is sent in this round.
    const size_t earlier = service.requests("/auth/request").size();
    std::thread watcher([&] {
      for (int i = 0; i < 2000 && direct.port == 0; ++i) {
        auto seen = service.requests("/auth/request");
        if (seen.size() > earlier) {
          std::string cb = seen.back().json()["callback"];
          direct.path = parse_url(cb).target;
          direct.port = parse_url(cb).port;
        }
        std::this_thread::sleep_for(5ms);
      }
    });
    auth::LoginContext ctx{*t.http, service.base(), direct, t.credentials, t.runtime, 5s};
    auto session = auth::login(ctx);
    watcher.join();
    if (c.expected_error.empty()) {
      ASSERT_TRUE(session.ok()) << session.error();
      EXPECT_EQ(session->fullname, "");
      EXPECT_EQ(session->access_token, "");
      EXPECT_EQ(session->refresh_token, "");
      // The verifier reached the service as the five characters the browser sent.
      EXPECT_EQ(service.requests("/auth/access").back().json()["oauth_verifier"], "a%2Bb");
      EXPECT_EQ(service.requests("/auth/access").back().body,
                R"({"oauth_token":"rt","oauth_verifier":"a%2Bb","request_secret":"rs"})");
    } else {
      ASSERT_FALSE(session.ok());
      EXPECT_EQ(session.error().rfind(c.expected_error, 0), 0u) << session.error();
      EXPECT_EQ(session.error().find("500"), std::string::npos) << session.error();
    }
  }
}

TEST(LoginAnswers, OnlyWebAddressesAreOpenedAndNetworkFailuresAreNamed) {
  tessary::testing::ScriptedServer service;
  service.script(
      "/auth/request",
      {tessary::testing::ScriptedReply::json(
          200,
          {{"oauth_token", "rt"}, {"request_secret", "rs"}, {"authorize_url", "/usr/bin/xterm"}})});
  TestApp t(service.base());
  auth::LoginContext ctx{*t.http, service.base(), t.opener, t.credentials, t.runtime, 1s};
  auto session = auth::login(ctx);
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.error(), "request token parse failed: authorize_url is not a web address");
  EXPECT_TRUE(t.opener.opened().empty());

  TestApp nowhere("http://127.0.0.1:9");
  auth::LoginContext c2{*nowhere.http,       "http://127.0.0.1:9", nowhere.opener,
                        nowhere.credentials, nowhere.runtime,      1s};
  auto failed = auth::login(c2);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().rfind("request token failed: ", 0), 0u) << failed.error();

  // An answer whose body breaks off was received, but cannot be used.
  httplib::Server cut;
  cut.Post("/auth/request", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(200000, "application/json",
                             [](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset > 0) return false;  // drop the connection
                               std::string start = "{\"oauth_token\":" + std::string(65536, ' ');
                               return sink.write(start.data(), start.size());
                             });
  });
  const int cut_port = cut.bind_to_any_port("127.0.0.1");
  std::thread cut_thread([&] { cut.listen_after_bind(); });
  tessary::testing::wait_for([&] { return cut.is_running(); });
  const std::string cut_base = "http://127.0.0.1:" + std::to_string(cut_port);
  TestApp broken(cut_base);
  auth::LoginContext c3{*broken.http,       cut_base,       broken.opener,
                        broken.credentials, broken.runtime, 1s};
  auto short_body = auth::login(c3);
  cut.stop();
  cut_thread.join();
  ASSERT_FALSE(short_body.ok());
  EXPECT_EQ(short_body.error().rfind("request token parse failed: ", 0), 0u) << short_body.error();
  EXPECT_TRUE(broken.opener.opened().empty());

  t.opener.failure = "no browser";
  service.script("/auth/request", {tessary::testing::ScriptedReply::json(
                                      200, {{"oauth_token", "rt"},
                                            {"request_secret", "rs"},
                                            {"authorize_url", "https://example.test/a"}})});
  auto no_browser = auth::login(ctx);
  EXPECT_EQ(no_browser.error(), "could not open browser: no browser");
}

}  // namespace
