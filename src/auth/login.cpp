#include "auth/login.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>

#include "auth/connected_page.hpp"
#include "flickr/client.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace tessary::auth {

namespace {

using Clock = std::chrono::steady_clock;

// How long one connection may take to send its request line.
constexpr auto kRequestLineWait = std::chrono::seconds(5);
constexpr size_t kMaxRequest = 4096;

Error system_error(int code) {
  return err(files::describe_errno(code));
}

void write_all(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the browser went away; nothing to do about it
    sent += static_cast<size_t>(n);
  }
}

// Reads until the end of the request line, at most 4096 bytes, waiting at most
// kRequestLineWait. Answers what arrived (possibly nothing).
std::string read_request_head(int fd) {
  std::string data;
  auto deadline = Clock::now() + kRequestLineWait;
  char buf[kMaxRequest];
  while (data.size() < kMaxRequest && data.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t n = ::recv(fd, buf, kMaxRequest - data.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

// The pieces of the request target's query, or nothing when the request line has no target or
// the target no query.
std::optional<std::vector<std::string_view>> query_pieces(std::string_view first_line) {
  // Split at runs of white space; the second piece is the target.
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < first_line.size()) {
    while (i < first_line.size() && std::isspace(static_cast<unsigned char>(first_line[i]))) ++i;
    size_t start = i;
    while (i < first_line.size() && !std::isspace(static_cast<unsigned char>(first_line[i]))) ++i;
    if (i > start) words.push_back(first_line.substr(start, i - start));
  }
  if (words.size() < 2) return std::nullopt;
  std::string_view target = words[1];
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  // A second "?" ends the query piece, as splitting at "?" would.
  if (auto q2 = query.find('?'); q2 != std::string_view::npos) query = query.substr(0, q2);
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    auto amp = query.find('&', start);
    pieces.push_back(query.substr(start, amp == std::string_view::npos ? amp : amp - start));
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return pieces;
}

std::optional<std::string_view> first_value(const std::vector<std::string_view>& pieces,
                                            std::string_view key) {
  for (auto p : pieces)
    if (p.substr(0, key.size()) == key) return p.substr(key.size());
  return std::nullopt;
}

}  // namespace

CallbackRequest read_callback(std::string_view head, const std::string& oauth_token) {
  std::string text = text::utf8_lossy(head);
  std::string_view first_line = text;
  if (auto nl = first_line.find_first_of("\r\n"); nl != std::string_view::npos)
    first_line = first_line.substr(0, nl);
  auto pieces = query_pieces(first_line);
  if (!pieces) return {};
  auto token = first_value(*pieces, "oauth_token=");
  if (!token || (*token != oauth_token && percent_decode(*token) != oauth_token)) return {};
  auto v = first_value(*pieces, "oauth_verifier=");
  if (!v || v->empty()) return {CallbackRequest::Kind::kDeclined, {}};
  // Passed on verbatim, as Flickr sent it.
  return {CallbackRequest::Kind::kVerified, std::string(*v)};
}

namespace {

const char* const kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

}  // namespace

std::string wait_timed_out(std::chrono::milliseconds limit) {
  using std::chrono::milliseconds;
  using std::chrono::minutes;
  using std::chrono::seconds;
  auto count = [](int64_t n, const char* unit) {
    return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
  };
  std::string span;
  if (limit.count() % milliseconds(minutes(1)).count() == 0)
    span = count(std::chrono::duration_cast<minutes>(limit).count(), "minute");
  else if (limit.count() % milliseconds(seconds(1)).count() == 0)
    span = count(std::chrono::duration_cast<seconds>(limit).count(), "second");
  else
    span = count(limit.count(), "millisecond");
  return "sign-in timed out: the browser did not come back from Flickr within " + span;
}

Result<Listener> Listener::bind_loopback() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return system_error(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    int e = errno;
    ::close(fd);
    return system_error(e);
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int e = errno;
    ::close(fd);
    return system_error(e);
  }
  return Listener(fd, ntohs(addr.sin_port));
}

Listener::Listener(Listener&& other) noexcept : fd_(other.fd_), port_(other.port_) {
  other.fd_ = -1;
}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    port_ = other.port_;
    other.fd_ = -1;
  }
  return *this;
}

Listener::~Listener() {
  close();
}

void Listener::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<std::string> wait_for_verifier(Listener& listener, const std::string& oauth_token,
                                      std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      listener.close();
      return err(wait_timed_out(limit));
    }
    pollfd p{listener.fd(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60000)));
    if (r < 0 && errno != EINTR) {
      int e = errno;
      listener.close();
      return system_error(e);
    }
    if (r <= 0) continue;
    int conn = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      int e = errno;
      listener.close();
      return system_error(e);
    }
    auto callback = read_callback(read_request_head(conn), oauth_token);
    if (callback.kind == CallbackRequest::Kind::kNotOurs) {
      write_all(conn, kNotFound);
      ::close(conn);
      continue;
    }
    if (callback.kind == CallbackRequest::Kind::kDeclined) {
      // The user declined: the browser gets no page, the attempt ends.
      ::close(conn);
      listener.close();
      return err(kNoVerifier);
    }
    write_all(conn, connected_response());
    ::shutdown(conn, SHUT_WR);
    ::close(conn);
    listener.close();
    return callback.verifier;
  }
}

namespace {

// The error is the client's description when no answer arrived at all.
Result<flickr::Exchange> post_json(platform::HttpClient& http, const std::string& url,
                                   const OrderedJson& body) {
  return flickr::exchange(http, flickr::service_post(url, jsonu::dump_compact(body)));
}

// Reads the named string members of an answer's body; `required` ones must be present as
// strings. The status is not consulted: an answer counts when its body has what is needed, and a
// body that could not be read to the end is as unusable as one that is not JSON.
Result<std::vector<std::string>> read_members(const flickr::Exchange& answer,
                                              const std::vector<std::pair<const char*, bool>>& m) {
  if (answer.body_error) return err(*answer.body_error);
  auto parsed = jsonu::parse(answer.body);
  if (!parsed) return err("the answer is not JSON");
  const Json& body = *parsed;
  if (!body.is_object()) return err("the answer is not a JSON object");
  jsonu::Fields f(body);
  std::vector<std::string> out;
  for (const auto& [name, required] : m) {
    auto v = required ? f.string(name) : f.string_or(name, "");
    if (!v) return v.failure();
    out.push_back(std::move(v).value());
  }
  return out;
}

// The service answers "flickr_refused" when Flickr turns down its own request for a request token:
// at that step only the service's API key and secret are signed, so they are what was refused.
bool key_refused(const flickr::Exchange& answer) {
  if (answer.body_error) return false;
  auto parsed = jsonu::parse(answer.body);
  return parsed && parsed->is_object() && parsed->value("error", Json()) == "flickr_refused";
}

bool is_web_address(const std::string& url) {
  return url.rfind("https://", 0) == 0 || url.rfind("http://", 0) == 0;
}

}  // namespace

Result<store::Session> login(const LoginContext& ctx) {
  auto listener = Listener::bind_loopback();
  if (!listener) return listener.failure();
  std::string callback = "http://127.0.0.1:" + std::to_string(listener->port()) + "/callback";

  OrderedJson request_body = OrderedJson::object();
  request_body["callback"] = callback;
  auto request = post_json(ctx.http, ctx.base + "/auth/request", request_body);
  if (!request) return err("request token failed: " + request.error());
  if (key_refused(*request))
    return err(
        "request token failed: Flickr refused the service's API key (flickr_refused); check the "
        "key and its secret");
  auto rr = read_members(
      *request, {{"oauth_token", true}, {"request_secret", true}, {"authorize_url", true}});
  if (!rr) return err("request token parse failed: " + rr.error());
  const std::string& oauth_token = (*rr)[0];
  const std::string& request_secret = (*rr)[1];
  const std::string& authorize_url = (*rr)[2];
  // Only a web address is handed to the browser: anything else could open a local file or
  // start another program.
  if (!is_web_address(authorize_url))
    return err("request token parse failed: authorize_url is not a web address");

  if (auto opened = ctx.opener.open(authorize_url); !opened)
    return err("could not open browser: " + opened.error());

  auto shared = std::make_shared<Listener>(std::move(listener).value());
  auto waiting = ctx.runtime.blocking([shared, oauth_token, limit = ctx.wait_limit] {
    return wait_for_verifier(*shared, oauth_token, limit);
  });
  Result<std::string> verifier = err("the sign-in wait ended unexpectedly");
  try {
    verifier = waiting.get();
  } catch (const std::exception& e) {
    return err(e.what());
  }
  if (!verifier) return verifier.failure();

  OrderedJson access_body = OrderedJson::object();
  access_body["oauth_token"] = oauth_token;
  access_body["oauth_verifier"] = *verifier;
  access_body["request_secret"] = request_secret;
  auto access = post_json(ctx.http, ctx.base + "/auth/access", access_body);
  if (!access) return err("access token failed: " + access.error());
  auto ar = read_members(*access, {{"token", true},
                                   {"token_secret", true},
                                   {"user_nsid", true},
                                   {"username", true},
                                   {"fullname", false},
                                   {"access_token", false},
                                   {"refresh_token", false}});
  if (!ar) return err("access token parse failed: " + ar.error());
  const auto& v = *ar;
  store::Session session{v[0], v[1], v[2], v[3], v[4], v[5], v[6]};
  if (auto saved = store::save(ctx.credentials, session); !saved) return saved.failure();
  return session;
}

}  // namespace tessary::auth
