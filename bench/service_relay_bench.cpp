// The latency tessary-service adds to a Flickr call when many people's backup clients use it at
// once. Every client is one keep-alive connection that calls flickr.photos.licenses.getInfo at a
// steady pace (--rate-per-client calls a second), as a backup client does between its
// downloads; --rate-per-client 0 sends each call the moment the last one is answered, for
// throughput. One thread drives every connection through epoll, so the load generator costs a
// few per cent of one core and the figures are the servers', not the generator's. Each latency
// runs from the moment the call was due, not from when it was sent: a call held back because
// the connection's last one was late counts its wait.
//
// In one run, side by side:
//   - straight to tessary-sim playing Flickr, each client signing its own requests;
//   - through each build of tessary-service named by --service (the one built here when none):
//     /api with the budget raised so that it never runs out, the difference to the straight
//     run, a service whose budget is spent (every answer a 429), and one client's calls beside
//     500 idle keep-alive connections held by another, on the default settings;
//   - with --postgres: two instances of each build on one throwaway PostgreSQL database, first
//     with the budget out of reach, then sharing a budget of --budget calls, both driven until
//     it is spent; the calls accepted must equal the budget less the sign-in's two, and so must
//     the calls Flickr saw.
// Calls due in the first --warmup seconds of a phase are answered but not timed: the servers
// open their connections to Flickr and their database pools meanwhile.
// Each row shows the load average when its phase ended: the machine may be shared.
//
//   service_relay_bench [--clients N] [--rate-per-client R] [--seconds S] [--threads N]
//                       [--warmup S] [--service PATH]... [--postgres] [--budget N] [--set
//                       NAME=VALUE]...
//
// --set passes a setting to every service started (budget_lease=64: TESSARY_SERVICE_BUDGET_LEASE),
// to see what a setting changes; a build that does not know it refuses to start.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>

#include "oauth1/oauth1.hpp"
#include "service/config.hpp"
#include "service_tests/temp_postgres.hpp"
#include "support/fixtures.hpp"
#include "support/sim.hpp"
#include "util/json.hpp"

using namespace tessary;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  int clients = 200;
  double rate = 5;  // calls a second per client; 0: closed loop
  int seconds = 20;
  int warmup = 2;   // seconds before each phase's latencies count
  int threads = 0;  // the services' workers; 0: their own default
  std::vector<std::string> services;
  bool postgres = false;
  int budget = 2000;
  std::vector<std::string> settings;  // NAME=VALUE, a setting for every service started
};

// What one phase saw. Latencies are kept per answer status; `errors` are answers the phase did
// not expect, broken connections and calls still unanswered at the end.
struct Phase {
  std::map<int, std::vector<double>> ms;  // of the calls due after the warm-up
  std::map<int, size_t> answers;          // every expected answer, warm-up included
  long errors = 0;
  long sent = 0;
  double seconds = 0;
  double generator_cpu_s = 0;  // the load generator's own thread
  double server_cpu_s = 0;     // the server processes, from /proc
  double load1 = 0;
  std::vector<double> all(std::initializer_list<int> statuses) const {
    std::vector<double> out;
    for (int s : statuses)
      if (auto it = ms.find(s); it != ms.end())
        out.insert(out.end(), it->second.begin(), it->second.end());
    return out;
  }
  size_t count(int status) const {
    auto it = answers.find(status);
    return it == answers.end() ? 0 : it->second;
  }
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

double cpu_seconds_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  size_t at = close + 2;
  while (at < stat.size() && fields.size() < 15) {
    const size_t sp = stat.find(' ', at);
    fields.push_back(stat.substr(at, sp - at));
    if (sp == std::string::npos) break;
    at = sp + 1;
  }
  if (fields.size() < 13) return 0;
  // utime and stime are the 14th and 15th fields of the line, counted from the pid.
  return static_cast<double>(std::atoll(fields[11].c_str()) + std::atoll(fields[12].c_str())) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

double thread_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int port_of(const std::string& base) {
  return std::atoi(base.substr(base.rfind(':') + 1).c_str());
}

int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// An HTTP/1.1 answer read out of a connection's bytes: enough of it for a status and a body.
struct Answer {
  int status = 0;
  std::string body;
  bool close = false;
};

// The answer at the start of `in` once all of it has arrived (and removes it from `in`);
// nothing while it is incomplete; status -1 when it cannot be read.
std::optional<Answer> take_answer(std::string& in) {
  const size_t head_end = in.find("\r\n\r\n");
  if (head_end == std::string::npos) return std::nullopt;
  Answer a;
  if (in.compare(0, 9, "HTTP/1.1 ") != 0 || head_end < 12) return Answer{-1, "", true};
  a.status = std::atoi(in.c_str() + 9);
  long length = -1;
  size_t line = in.find("\r\n") + 2;
  while (line < head_end) {
    const size_t eol = in.find("\r\n", line);
    std::string header = in.substr(line, eol - line);
    std::transform(header.begin(), header.end(), header.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (header.rfind("content-length:", 0) == 0) length = std::atol(header.c_str() + 15);
    if (header.rfind("connection:", 0) == 0 && header.find("close") != std::string::npos)
      a.close = true;
    line = eol + 2;
  }
  // Both servers measured here send a length with every answer; anything else is a fault.
  if (length < 0) return Answer{-1, "", true};
  if (in.size() < head_end + 4 + static_cast<size_t>(length)) return std::nullopt;
  a.body = in.substr(head_end + 4, static_cast<size_t>(length));
  in.erase(0, head_end + 4 + static_cast<size_t>(length));
  return a;
}

// The bytes of one call to the server on `port`, made when it is sent (a signed request is
// signed anew each time).
using MakeRequest = std::function<std::string(int port)>;
// Whether an answer is one the phase expects.
using Expected = std::function<bool(const Answer&)>;

bool relayed_ok(const Answer& a) {
  return a.status == 200 && a.body.find("\"stat\":\"ok\"") != std::string::npos;
}

// `clients` keep-alive connections spread over `ports`, driven from this one thread for
// `seconds`, each sending a call every 1/rate seconds (or, with rate 0, as soon as its last
// call is answered). The phase then waits up to 60 s for the calls still out.
Phase drive(const std::vector<int>& ports, int clients, double rate, int warmup, int seconds,
            const MakeRequest& make, const Expected& expected, std::vector<int> server_pids) {
  struct Conn {
    int fd = -1;
    int port = 0;
    std::string in, out;
    bool busy = false;
    Clock::time_point due;  // when the call out (or the next one) was due
  };
  Phase phase;
  std::vector<Conn> conns(static_cast<size_t>(clients));
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  epoll_event tev{};
  tev.events = EPOLLIN;
  tev.data.u64 = UINT64_MAX;
  epoll_ctl(ep, EPOLL_CTL_ADD, timer, &tev);
  auto report = [&](const std::string& what) {
    if (++phase.errors <= 3) std::fprintf(stderr, "error: %s\n", what.c_str());
  };
  auto open = [&](size_t i) {
    Conn& c = conns[i];
    c.fd = connect_loopback(c.port);
    if (c.fd < 0) return false;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
    return true;
  };
  auto drop = [&](Conn& c) {
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
    c.in.clear();
    c.out.clear();
  };
  for (size_t i = 0; i < conns.size(); ++i) {
    conns[i].port = ports[i % ports.size()];
    if (!open(i)) report("cannot connect to port " + std::to_string(conns[i].port));
  }

  // Calls due, earliest first. Each client starts at a random point of its first interval so
  // that the calls spread evenly rather than arriving in waves.
  using Due = std::pair<Clock::time_point, size_t>;
  std::priority_queue<Due, std::vector<Due>, std::greater<>> due;
  const auto interval =
      rate > 0
          ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate))
          : Clock::duration::zero();
  std::mt19937_64 rng(42);
  double cpu0 = 0, server0 = 0;
  bool measuring = false;
  const auto start = Clock::now();
  // Calls due before `measure_from` open the servers' own connections and pools; only their
  // answers are counted, not their latencies.
  const auto measure_from = start + std::chrono::seconds(warmup);
  const auto end = measure_from + std::chrono::seconds(seconds);
  for (size_t i = 0; i < conns.size(); ++i) {
    const auto offset = std::chrono::duration_cast<Clock::duration>(
        interval * std::uniform_real_distribution<double>(0, 1)(rng));
    due.push({start + offset, i});
  }

  auto flush = [&](size_t i) {
    Conn& c = conns[i];
    while (!c.out.empty()) {
      const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        c.out.erase(0, static_cast<size_t>(n));
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        break;
      } else {
        return false;
      }
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | (c.out.empty() ? 0u : static_cast<uint32_t>(EPOLLOUT));
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
    return true;
  };
  auto send_due = [&](size_t i) {
    Conn& c = conns[i];
    if (c.fd < 0 && !open(i)) {
      report("cannot reconnect to port " + std::to_string(c.port));
      return;
    }
    c.out = make(c.port);
    c.busy = true;
    ++phase.sent;
    if (!flush(i)) {
      report("send failed");
      c.busy = false;
      drop(c);
    }
  };
  // After an answer or a failure: the client's next call, unless the phase is over.
  auto next = [&](size_t i, Clock::time_point now) {
    Conn& c = conns[i];
    // Without a pace, a client that cannot reach its server would retry in a tight loop: it waits
    // a tenth of a second instead.
    const auto at = rate > 0   ? c.due + interval
                    : c.fd < 0 ? now + std::chrono::milliseconds(100)
                               : now;
    c.busy = false;
    if (at < end) due.push({at, i});
  };

  size_t outstanding = 0;
  auto busy_count = [&] {
    size_t n = 0;
    for (auto& c : conns) n += c.busy ? 1 : 0;
    return n;
  };
  const auto drain_limit = end + std::chrono::seconds(60);
  std::vector<epoll_event> events(256);
  for (;;) {
    auto now = Clock::now();
    if (!measuring && now >= measure_from) {
      measuring = true;
      cpu0 = thread_cpu_seconds();
      for (int pid : server_pids) server0 += cpu_seconds_of(pid);
    }
    while (!due.empty() && due.top().first <= now) {
      const auto [at, i] = due.top();
      due.pop();
      conns[i].due = at;
      send_due(i);
      if (!conns[i].busy) next(i, now);
    }
    outstanding = busy_count();
    if (due.empty() && outstanding == 0) break;
    if (now > drain_limit) {
      phase.errors += static_cast<long>(outstanding);
      std::fprintf(stderr, "error: %zu calls unanswered a minute after the end\n", outstanding);
      break;
    }
    itimerspec when{};
    const auto wake = due.empty() ? drain_limit : due.top().first;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wake.time_since_epoch());
    when.it_value.tv_sec = static_cast<time_t>(ns.count() / 1000000000);
    when.it_value.tv_nsec = static_cast<long>(ns.count() % 1000000000);
    if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
    timerfd_settime(timer, TFD_TIMER_ABSTIME, &when, nullptr);
    const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
    now = Clock::now();
    for (int e = 0; e < n; ++e) {
      if (events[e].data.u64 == UINT64_MAX) {
        uint64_t expirations = 0;
        [[maybe_unused]] auto r = ::read(timer, &expirations, sizeof expirations);
        continue;
      }
      const size_t i = events[e].data.u64;
      Conn& c = conns[i];
      if (c.fd < 0) continue;
      if ((events[e].events & EPOLLOUT) && !flush(i)) {
        report("send failed");
        drop(c);
        if (c.busy) next(i, now);
        continue;
      }
      char buf[16384];
      bool closed = false;
      for (;;) {
        const ssize_t got = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (got > 0) {
          c.in.append(buf, static_cast<size_t>(got));
          continue;
        }
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closed = true;
        break;
      }
      while (c.busy) {
        auto answer = take_answer(c.in);
        if (!answer) break;
        const double ms = std::chrono::duration<double, std::milli>(now - c.due).count();
        if (answer->status > 0 && expected(*answer)) {
          ++phase.answers[answer->status];
          if (c.due >= measure_from) phase.ms[answer->status].push_back(ms);
        } else {
          report(answer->status < 0
                     ? std::string("unreadable answer")
                     : std::to_string(answer->status) + " " + answer->body.substr(0, 200));
        }
        if (answer->close || answer->status < 0) closed = true;
        next(i, now);
      }
      if (closed) {
        // A server may close a kept-alive connection between calls; one that closes with a
        // call out has lost it.
        if (c.busy) {
          report("connection closed with a call out");
          next(i, now);
        }
        drop(c);
      }
    }
  }
  phase.seconds = std::chrono::duration<double>(Clock::now() - measure_from).count();
  phase.generator_cpu_s = thread_cpu_seconds() - cpu0;
  for (int pid : server_pids) phase.server_cpu_s += cpu_seconds_of(pid);
  phase.server_cpu_s -= server0;
  for (auto& c : conns) drop(c);
  ::close(timer);
  ::close(ep);
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) > 0) phase.load1 = load[0];
  return phase;
}

std::string post(int port, const std::string& path, const std::string& headers,
                 const std::string& body, const std::string& type) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
         headers + "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

void header_row() {
  std::printf("%-34s %8s %6s %8s %8s %8s %8s %9s %9s %6s\n", "", "answers", "errors", "calls/s",
              "p50 ms", "p99 ms", "p999 ms", "srv us/c", "gen cpu%", "load1");
}

void row(const std::string& name, const Phase& p, std::vector<double> ms) {
  const double calls = static_cast<double>(ms.size());
  std::printf("%-34s %8zu %6ld %8.0f %8.2f %8.2f %8.2f %9.0f %9.1f %6.2f\n", name.c_str(),
              ms.size(), p.errors, calls / p.seconds, percentile(ms, 0.5), percentile(ms, 0.99),
              percentile(ms, 0.999), calls > 0 ? p.server_cpu_s * 1e6 / calls : NAN,
              100 * p.generator_cpu_s / p.seconds, p.load1);
}

void added_row(const std::string& name, const std::vector<double>& through,
               const std::vector<double>& direct) {
  std::printf("%-34s %8s %6s %8s %8.2f %8.2f %8.2f\n", name.c_str(), "", "", "",
              percentile(through, 0.5) - percentile(direct, 0.5),
              percentile(through, 0.99) - percentile(direct, 0.99),
              percentile(through, 0.999) - percentile(direct, 0.999));
}

// A person signed in through the service: the bearer token for /api and the Flickr token the
// service relays with.
struct Session {
  std::string bearer, token, token_secret, api_body;
  std::string api_request(int port) const {
    return post(port, "/api", "Authorization: Bearer " + bearer + "\r\n", api_body,
                "application/json");
  }
};

// Signs in through the service at `base`, the browser's step done by following the address.
std::optional<Session> sign_in(const std::string& base, const tessary::testing::Sim& sim) {
  httplib::Client s(base);
  auto req = s.Post("/auth/request", R"({"callback":"http://127.0.0.1:9/cb"})", "application/json");
  Json request = Json::parse(req ? req->body : "null", nullptr, false);
  httplib::Client browser(sim.base());
  auto page = browser.Get(request.value("authorize_url", "").substr(sim.base().size()).c_str());
  const std::string location = page ? page->get_header_value("Location") : "";
  const size_t v = location.find("oauth_verifier=");
  if (v == std::string::npos) return std::nullopt;
  auto acc = s.Post("/auth/access",
                    Json{{"oauth_token", request.value("oauth_token", "")},
                         {"oauth_verifier", location.substr(v + 15)},
                         {"request_secret", request.value("request_secret", "")}}
                        .dump(),
                    "application/json");
  Json session = Json::parse(acc ? acc->body : "null", nullptr, false);
  if (!session.is_object() || !session.contains("access_token")) {
    std::fprintf(stderr, "sign-in failed: %s\n", acc ? acc->body.c_str() : "no answer");
    return std::nullopt;
  }
  Session out{session["access_token"], session["token"], session["token_secret"], ""};
  out.api_body = Json{{"method", "flickr.photos.licenses.getInfo"},
                      {"params", Json::object()},
                      {"token", out.token},
                      {"token_secret", out.token_secret}}
                     .dump();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (flag == "--postgres") {
      o.postgres = true;
      continue;
    }
    if (!value) {
      std::fprintf(stderr, "%s needs a value\n", flag.c_str());
      return 2;
    }
    ++i;
    if (flag == "--clients")
      o.clients = std::max(1, std::atoi(value));
    else if (flag == "--rate-per-client")
      o.rate = std::max(0.0, std::atof(value));
    else if (flag == "--warmup")
      o.warmup = std::max(0, std::atoi(value));
    else if (flag == "--seconds")
      o.seconds = std::max(1, std::atoi(value));
    else if (flag == "--threads")
      o.threads = std::max(1, std::atoi(value));
    else if (flag == "--service")
      o.services.push_back(value);
    else if (flag == "--budget")
      o.budget = std::max(1, std::atoi(value));
    else if (flag == "--set" && std::string_view(value).find('=') != std::string_view::npos)
      o.settings.emplace_back(value);
    else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      return 2;
    }
  }
  if (o.services.empty()) o.services.push_back(TESSARY_SERVICE_BIN);
  // The services' own default unless --threads names another: a build that holds a worker per
  // connection needs one per client and some; one whose idle connections wait in its poller runs
  // better on its default, as more workers only share the same cores and each keeps a connection
  // to Flickr of its own.
  const int threads = o.threads > 0 ? o.threads : service::Config{}.threads;

  const std::string key = "bench-key", secret = "bench-secret";
  // The simulator keeps a connection per thread: one for every client, and for every worker of
  // the two services that may run at once.
  tessary::testing::Sim sim({"--items", "60", "--consumer-key", key, "--consumer-secret", secret,
                             "--threads", std::to_string(o.clients + 2 * threads + 16), "--log-max",
                             std::to_string(std::max(1000, 2 * o.budget))});
  tessary::testing::TempDir dir;
  std::map<std::string, std::string> env{
      {"TESSARY_SERVICE_CONSUMER_KEY", key},
      {"TESSARY_SERVICE_CONSUMER_SECRET", secret},
      {"TESSARY_SERVICE_TOKEN_KEY", "bench-token-key-0123456789abcdef0123456789"},
      {"TESSARY_SERVICE_LISTEN", "127.0.0.1:0"},
      {"TESSARY_SERVICE_FLICKR_OAUTH_URL", sim.base() + "/services/oauth"},
      {"TESSARY_SERVICE_FLICKR_REST_URL", sim.base() + "/services/rest/"},
      {"TESSARY_SERVICE_BUDGET", "1000000000"},
      {"TESSARY_SERVICE_LOG_REQUESTS", "false"},
  };
  if (o.threads > 0) env["TESSARY_SERVICE_THREADS"] = std::to_string(o.threads);
  for (const std::string& setting : o.settings) {
    std::string name = setting.substr(0, setting.find('='));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    env["TESSARY_SERVICE_" + name] = setting.substr(setting.find('=') + 1);
  }
  int failures = 0;
  int db_count = 0;
  auto sqlite = [&] {
    return "sqlite:" + (dir.path() / ("service" + std::to_string(++db_count) + ".db")).string();
  };

  if (o.rate > 0)
    std::printf("%d clients at %.1f calls/s each, %d s a phase, flickr.photos.licenses.getInfo\n",
                o.clients, o.rate, o.seconds);
  else
    std::printf("%d clients, each calling as soon as answered, %d s a phase\n", o.clients,
                o.seconds);
  std::printf(
      "latencies from when each call was due; srv us/c: server CPU per answer; gen cpu%%:"
      " the load generator's thread\n\n");
  header_row();

  // Straight at Flickr: one signed request per call, as the application with its own key.
  const std::string rest = sim.base() + "/services/rest/";
  std::string flickr_token, flickr_secret;
  {
    auto env1 = env;
    env1["TESSARY_SERVICE_DATABASE"] = sqlite();
    tessary::testing::ChildProcess service({o.services.front()}, env1);
    auto session = service.first_line().empty() ? std::nullopt : sign_in(service.first_line(), sim);
    if (!session) {
      std::fprintf(stderr, "tessary-service did not start or sign-in failed\n");
      return 1;
    }
    flickr_token = session->token;
    flickr_secret = session->token_secret;
  }
  const int sim_port = sim.port();
  Phase direct = drive({sim_port}, o.clients, o.rate, o.warmup, o.seconds,
                       [&](int port) {
                         const auto params =
                             oauth1::sign("POST", rest,
                                          {{"method", "flickr.photos.licenses.getInfo"},
                                           {"format", "json"},
                                           {"nojsoncallback", "1"}},
                                          {key, secret, flickr_token, flickr_secret});
                         return post(port, "/services/rest/", "", oauth1::form_encode(params),
                                     "application/x-www-form-urlencoded");
                       },
                       relayed_ok, {sim.pid()});
  const auto direct_ms = direct.all({200});
  row("straight to Flickr", direct, direct_ms);
  failures += direct.errors > 0;

  for (size_t b = 0; b < o.services.size(); ++b) {
    const std::string& bin = o.services[b];
    const std::string tag = o.services.size() > 1 ? " [" + std::to_string(b + 1) + "]" : "";
    std::printf("\n[%zu] %s\n", b + 1, bin.c_str());

    auto run_env = env;
    run_env["TESSARY_SERVICE_DATABASE"] = sqlite();
    tessary::testing::ChildProcess service({bin}, run_env);
    auto session = service.first_line().empty() ? std::nullopt : sign_in(service.first_line(), sim);
    if (!session) {
      std::fprintf(stderr, "%s did not start or sign-in failed\n", bin.c_str());
      ++failures;
      continue;
    }
    const MakeRequest api_call = [s = *session](int port) { return s.api_request(port); };

    const int port = port_of(service.first_line());
    Phase through = drive({port}, o.clients, o.rate, o.warmup, o.seconds, api_call, relayed_ok,
                          {service.pid(), sim.pid()});
    const auto through_ms = through.all({200});
    row("through the service" + tag, through, through_ms);
    added_row("added by the service" + tag, through_ms, direct_ms);
    failures += through.errors > 0;
    service.terminate();

    // A budget of one call, spent before the phase: what a refusal costs.
    auto spent_env = run_env;
    spent_env["TESSARY_SERVICE_DATABASE"] = sqlite();
    spent_env["TESSARY_SERVICE_BUDGET"] = "1";
    tessary::testing::ChildProcess spent({bin}, spent_env);
    const int spent_port = port_of(spent.first_line());
    httplib::Client(spent.first_line())
        .Post("/api", {{"Authorization", "Bearer " + session->bearer}}, session->api_body,
              "application/json");
    Phase refused = drive({spent_port}, o.clients, o.rate, o.warmup, std::max(1, o.seconds / 2),
                          api_call, [](const Answer& a) { return a.status == 429; }, {spent.pid()});
    row("refused, budget spent" + tag, refused, refused.all({429}));
    failures += refused.errors > 0;
    spent.terminate();

    // The default settings, 500 idle keep-alive connections held by one client, and another
    // client's calls at the same pace.
    auto default_env = run_env;
    default_env.erase("TESSARY_SERVICE_THREADS");
    default_env["TESSARY_SERVICE_DATABASE"] = sqlite();
    tessary::testing::ChildProcess plain({bin}, default_env);
    const int plain_port = port_of(plain.first_line());
    std::vector<int> idle;
    // Each sends one request and never reads its answer: kept alive, idle from then on.
    const std::string get = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (int i = 0; i < 500; ++i) {
      const int fd = connect_loopback(plain_port);
      if (fd >= 0) [[maybe_unused]]
        auto n = ::send(fd, get.data(), get.size(), MSG_NOSIGNAL);
      idle.push_back(fd);
    }
    Phase beside_idle = drive({plain_port}, 1, o.rate > 0 ? o.rate : 0, o.warmup,
                              std::max(1, o.seconds / 2), api_call, relayed_ok, {plain.pid()});
    for (int fd : idle)
      if (fd >= 0) ::close(fd);
    row("one client beside 500 idle" + tag, beside_idle, beside_idle.all({200}));
    failures += beside_idle.errors > 0;
  }

  if (o.postgres) {
    std::printf("\nPostgreSQL, two instances on one database, clients alternating between them\n");
    header_row();
    // Two instances of `bin` on a throwaway server of their own with `budget`, a person signed
    // in, then `phase` with their ports and processes; false when they did not start.
    auto on_postgres =
        [&](const std::string& bin, int budget,
            const std::function<void(const std::vector<int>&, const std::vector<int>&,
                                     const Session&)>& phase) {
          service::testing::TempPostgres pg;
          if (!pg.ready()) {
            std::fprintf(stderr, "--postgres: %s\n", pg.why_not().c_str());
            return false;
          }
          auto pg_env = env;
          pg_env["TESSARY_SERVICE_DATABASE"] = pg.conninfo();
          pg_env["TESSARY_SERVICE_BUDGET"] = std::to_string(budget);
          // A day's window: an hour's may end during the phase and grant the budget again.
          pg_env["TESSARY_SERVICE_BUDGET_WINDOW"] = "86400";
          // The first creates the schema before the second starts.
          tessary::testing::ChildProcess first({bin}, pg_env);
          tessary::testing::ChildProcess second({bin}, pg_env);
          auto session = first.first_line().empty() || second.first_line().empty()
                             ? std::nullopt
                             : sign_in(first.first_line(), sim);
          if (!session) {
            std::fprintf(stderr, "%s on PostgreSQL did not start or sign-in failed\n", bin.c_str());
            return false;
          }
          phase({port_of(first.first_line()), port_of(second.first_line())},
                {first.pid(), second.pid(), sim.pid()}, *session);
          return true;
        };
    for (size_t b = 0; b < o.services.size(); ++b) {
      const std::string& bin = o.services[b];
      const std::string tag = o.services.size() > 1 ? " [" + std::to_string(b + 1) + "]" : "";
      // The budget out of reach: what the relay adds on PostgreSQL.
      bool started = on_postgres(
          bin, 1000000000,
          [&](const std::vector<int>& ports, const std::vector<int>& pids, const Session& s) {
            Phase through = drive(
                ports, o.clients, o.rate, o.warmup, o.seconds,
                [&s](int port) { return s.api_request(port); }, relayed_ok, pids);
            row("through two instances" + tag, through, through.all({200}));
            added_row("added by two instances" + tag, through.all({200}), direct_ms);
            failures += through.errors > 0;
          });
      // A budget the clients spend within the phase: every call beyond it refused, on either
      // instance, and Flickr sees exactly the calls accepted.
      started =
          started &&
          on_postgres(
              bin, o.budget,
              [&](const std::vector<int>& ports, const std::vector<int>& pids, const Session& s) {
                if (sim.admin_delete("log").value("ok", false) != true) {
                  std::fprintf(stderr, "cannot clear the simulator's request log\n");
                  ++failures;
                  return;
                }
                // No warm-up: every call counts against the budget from the first.
                Phase shared = drive(
                    ports, o.clients, o.rate, 0, o.seconds,
                    [&s](int port) { return s.api_request(port); },
                    [](const Answer& a) { return relayed_ok(a) || a.status == 429; }, pids);
                const size_t accepted = shared.count(200);
                const size_t flickr_saw =
                    sim.log("flickr_method=flickr.photos.licenses.getInfo").size();
                row("budget " + std::to_string(o.budget) + ", accepted" + tag, shared,
                    shared.all({200}));
                row("budget " + std::to_string(o.budget) + ", refused" + tag, shared,
                    shared.all({429}));
                // The sign-in before the phase made its two calls to Flickr (the request token
                // and the access token) out of the same budget.
                const size_t for_clients = static_cast<size_t>(std::max(0, o.budget - 2));
                const bool exact = accepted == for_clients && flickr_saw == accepted;
                std::printf("%-34s accepted %zu, refused %zu, Flickr saw %zu: %s\n", "", accepted,
                            shared.count(429), flickr_saw, exact ? "exact" : "NOT EXACT");
                failures += !exact || shared.errors > 0;
              });
      failures += !started;
    }
  }
  return failures == 0 ? 0 : 1;
}
