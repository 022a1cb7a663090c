// The libcurl client against loopback servers: time-outs, streaming, connection reuse and what it
// sends of its own accord.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <thread>

#include <httplib.h>

#include "flickr/relay_client.hpp"
#include "platform/http_curl.hpp"
#include "support/scripted_server.hpp"

namespace tessary {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedReply;
using testing::ScriptedServer;

// A server whose answers arrive piece by piece, with pauses chosen by the test.
class PacedServer {
 public:
  // The routes are registered before the listener thread starts, and the constructor returns once
  // is_running() is true, so a test can connect straight away.
  PacedServer() {
    // Eight pieces, 300 ms apart: 2.4 s in all, but never a long silence.
    server_.Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
      // One call of this provider writes the whole body. The chunked form lets the pieces leave
      // one at a time without a length announced beforehand.
      res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
        for (int i = 0; i < 8; ++i) {
          std::this_thread::sleep_for(300ms);
          // write() fails once the client has gone. Returning false then ends the response instead
          // of sleeping through the remaining pieces.
          if (!sink.write("piece;", 6)) return false;
        }
        sink.done();
        return true;
      });
    });
    // One piece, then silence for 3 s.
    server_.Get("/stall", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
        // The first piece shows that a time-out can strike after the body has begun. The 3 s pause
        // has to stay well above the read time-out used with this route, which is 1 s below.
        sink.write("first", 5);
        std::this_thread::sleep_for(3s);
        sink.write("late", 4);
        sink.done();
        return true;
      });
    });
    // 200 pieces of 16 KiB, as fast as the receiver takes them.
    server_.Get("/big", [this](const httplib::Request&, httplib::Response& res) {
      // A status other than the usual 200 lets the tests see that the client reports what the
      // server sent and not a fixed value.
      res.status = 206;
      res.set_chunked_content_provider("application/octet-stream",
                                       [this](size_t, httplib::DataSink& sink) {
                                         std::string piece(16 * 1024, 'x');
                                         for (int i = 0; i < 200; ++i) {
                                           // The write blocks while the socket buffers are full
                                           // and fails when the receiver has hung up, so the loop
                                           // ends early for a client that stops reading.
                                           if (!sink.write(piece.data(), piece.size())) break;
                                           // Counts pieces the socket accepted, which can be more
                                           // than the client has read.
                                           ++big_pieces_sent;
                                         }
                                         sink.done();
                                         return true;
                                       });
    });
    // The system picks a free port, so tests running side by side do not collide. Binding happens
    // here, before the thread starts, because url() needs the number.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // listen_after_bind() blocks until stop() is called, hence a thread of its own.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~PacedServer() {
    // The order matters: the thread returns from listening only after stop(), so joining first
    // would wait for ever.
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Atomic because the server's threads increment it while the test reads it. It is never reset,
  // so after a second request to /big it holds the sum of both.
  std::atomic<int> big_pieces_sent{0};

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// Sets the address alone. The method, headers, body, time-out and redirect handling keep the
// defaults of HttpRequest, and tests change what they need on the returned value.
platform::HttpRequest get(const std::string& url) {
  platform::HttpRequest r;
  r.url = url;
  return r;
}

TEST(CurlHttpClient, ReadTimeOutIsTheLongestWaitForTheNextPieceNotAnOverallLimit) {
  PacedServer server;
  // The two bodies lie on either side of the 1 s read limit. /trickle takes 8 x 300 ms = 2.4 s but
  // is never silent for longer than about 0.3 s, so it must pass; /stall is silent for 3 s, so it
  // must fail.
  platform::CurlHttpClient http({.connect_timeout = 5000ms, .read_timeout = 1000ms});

  auto slow_but_steady = http.send(get(server.url("/trickle")));
  ASSERT_TRUE(slow_but_steady.ok()) << slow_but_steady.error();
  std::string eight_pieces;
  for (int i = 0; i < 8; ++i) eight_pieces += "piece;";
  EXPECT_EQ(slow_but_steady->body, eight_pieces);

  auto silent = http.send(get(server.url("/stall")));
  ASSERT_FALSE(silent.ok());
  // The limit given as 1000 ms appears in whole seconds in the message. The piece received before
  // the silence does not turn the result into a success.
  EXPECT_THAT(silent.error(), ::testing::HasSubstr("no data received for 1 s"));
}

TEST(CurlHttpClient, RequestTimeoutLimitsTheWholeExchange) {
  ScriptedServer server;
  // The reply is held back for 2000 ms, far longer than the 300 ms the request allows.
  server.script("/slow", {ScriptedReply{200, "{}", "application/json", 2000ms}});
  platform::CurlHttpClient http;
  auto req = get(server.base() + "/slow");
  // This limit belongs to the one request. The client is built with its defaults, so the failure
  // cannot come from a short limit set there.
  req.timeout = 300ms;
  auto r = http.send(req);
  ASSERT_FALSE(r.ok());
  // Compares the start alone, because libcurl's general text for a time-out may be followed by
  // details such as the elapsed milliseconds.
  EXPECT_THAT(r.error(), ::testing::StartsWith("Timeout was reached"));
}

TEST(CurlHttpClient, StreamTellsTheStatusFirstAndStopsWhenTheReceiverSaysSo) {
  PacedServer server;
  platform::CurlHttpClient http;

  // Both callbacks append to this one list, so it records their order as well as how often they
  // ran.
  std::vector<std::string> seen;
  platform::StreamSink sink;
  sink.on_status = [&](long status) {
    seen.push_back("status " + std::to_string(status));
    return true;
  };
  // Returning false from the first piece must stop the transfer. A second "data" in the list would
  // mean the client went on delivering after the refusal.
  sink.on_data = [&](std::string_view) {
    seen.push_back("data");
    return false;
  };
  auto stopped = http.stream(get(server.url("/big")), sink);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(), "transfer stopped by the receiver");
  EXPECT_EQ(seen, (std::vector<std::string>{"status 206", "data"}));
  // Relies on 200 pieces, 3,276,800 bytes in all, not fitting into the socket buffers before the
  // client hangs up. It must be read before the next request to /big, since the counter keeps
  // adding up.
  EXPECT_LT(server.big_pieces_sent.load(), 200);

  // Refusing the status ends the transfer before any of the body is handed over.
  seen.clear();
  // on_data is still the callback from above, so a piece delivered despite the refusal would show
  // up as "data" in the list.
  sink.on_status = [&](long status) {
    seen.push_back("status " + std::to_string(status));
    return false;
  };
  auto refused = http.stream(get(server.url("/big")), sink);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"status 206"}));

  // A complete stream answers its status.
  size_t bytes = 0;
  // The status callback may be left empty. The transfer then goes ahead as if the status had been
  // accepted, and the status is still available from the result.
  sink.on_status = nullptr;
  sink.on_data = [&](std::string_view piece) {
    bytes += piece.size();
    return true;
  };
  auto whole = http.stream(get(server.url("/big")), sink);
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_EQ(*whole, 206);
  // 200 x 16,384 = 3,276,800 bytes: nothing was lost or handed over twice.
  EXPECT_EQ(bytes, 200u * 16 * 1024);
}

TEST(CurlHttpClient, ConnectionsAreReusedByRequestsFromOtherThreads) {
  ScriptedServer server;
  server.script("/ping",
                {ScriptedReply::json(200, {{"n", 1}}), ScriptedReply::json(200, {{"n", 2}}),
                 ScriptedReply::json(200, {{"n", 3}})});
  platform::CurlHttpClient http;
  for (int i = 0; i < 3; ++i) {
    // Joining at once makes the requests run one after the other, so the connection is idle when
    // the next thread wants it. ASSERT_TRUE can be used here because the lambda returns void; on
    // failure it leaves the lambda, not the test.
    std::thread([&] { ASSERT_TRUE(http.send(get(server.base() + "/ping")).ok()); }).join();
  }
  auto seen = server.requests("/ping");
  ASSERT_EQ(seen.size(), 3u);
  // The remote port is the client's end of the TCP connection as the server sees it. An equal port
  // in a later request means that the same connection carried it.
  EXPECT_EQ(seen[1].remote_port, seen[0].remote_port);
  EXPECT_EQ(seen[2].remote_port, seen[0].remote_port);
}

TEST(CurlHttpClient, SendsOnlyWhatTheRequestSays) {
  ScriptedServer server;
  server.script("/x", {ScriptedReply::json(200, {}), ScriptedReply::json(201, {})});
  platform::CurlHttpClient http;

  // A POST with neither body nor headers, where a client library is most tempted to fill in
  // something by itself.
  platform::HttpRequest bare;
  bare.method = "POST";
  bare.url = server.base() + "/x";
  auto r1 = http.send(bare);
  ASSERT_TRUE(r1.ok()) << r1.error();

  // Copies the address from the bare request, so both land in the same list on the server, in the
  // order sent.
  platform::HttpRequest full = bare;
  full.method = "DELETE";
  full.headers = {{"Authorization", "Bearer abc"}, {"Content-Type", "application/json"}};
  full.body = R"({"k":"v"})";
  auto r2 = http.send(full);
  ASSERT_TRUE(r2.ok()) << r2.error();
  EXPECT_EQ(r2->status, 201);

  auto seen = server.requests("/x");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[1].method, "DELETE");
  EXPECT_EQ(seen[1].body, R"({"k":"v"})");
  EXPECT_EQ(seen[1].authorization, "Bearer abc");
  // These are headers an HTTP client may add unasked. Neither request set them, so finding one
  // would mean that the client or libcurl put it there.
  for (const auto& s : seen) {
    EXPECT_EQ(s.headers.count("User-Agent"), 0u);
    EXPECT_EQ(s.headers.count("Accept-Encoding"), 0u);
    EXPECT_EQ(s.headers.count("Expect"), 0u);
  }
}

// A video's address leads to the host that serves it; the receiver sees only the final answer.
TEST(CurlHttpClient, RedirectsToWebAddressesAreFollowedAndOnlyTheFinalAnswerIsHandedOver) {
  httplib::Server server;
  server.Get("/play/orig", [](const httplib::Request&, httplib::Response& res) {
    // The redirect has a body of its own, which must not reach on_data; otherwise the HTML would
    // stand in front of the video bytes.
    res.set_redirect("/hop");
    res.set_content("<html>moved</html>", "text/html");
  });
  server.Get("/hop", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Retry-After", "99");
    // A leaked Retry-After of 99 would be hidden, because the final answer's 5 overwrites it in
    // the map. X-Hop is sent by this hop alone and so gives a leak away.
    res.set_header("X-Hop", "1");
    res.set_redirect("/video.mp4", 301);
  });
  server.Get("/video.mp4", [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Retry-After", "5");
    // Echoes the Authorization header into the body, which lets the test see whether it survived
    // both redirects.
    res.set_content("video bytes for " + req.get_header_value("Authorization"), "video/mp4");
  });
  server.Get("/loop",
             [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
  server.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("file:///etc/hostname");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(1ms);
  std::string base = "http://127.0.0.1:" + std::to_string(port);

  platform::CurlHttpClient http;
  std::vector<long> statuses;
  std::string body;
  std::map<std::string, std::string> headers;
  platform::StreamSink sink;
  sink.on_header = [&](std::string_view name, std::string_view value) {
    // Holds because on_status is what fills the list: a header arriving after the status finds it
    // no longer empty.
    EXPECT_TRUE(statuses.empty()) << "headers come before the status";
    headers[std::string(name)] = std::string(value);
  };
  sink.on_status = [&](long s) {
    statuses.push_back(s);
    return true;
  };
  sink.on_data = [&](std::string_view piece) {
    body.append(piece);
    return true;
  };
  platform::HttpRequest request = get(base + "/play/orig");
  // Following redirects is a choice made per request; the client itself is built with its
  // defaults.
  request.follow_redirects = true;
  request.headers = {{"Authorization", "Bearer abc"}};
  auto status = http.stream(request, sink);
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(*status, 200);
  // Three responses were received, 302, 301 and 200, but the receiver is told one status.
  EXPECT_EQ(statuses, std::vector<long>{200});
  EXPECT_EQ(body, "video bytes for Bearer abc");  // same host: the header goes along
  // Only the final answer's headers, values without their white space.
  EXPECT_EQ(headers["Retry-After"], "5");
  EXPECT_EQ(headers["Content-Type"], "video/mp4");
  EXPECT_EQ(headers.count("X-Hop"), 0u);

  auto following = [](platform::HttpRequest r) {
    r.follow_redirects = true;
    return r;
  };
  // The address redirects to itself for ever, so the call can end only through a limit on the
  // number of redirects.
  auto loop = http.send(following(get(base + "/loop")));
  ASSERT_FALSE(loop.ok());
  EXPECT_THAT(loop.error(), ::testing::HasSubstr("redirect"));

  auto to_file = http.send(following(get(base + "/to-file")));
  // Either an error or an answer other than 200 passes.
  EXPECT_FALSE(to_file.ok() && to_file->status == 200) << "a redirect to a local file is refused";

  server.stop();
  thread.join();
}

// A request to the service (sign-in, renewal, relayed calls) carries tokens in its body and
// headers: a redirect is its answer, and nothing is sent on to where it points. No request, of
// any kind, reaches an address that is not a web address.
TEST(CurlHttpClient, AServiceRequestFollowsNoRedirectAndOnlyWebAddressesAreAsked) {
  httplib::Server server;
  // Counts requests that arrive at the redirect's target. It is atomic because the handler runs on
  // a server thread.
  std::atomic<int> elsewhere{0};
  server.Post("/auth/refresh", [](const httplib::Request&, httplib::Response& res) {
    // With 307 a client that follows repeats the POST with its body, so the refresh token would be
    // sent on to /collect. A 302 would commonly become a GET and never reach the Post handler.
    res.set_redirect("/collect", 307);
  });
  server.Post("/collect", [&](const httplib::Request&, httplib::Response& res) {
    ++elsewhere;
    res.set_content("{}", "application/json");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(1ms);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  platform::CurlHttpClient http;
  auto answer =
      http.send(flickr::service_post(base + "/auth/refresh", R"({"refresh_token":"secret"})"));
  ASSERT_TRUE(answer.ok()) << answer.error();
  // An HTTP status such as 307 is a successful exchange for send(); the caller has to look at the
  // status.
  EXPECT_EQ(answer->status, 307);
  EXPECT_EQ(elsewhere.load(), 0);

  for (const char* address : {"file:///etc/hostname", "ftp://127.0.0.1/x", "dict://127.0.0.1/"}) {
    SCOPED_TRACE(address);
    platform::HttpRequest request = get(address);
    // Following is switched on to show that the scheme is refused even for the more permissive
    // kind of request.
    request.follow_redirects = true;
    EXPECT_FALSE(http.send(request).ok());
  }
  server.stop();
  thread.join();
}

TEST(RetryAfter, ReadsSecondsAndTheThreeFormsOfAnHttpDate) {
  // Sun, 06 Nov 1994 08:49:37 GMT
  const auto now = std::chrono::system_clock::from_time_t(784111777);
  // An empty seconds means the value must be rejected. The current time is passed in as a fixed
  // value, so the expected waits do not depend on the clock: 08:50:37 less 08:49:37 is 60. Dates
  // already past give 0, not a negative wait, and a number too large to hold is capped at
  // 1,000,000,000.
  struct Case {
    const char* value;
    std::optional<long long> seconds;
  } cases[] = {
      {"0", 0},
      {"120", 120},
      {"99999999999999999999999", 1'000'000'000},
      {"Sun, 06 Nov 1994 08:50:37 GMT", 60},
      {"Sunday, 06-Nov-94 08:50:37 GMT", 60},
      {"Sun Nov  6 08:50:37 1994", 60},
      {"sun, 06 NOV 1994 09:49:37 GMT", 3600},
      {"Sat, 05 Nov 1994 08:49:37 GMT", 0},  // already past
      {"Sun, 06 Nov 1994 08:49:37 GMT", 0},
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"Sun, 06 Nov 1994 08:50:37", std::nullopt},
      {"Sun, 06 Nov 1994 08:50:37 GMT and more", std::nullopt},
      {"Sun, 06 Foo 1994 08:50:37 GMT", std::nullopt},
      {"Sun, 32 Nov 1994 08:50:37 GMT", std::nullopt},
  };
  for (const auto& c : cases) {
    auto wait = platform::retry_after_wait(c.value, now);
    // A rejected value and a wait of 0 are different results, so the presence of a value is
    // checked before its size.
    if (c.seconds) {
      ASSERT_TRUE(wait.has_value()) << c.value;
      EXPECT_EQ(wait->count(), *c.seconds) << c.value;
    } else {
      EXPECT_FALSE(wait.has_value()) << c.value;
    }
  }
}

TEST(CurlHttpClient, NoServerIsDescribedAsLibcurlDescribesIt) {
  std::string closed;
  {
    // The server lives just long enough to be given a port. After this block nothing listens
    // there, so connecting is refused at once instead of timing out.
    ScriptedServer gone;
    closed = gone.base();
  }
  platform::CurlHttpClient http;
  auto r = http.send(get(closed + "/x"));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), ::testing::StartsWith("Couldn't connect to server"));
}

}  // namespace
}  // namespace tessary
