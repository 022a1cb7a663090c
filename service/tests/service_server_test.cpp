// The service's HTTP face as a client on the open internet meets it: sign-in callbacks that
// only look local, bodies that are too large in every encoding, slow senders, idle
// connections, the connection caps and the operator's metrics. The service runs in this
// process on loopback, in front of a stand-in for Flickr that counts what reaches it.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "service/config.hpp"
#include "service/db.hpp"
#include "service/relay_state.hpp"
#include "service/server.hpp"
#include "service/tokens.hpp"

namespace tessary::service {
namespace {

const std::string kTokenKey = "server-test-token-key-0123456789abcdef";

// Answers Flickr's request-token and REST endpoints and counts the calls that reach it.
class FakeFlickr {
 public:
  FakeFlickr() {
    svr_.Get("/services/oauth/request_token",
             [this](const httplib::Request&, httplib::Response& res) {
               ++request_tokens;
               res.set_content("oauth_token=rt&oauth_token_secret=rs&oauth_callback_confirmed=true",
                               "application/x-www-form-urlencoded");
             });
    svr_.Post("/services/rest/", [this](const httplib::Request&, httplib::Response& res) {
      ++rest_calls;
      res.set_content(R"({"stat":"ok"})", "application/json");
    });
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
  }
  ~FakeFlickr() {
    svr_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::atomic<int> request_tokens{0}, rest_calls{0};

 private:
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
};

// A connected blocking socket to 127.0.0.1:port, or -1.
int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// Reads one answer: its status and body, or status 0 when the connection ends first.
std::pair<int, std::string> read_answer(int fd) {
  std::string in;
  char buf[4096];
  for (;;) {
    const size_t head_end = in.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const size_t cl = in.find("Content-Length: ");
      const size_t length = cl < head_end ? std::stoul(in.substr(cl + 16)) : 0;
      if (in.size() >= head_end + 4 + length)
        return {std::stoi(in.substr(9, 3)), in.substr(head_end + 4, length)};
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {0, in};
    in.append(buf, static_cast<size_t>(n));
  }
}

// Whether the server has closed its side of `fd` (or reset it), without waiting.
bool closed_by_server(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

std::string request(const std::string& method, const std::string& path, const std::string& body,
                    const std::string& extra_headers = "") {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string chunked(const std::string& path, const std::vector<std::string>& chunks,
                    const std::string& extra_headers = "") {
  std::string out = "POST " + path +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n" +
                    extra_headers + "\r\n";
  char size[16];
  for (const auto& c : chunks) {
    std::snprintf(size, sizeof size, "%zx", c.size());
    out += std::string(size) + "\r\n" + c + "\r\n";
  }
  return out + "0\r\n\r\n";
}

class ServiceServer : public ::testing::Test {
 protected:
  ~ServiceServer() override { stop(); }

  // Starts the service with TESSARY_SERVICE_* `settings` (names without the prefix) over the
  // test's own.
  void start(std::map<std::string, std::string> settings = {}) {
    dir_ = std::filesystem::temp_directory_path() /
           ("tessary-server-" + std::to_string(::getpid()) + "-" + random_token().substr(5, 8));
    std::filesystem::create_directories(dir_);
    std::map<std::string, std::string> s{
        {"CONSUMER_KEY", "key"},
        {"CONSUMER_SECRET", "secret"},
        {"TOKEN_KEY", kTokenKey},
        {"LISTEN", "127.0.0.1:0"},
        {"DATABASE", "sqlite:" + (dir_ / "service.db").string()},
        {"FLICKR_OAUTH_URL", flickr_.base() + "/services/oauth"},
        {"FLICKR_REST_URL", flickr_.base() + "/services/rest/"},
        {"LOG_REQUESTS", "false"},
        {"THREADS", "4"},
    };
    for (auto& [k, v] : settings) s[k] = v;
    std::map<std::string, std::string> env;
    for (auto& [k, v] : s) env["TESSARY_SERVICE_" + k] = v;
    auto cfg = load_config("", env);
    ASSERT_TRUE(cfg) << cfg.error();
    auto db = open_database(cfg->database);
    ASSERT_TRUE(db) << db.error();
    state_ = std::make_unique<RelayState>(std::move(*db), TokenKey(kTokenKey), cfg->state);
    ASSERT_TRUE(state_->migrate());
    server_ = std::make_unique<Server>(*cfg, *state_);
    port_ = server_->bind();
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->run(); });
  }

  void stop() {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
    state_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    dir_.clear();
  }

  static std::string bearer() {
    return "Authorization: Bearer " +
           TokenKey(kTokenKey).sign_access({"61834412@N05", "fam", std::time(nullptr) + 600}) +
           "\r\n";
  }
  static std::string relay_body(const std::string& text = "") {
    nlohmann::json params = nlohmann::json::object();
    if (!text.empty()) params["text"] = text;
    return nlohmann::json{
        {"method", text.empty() ? "flickr.photos.licenses.getInfo" : "flickr.photos.search"},
        {"params", params},
        {"token", "t"},
        {"token_secret", "s"}}
        .dump();
  }

  // One exchange on a fresh connection.
  std::pair<int, std::string> exchange(const std::string& bytes, int port = 0) {
    const int fd = connect_to(port ? port : port_);
    if (fd < 0) return {-1, ""};
    send_all(fd, bytes);
    auto out = read_answer(fd);
    ::close(fd);
    return out;
  }

  std::filesystem::path dir_;
  FakeFlickr flickr_;
  std::unique_ptr<RelayState> state_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  int port_ = 0;
};

TEST(Callbacks, OnlyTheApplicationsOwnLoopbackListener) {
  struct Case {
    std::string url;
    bool accepted;
  } cases[] = {
      {"http://127.0.0.1:9/cb", true},
      {"http://localhost:47812/callback?state=abc", true},
      {"http://[::1]:65535/", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.0.0.1:8080/a%20b?x=1&y=@", true},
      // User information: the host is what follows the '@'.
      {"http://127.0.0.1:80@evil.example/callback", false},
      {"http://localhost:80@evil.example/callback", false},
      {"http://[::1]:80@evil.example/callback", false},
      {"http://me@127.0.0.1:80/cb", false},
      {"http://me:pw@localhost:80/cb", false},
      // Percent-encoding and backslashes that a browser may read as other separators.
      {"http://127.0.0.1:80%40evil.example/cb", false},
      {"http://127%2E0%2E0%2E1:80/cb", false},
      {"http://127.0.0.1%3A80@evil.example/cb", false},
      {"http://127.0.0.1:80\\@evil.example/cb", false},
      {"http://evil.example\\@127.0.0.1:80/cb", false},
      {"http://127.0.0.1:80/cb\\..\\x", false},
      {"http://127.0.0.1:80/c%zz", false},
      // Other schemes and forms.
      {"https://127.0.0.1:80/cb", false},
      {"HTTP://127.0.0.1:80/cb", false},
      {"ftp://127.0.0.1:80/cb", false},
      {"javascript://127.0.0.1:80/%0aalert(1)", false},
      {"//127.0.0.1:80/cb", false},
      {"http:/127.0.0.1:80/cb", false},
      {" http://127.0.0.1:80/cb", false},
      // The port: missing, empty, zero, out of range, signed, padded.
      {"http://127.0.0.1/cb", false},
      {"http://127.0.0.1:/cb", false},
      {"http://127.0.0.1:0/cb", false},
      {"http://127.0.0.1:65536/cb", false},
      {"http://127.0.0.1:+80/cb", false},
      {"http://127.0.0.1:080/cb", false},
      // IPv4 loopback in forms other than the dotted one, and other loopback addresses.
      {"http://2130706433:80/cb", false},
      {"http://0177.0.0.1:80/cb", false},
      {"http://0x7f.0.0.1:80/cb", false},
      {"http://0x7f000001:80/cb", false},
      {"http://127.1:80/cb", false},
      {"http://127.0.0.2:80/cb", false},
      {"http://0.0.0.0:80/cb", false},
      // IPv6 spellings of loopback other than [::1].
      {"http://[0:0:0:0:0:0:0:1]:80/cb", false},
      {"http://[::ffff:127.0.0.1]:80/cb", false},
      {"http://[::1%25lo]:80/cb", false},
      {"http://::1:80/cb", false},
      // Case, trailing dots and look-alike names.
      {"http://LOCALHOST:80/cb", false},
      {"http://Localhost:80/cb", false},
      {"http://localhost.:80/cb", false},
      {"http://127.0.0.1.:80/cb", false},
      {"http://localhost.evil.example:80/cb", false},
      {"http://evil.example/127.0.0.1:80/cb", false},
      // Fragments, white space, control characters, NUL, length.
      {"http://127.0.0.1:80#@evil.example/", false},
      {"http://127.0.0.1:80/cb#x", false},
      {"http://127.0.0.1:80/c b", false},
      {"http://127.0.0.1:80/cb\r\nLocation: http://evil.example/", false},
      {"http://127.0.0.1:80/cb\tx", false},
      {std::string("http://127.0.0.1:80/cb\0@evil.example", 37), false},
      {"http://127.0.0.1:80/" + std::string(600, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(loopback_callback(c.url), c.accepted) << c.url;
}

// Through the HTTP face: a refused callback never reaches Flickr.
TEST_F(ServiceServer, ARefusedCallbackMakesNoFlickrCall) {
  start();
  for (const char* url : {"http://127.0.0.1:80@evil.example/callback", "http://127.1:80/cb",
                          "http://[::1]:80\\@evil.example/"}) {
    auto [status, body] =
        exchange(request("POST", "/auth/request", nlohmann::json{{"callback", url}}.dump()));
    EXPECT_EQ(status, 400) << url;
    EXPECT_NE(body.find("invalid_callback"), std::string::npos) << body;
  }
  EXPECT_EQ(flickr_.request_tokens, 0);
  auto [status, body] = exchange(request(
      "POST", "/auth/request", nlohmann::json{{"callback", "http://127.0.0.1:9/cb"}}.dump()));
  EXPECT_EQ(status, 200) << body;
  EXPECT_EQ(flickr_.request_tokens, 1);
}

// A sign-in's calls to Flickr are signed with the key like relayed ones: they come out of the
// same budget, and once it is spent nobody can start a sign-in to spend more.
TEST_F(ServiceServer, SignInCallsComeOutOfTheKeysBudget) {
  start({{"BUDGET", "3"}, {"BUDGET_LEASE", "1"}});
  const std::string sign_in = request("POST", "/auth/request",
                                      nlohmann::json{{"callback", "http://127.0.0.1:9/cb"}}.dump());
  EXPECT_EQ(exchange(sign_in).first, 200);
  EXPECT_EQ(exchange(sign_in).first, 200);
  EXPECT_EQ(exchange(request("POST", "/api", relay_body(), bearer())).first, 200);
  auto [status, body] = exchange(sign_in);
  EXPECT_EQ(status, 429);
  EXPECT_NE(body.find("budget_exhausted"), std::string::npos) << body;
  const std::string access = nlohmann::json{
      {"oauth_token", "rt"},
      {"oauth_verifier", "v"},
      {"request_secret", "rs"}}.dump();
  EXPECT_EQ(exchange(request("POST", "/auth/access", access)).first, 429);
  EXPECT_EQ(exchange(request("POST", "/api", relay_body(), bearer())).first, 429);
  EXPECT_EQ(flickr_.request_tokens, 2);
  EXPECT_EQ(flickr_.rest_calls, 1);
}

TEST_F(ServiceServer, EveryBodyIsBoundedBeforeAnythingIsRelayed) {
  start({{"MAX_BODY_BYTES", "4096"}, {"MAX_HEADER_BYTES", "2048"}});
  const std::string auth = bearer();
  std::vector<std::string> five_mb(5000, std::string(1000, 'a'));
  std::string many_headers;
  for (int i = 0; i < 100; ++i)
    many_headers += "X-Filler-" + std::to_string(i) + ": abcdefghij\r\n";
  struct Case {
    const char* what;
    std::string bytes;
    int status;
  } cases[] = {
      {"a declared length over the limit", request("POST", "/api", std::string(5000, 'a'), auth),
       413},
      {"a chunked body over the limit", chunked("/api", five_mb, auth), 413},
      {"a chunked body over the limit, without signing in", chunked("/auth/request", five_mb), 413},
      {"one chunk larger than the limit", chunked("/api", {std::string(5000, 'a')}, auth), 413},
      {"a chunk size beyond any limit",
       "POST /api HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFF\r\n", 413},
      {"one long header",
       request("POST", "/api", "{}", "X-Long: " + std::string(3000, 'h') + "\r\n"), 413},
      {"many headers that add up", request("POST", "/api", "{}", many_headers), 413},
      {"a form larger than the limit once percent-encoded",
       request("POST", "/api", relay_body(std::string(2000, '&')), auth), 413},
      {"a length beside chunks",
       "POST /api HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
      {"two lengths", "POST /api HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n{}",
       400},
      {"an encoding other than chunked", "POST /api HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
       501},
      {"a chunk without its line end",
       "POST /api HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\n{}XX0\r\n\r\n",
       400},
      {"a header folded onto the next line",
       "POST /api HTTP/1.1\r\nX-A: 1\r\n folded\r\nContent-Length: 2\r\n\r\n{}", 400},
      {"not HTTP", "HELLO\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    const int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    // The service may refuse before all is sent; the refusal is read all the same.
    send_all(fd, c.bytes);
    auto [status, body] = read_answer(fd);
    ::close(fd);
    EXPECT_EQ(status, c.status) << c.what << ": " << body;
  }
  EXPECT_EQ(flickr_.rest_calls, 0);
  EXPECT_EQ(flickr_.request_tokens, 0);

  // Chunks that add up to less than the limit are joined and relayed.
  const std::string body = relay_body();
  auto [status, answer] =
      exchange(chunked("/api", {body.substr(0, 10), body.substr(10, 40), body.substr(50)}, auth));
  EXPECT_EQ(status, 200) << answer;
  EXPECT_EQ(flickr_.rest_calls, 1);
}

// A client that sends its request slower than the read time-out allows is cut off, even when
// it keeps sending a byte now and then.
TEST_F(ServiceServer, SlowSendersAreCutAfterTheReadTimeout) {
  start({{"CLIENT_TIMEOUT", "1"}});
  const std::string whole = request("POST", "/api", relay_body(), bearer());
  const size_t head = whole.find("\r\n\r\n") + 4;
  struct Case {
    const char* what;
    size_t sent_at_once;  // then the rest one byte at a time
  } cases[] = {
      {"headers trickled", 10},
      {"body trickled", head + 5},
  };
  for (const auto& c : cases) {
    const int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, whole.substr(0, c.sent_at_once)));
    std::atomic<bool> answered{false};
    std::thread trickle([&] {
      for (size_t i = c.sent_at_once; i + 1 < whole.size() && !answered; ++i) {
        if (!send_all(fd, whole.substr(i, 1))) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    auto [status, body] = read_answer(fd);
    answered = true;
    trickle.join();
    ::close(fd);
    EXPECT_EQ(status, 408) << c.what << ": " << body;
  }
  EXPECT_EQ(flickr_.rest_calls, 0);
}

// Idle connections wait in the poller: with two workers, five hundred connections that sent
// nothing or are kept alive between requests do not keep a third client from its answer.
TEST_F(ServiceServer, IdleConnectionsHoldNoWorker) {
  start({{"THREADS", "2"}, {"KEEP_ALIVE", "600"}, {"CLIENT_TIMEOUT", "600"}});
  std::vector<int> idle;
  for (int i = 0; i < 500; ++i) {
    const int fd = connect_to(port_);
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
    if (i % 2 == 0) {
      // Kept alive after one answered request.
      ASSERT_TRUE(send_all(fd, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
      ASSERT_EQ(read_answer(fd).first, 200) << i;
    }
  }
  // One more, half-way through its request.
  const int partial = connect_to(port_);
  ASSERT_TRUE(send_all(partial, "POST /api HTTP/1.1\r\nContent-Length: 100\r\n\r\n{"));

  auto [status, body] = exchange(request("POST", "/api", relay_body(), bearer()));
  EXPECT_EQ(status, 200) << body;
  EXPECT_EQ(flickr_.rest_calls, 1);
  for (int fd : idle) EXPECT_FALSE(closed_by_server(fd));
  EXPECT_FALSE(closed_by_server(partial));
  for (int fd : idle) ::close(fd);
  ::close(partial);
}

TEST_F(ServiceServer, ConnectionsBeyondTheCapsAreTurnedAway) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> settings;
  } cases[] = {
      {"per client", {{"MAX_CONNECTIONS_PER_CLIENT", "3"}}},
      {"in all", {{"MAX_CONNECTIONS", "3"}}},
  };
  for (const auto& c : cases) {
    start(c.settings);
    std::vector<int> held;
    for (int i = 0; i < 3; ++i) {
      held.push_back(connect_to(port_));
      ASSERT_TRUE(send_all(held.back(), "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
      ASSERT_EQ(read_answer(held.back()).first, 200) << c.what << " " << i;
    }
    const int extra = connect_to(port_);
    auto [status, body] = read_answer(extra);  // sent nothing: the refusal comes unasked
    EXPECT_EQ(status, 503) << c.what;
    EXPECT_NE(body.find("too_many_connections"), std::string::npos) << body;
    ::close(extra);
    // A place freed is a place taken again.
    ::close(held.back());
    held.pop_back();
    int status_after = 0;
    for (int attempt = 0; attempt < 1000 && status_after != 200; ++attempt)
      status_after = exchange("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n").first;
    EXPECT_EQ(status_after, 200) << c.what;
    for (int fd : held) ::close(fd);
    stop();
  }
}

// Figures after a known sequence of calls, read from the metrics listener; the main listener
// does not answer /metrics.
TEST_F(ServiceServer, MetricsCountWhatHappened) {
  start({{"BUDGET", "100"}, {"BUDGET_LEASE", "32"}});
  const std::string auth = bearer();
  EXPECT_EQ(exchange(request("POST", "/api", relay_body(), auth)).first, 200);
  EXPECT_EQ(exchange(request("POST", "/api", relay_body(), auth)).first, 200);
  EXPECT_EQ(exchange(request("POST", "/api", relay_body())).first, 401);
  EXPECT_EQ(exchange(request("POST", "/auth/request", R"({"callback":"https://x/"})")).first, 400);
  EXPECT_EQ(exchange("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n").first, 200);
  EXPECT_EQ(exchange(request("POST", "/no/such/path", "{}")).first, 404);
  EXPECT_EQ(exchange(request("POST", "/api", std::string(70000, 'a'), auth)).first, 413);
  EXPECT_EQ(exchange("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n").first, 404);

  ASSERT_GT(server_->metrics_port(), 0);
  auto [status, page] =
      exchange("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", server_->metrics_port());
  ASSERT_EQ(status, 200);
  for (const char* line : {
           "tessary_service_requests_total{route=\"/api\",status=\"200\"} 2\n",
           "tessary_service_requests_total{route=\"/api\",status=\"401\"} 1\n",
           "tessary_service_requests_total{route=\"/api\",status=\"413\"} 1\n",
           "tessary_service_requests_total{route=\"/auth/request\",status=\"400\"} 1\n",
           "tessary_service_requests_total{route=\"/healthz\",status=\"200\"} 1\n",
           "tessary_service_requests_total{route=\"other\",status=\"404\"} 1\n",
           "tessary_service_requests_total{route=\"/metrics\",status=\"404\"} 1\n",
           "tessary_service_relayed_calls_total{method=\"flickr.photos.licenses.getInfo\"} 2\n",
           // 100 calls, a lease of 32 taken and 2 of it used.
           "tessary_service_budget_left 98\n",
           "tessary_service_request_duration_seconds_count{route=\"/api\"} 4\n",
           "tessary_service_request_duration_seconds_bucket{route=\"/api\",le=\"+Inf\"} 4\n",
           "# TYPE tessary_service_request_duration_seconds histogram\n",
       })
    EXPECT_NE(page.find(line), std::string::npos) << line << "\n" << page;
  EXPECT_EQ(flickr_.rest_calls, 2);
}

}  // namespace
}  // namespace tessary::service
