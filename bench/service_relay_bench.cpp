// The latency tessary-service adds to a Flickr call under load: many concurrent clients call
// flickr.photos.licenses.getInfo for a fixed time, once straight at tessary-sim playing Flickr
// (each client signing its own requests) and once through the service's /api (bearer check,
// budget in SQLite, signing, relay). Prints p50 and p99 of both side by side, their
// difference, the throughput and every unexpected answer. The budget is raised so that it never
// runs out. Then two more services with the same key:
//   - one whose budget is spent: the same clients, every answer a 429;
//   - one with the default settings while one client holds 500 idle keep-alive connections:
//     another client's calls, one at a time.
//
//   service_relay_bench [--clients N] [--seconds S] [--service PATH]
//
// --service runs another build of tessary-service, so two builds compare under one bench.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "oauth1.hpp"
#include "support/fixtures.hpp"
#include "support/sim.hpp"
#include "util/json.hpp"

using namespace tessary;
using Clock = std::chrono::steady_clock;

namespace {

struct Phase {
  std::vector<double> ms;  // latencies of the expected answers
  int errors = 0;
  double seconds = 0;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

bool relayed_ok(const httplib::Result& r) {
  return r && r->status == 200 && r->body.find("\"stat\":\"ok\"") != std::string::npos;
}

// `clients` threads, each with its own keep-alive connection, call `one` until time is up.
Phase run(int clients, int seconds, const std::string& base,
          const std::function<httplib::Result(httplib::Client&)>& one,
          const std::function<bool(const httplib::Result&)>& expected = relayed_ok) {
  Phase out;
  std::mutex mu;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i)
    threads.emplace_back([&] {
      httplib::Client c(base);
      c.set_keep_alive(true);
      c.set_read_timeout(60, 0);
      std::vector<double> mine;
      int errors = 0;
      while (Clock::now() < end) {
        const auto t0 = Clock::now();
        auto r = one(c);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (expected(r))
          mine.push_back(ms);
        else if (++errors <= 3)
          std::fprintf(stderr, "error: %s\n",
                       r ? (std::to_string(r->status) + " " + r->body.substr(0, 200)).c_str()
                         : httplib::to_string(r.error()).c_str());
      }
      std::lock_guard lock(mu);
      out.ms.insert(out.ms.end(), mine.begin(), mine.end());
      out.errors += errors;
    });
  for (auto& t : threads) t.join();
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 200, seconds = 30;
  std::string service_bin = TESSARY_SERVICE_BIN;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--clients") clients = std::atoi(argv[i + 1]);
    if (flag == "--seconds") seconds = std::atoi(argv[i + 1]);
    if (flag == "--service") service_bin = argv[i + 1];
  }
  const std::string key = "bench-key", secret = "bench-secret";
  tessary::testing::Sim sim({"--items", "60", "--consumer-key", key, "--consumer-secret", secret,
                             "--threads", std::to_string(clients + 16), "--log-max", "1000"});
  tessary::testing::TempDir dir;
  std::map<std::string, std::string> env{
      {"TESSARY_SERVICE_CONSUMER_KEY", key},
      {"TESSARY_SERVICE_CONSUMER_SECRET", secret},
      {"TESSARY_SERVICE_TOKEN_KEY", "bench-token-key-0123456789abcdef0123456789"},
      {"TESSARY_SERVICE_LISTEN", "127.0.0.1:0"},
      {"TESSARY_SERVICE_DATABASE", "sqlite:" + (dir.path() / "service.db").string()},
      {"TESSARY_SERVICE_FLICKR_OAUTH_URL", sim.base() + "/services/oauth"},
      {"TESSARY_SERVICE_FLICKR_REST_URL", sim.base() + "/services/rest/"},
      {"TESSARY_SERVICE_BUDGET", "1000000000"},
      {"TESSARY_SERVICE_THREADS", std::to_string(clients + 16)},
      {"TESSARY_SERVICE_LOG_REQUESTS", "false"},
  };
  tessary::testing::ChildProcess service({service_bin}, env);
  const std::string svc = service.first_line();
  if (svc.empty()) {
    std::fprintf(stderr, "tessary-service did not start\n");
    return 1;
  }

  // One sign-in through the service, the browser's step done by following the address.
  httplib::Client s(svc);
  auto req = s.Post("/auth/request", R"({"callback":"http://127.0.0.1:9/cb"})", "application/json");
  Json request = Json::parse(req ? req->body : "null", nullptr, false);
  httplib::Client browser(sim.base());
  auto page = browser.Get(request.value("authorize_url", "").substr(sim.base().size()).c_str());
  const std::string location = page ? page->get_header_value("Location") : "";
  const std::string verifier = location.substr(location.find("oauth_verifier=") + 15);
  auto acc = s.Post("/auth/access",
                    Json{{"oauth_token", request.value("oauth_token", "")},
                         {"oauth_verifier", verifier},
                         {"request_secret", request.value("request_secret", "")}}
                        .dump(),
                    "application/json");
  Json session = Json::parse(acc ? acc->body : "null", nullptr, false);
  if (!session.is_object() || !session.contains("access_token")) {
    std::fprintf(stderr, "sign-in failed: %s\n", acc ? acc->body.c_str() : "no answer");
    return 1;
  }
  const std::string token = session["token"], token_secret = session["token_secret"];
  const std::string relay = Json{
      {"method", "flickr.photos.licenses.getInfo"},
      {"params", Json::object()},
      {"token", token},
      {"token_secret",
       token_secret}}.dump();
  const httplib::Headers bearer{
      {"Authorization", "Bearer " + session["access_token"].get<std::string>()}};
  const std::string rest = sim.base() + "/services/rest/";

  std::printf("%d clients, %d s per side, flickr.photos.licenses.getInfo\n", clients, seconds);
  Phase direct = run(clients, seconds, sim.base(), [&](httplib::Client& c) {
    const auto params = oauth1::sign(
        "POST", rest,
        {{"method", "flickr.photos.licenses.getInfo"}, {"format", "json"}, {"nojsoncallback", "1"}},
        {key, secret, token, token_secret});
    return c.Post("/services/rest/", oauth1::form_encode(params),
                  "application/x-www-form-urlencoded");
  });
  Phase through = run(clients, seconds, svc, [&](httplib::Client& c) {
    return c.Post("/api", bearer, relay, "application/json");
  });

  auto row = [](const char* name, const Phase& p) {
    std::printf("%-22s %10zu %8d %10.0f %9.2f %9.2f\n", name, p.ms.size(), p.errors,
                static_cast<double>(p.ms.size()) / p.seconds, percentile(p.ms, 0.5),
                percentile(p.ms, 0.99));
  };
  std::printf("%-22s %10s %8s %10s %9s %9s\n", "", "calls", "errors", "calls/s", "p50 ms",
              "p99 ms");
  row("straight to Flickr", direct);
  row("through the service", through);
  std::printf("%-22s %10s %8s %10s %9.2f %9.2f\n", "added by the service", "", "", "",
              percentile(through.ms, 0.5) - percentile(direct.ms, 0.5),
              percentile(through.ms, 0.99) - percentile(direct.ms, 0.99));

  // A service whose budget is spent after one call: what a refusal costs.
  auto spent_env = env;
  spent_env["TESSARY_SERVICE_DATABASE"] = "sqlite:" + (dir.path() / "spent.db").string();
  spent_env["TESSARY_SERVICE_BUDGET"] = "1";
  tessary::testing::ChildProcess spent_service({service_bin}, spent_env);
  httplib::Client(spent_service.first_line()).Post("/api", bearer, relay, "application/json");
  Phase refused = run(
      clients, std::max(1, seconds / 3), spent_service.first_line(),
      [&](httplib::Client& c) { return c.Post("/api", bearer, relay, "application/json"); },
      [](const httplib::Result& r) { return r && r->status == 429; });

  // A service with the default settings, 500 idle keep-alive connections held by one client,
  // and another client's calls one at a time.
  auto default_env = env;
  default_env.erase("TESSARY_SERVICE_THREADS");
  default_env["TESSARY_SERVICE_DATABASE"] = "sqlite:" + (dir.path() / "idle.db").string();
  tessary::testing::ChildProcess default_service({service_bin}, default_env);
  const std::string plain = default_service.first_line();
  // Each sends one request and never reads its answer: kept alive, idle from then on.
  std::vector<int> idle;
  const int idle_port = std::atoi(plain.substr(plain.rfind(':') + 1).c_str());
  for (int i = 0; i < 500; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(idle_port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string get = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) [[maybe_unused]]
      auto n = ::send(fd, get.data(), get.size(), MSG_NOSIGNAL);
    idle.push_back(fd);
  }
  Phase beside_idle = run(1, std::max(1, seconds / 3), plain, [&](httplib::Client& c) {
    return c.Post("/api", bearer, relay, "application/json");
  });

  row("refused (budget spent)", refused);
  row("beside 500 idle conns", beside_idle);
  for (int fd : idle) ::close(fd);
  return direct.errors + through.errors + refused.errors + beside_idle.errors == 0 ? 0 : 1;
}
