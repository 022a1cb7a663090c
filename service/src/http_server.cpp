/*
 * Serves HTTP/1.x with one epoll loop and a set of worker threads. The loop accepts, reads and
 * parses; a complete request is queued as a Job, a worker runs the listener's handler and queues a
 * Done, and the eventfd wakes the loop to write the answer. Once the loop runs, it alone touches
 * sockets and connections, and workers refer to a connection by id, so an answer for one that has
 * closed is dropped. Listeners are added before run(), which returns after stop() when the workers
 * have been joined.
 */
#include "service/http_server.hpp"
#include "util/text.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

namespace tessary::service {

namespace {

using Clock = std::chrono::steady_clock;

using text::lower;

std::string trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// The test for NUL is needed because strchr also finds the string's terminator and would accept
// that byte.
bool token_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 413:
      return "Content Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// The length is sent even for an empty body, since on a connection that stays open it is how the
// client finds the end of the answer.
std::string serialise(const HttpResponse& r, bool close) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) +
                    "\r\nContent-Type: " + r.content_type +
                    "\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  out += r.body;
  return out;
}

// Reads a request out of the bytes of one connection as they arrive. Each call continues where
// the last stopped, so a request trickled in byte by byte costs no more than one sent at once.
class RequestParser {
 public:
  enum class Step { kMore, kDone, kRefused };

  RequestParser(const HttpLimits& limits) : limits_(limits) {}

  // `in` holds everything received and not yet consumed; on kDone, `consumed()` bytes of it
  // belong to the request.
  Step feed(const std::string& in) {
    if (phase_ == Phase::kHead) {
      // Steps back three bytes because the blank line may be split between reads: if 100 bytes
      // were scanned and ended in "\r\n\r", the search resumes at 97 and finds it.
      const size_t from = scanned_ > 3 ? scanned_ - 3 : 0;
      const size_t end = in.find("\r\n\r\n", from);
      if (end == std::string::npos) {
        scanned_ = in.size();
        return in.size() > limits_.max_header_bytes ? refuse(413) : Step::kMore;
      }
      // The head may arrive whole in one read, past the check above, so its size including the
      // blank line is tested again.
      if (end + 4 > limits_.max_header_bytes) return refuse(413);
      if (!parse_head(std::string_view(in).substr(0, end))) return Step::kRefused;
      // An offset into `in`, kept between calls, so the caller may only append to the buffer until
      // the request is done.
      pos_ = end + 4;
      if (wants_continue_ && (chunked_ || length_ > 0)) send_continue_ = true;
      phase_ = chunked_ ? Phase::kChunkSize : Phase::kBody;
    }
    if (phase_ == Phase::kBody) {
      // Without a Content-Length `length_` is 0, so the request is complete at once with an empty
      // body.
      if (in.size() - pos_ < length_) return Step::kMore;
      request_.body = in.substr(pos_, length_);
      pos_ += length_;
      return Step::kDone;
    }
    return feed_chunks(in);
  }

  HttpRequest& request() { return request_; }
  size_t consumed() const { return pos_; }
  int refused_status() const { return refused_; }
  bool keep_alive() const { return keep_alive_; }
  // True once, when the client asked to hear "100 Continue" before sending its body.
  bool take_continue() { return std::exchange(send_continue_, false); }

 private:
  enum class Phase { kHead, kBody, kChunkSize, kChunkData, kChunkEnd, kTrailer };

  Step refuse(int status) {
    refused_ = status;
    return Step::kRefused;
  }

  // Fills the request and the framing fields from the request line and headers; `head` ends before
  // the blank line. In each `return refuse(...), false` the comma operator records the status
  // first and then returns false.
  bool parse_head(std::string_view head) {
    size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    // Exactly two spaces are allowed: "GET /a b HTTP/1.1" has a third and is refused.
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
      return refuse(400), false;
    request_.method = std::string(line.substr(0, sp1));
    const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = line.substr(sp2 + 1);
    if (request_.method.empty() || target.empty() || target[0] != '/' ||
        (version != "HTTP/1.1" && version != "HTTP/1.0"))
      return refuse(400), false;
    for (char c : request_.method)
      if (!token_char(c)) return refuse(400), false;
    for (char c : target)
      if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return refuse(400), false;
    // Path and query are stored as sent, with percent escapes left in place: "/a?b=1" gives "/a"
    // and "b=1". Without a question mark `q` is npos and the path is the whole target.
    const size_t q = target.find('?');
    request_.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) request_.query = std::string(target.substr(q + 1));
    // HTTP/1.1 keeps the connection open by default and 1.0 closes it; a Connection header below
    // may change either.
    keep_alive_ = version == "HTTP/1.1";

    int lengths = 0;
    bool encoded = false;
    while (eol != std::string_view::npos) {
      const size_t start = eol + 2;
      eol = head.find("\r\n", start);
      std::string_view h = head.substr(start, eol == std::string_view::npos ? eol : eol - start);
      const size_t colon = h.find(':');
      // No folded lines, no space before the colon: both let two readers see different headers.
      if (colon == 0 || colon == std::string_view::npos) return refuse(400), false;
      for (char c : h.substr(0, colon))
        if (!token_char(c)) return refuse(400), false;
      for (char c : h.substr(colon + 1))
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f)
          return refuse(400), false;
      std::string name = lower(std::string(h.substr(0, colon)));
      std::string value = trim_ows(h.substr(colon + 1));
      if (name == "content-length") {
        ++lengths;
        // At most 18 digits, so the sum below cannot overflow 64 bits. Longer values get 413
        // without being read, even if they are padded with zeros.
        if (value.empty() || value.size() > 18) return refuse(value.empty() ? 400 : 413), false;
        size_t n = 0;
        for (char c : value) {
          if (c < '0' || c > '9') return refuse(400), false;
          n = n * 10 + static_cast<size_t>(c - '0');
        }
        length_ = n;
      } else if (name == "transfer-encoding") {
        // A second Transfer-Encoding header is malformed (400); a coding other than plain
        // "chunked" is one this parser does not implement (501).
        if (encoded || lower(value) != "chunked") return refuse(encoded ? 400 : 501), false;
        encoded = chunked_ = true;
      } else if (name == "connection") {
        const std::string v = lower(value);
        if (v.find("close") != std::string::npos) keep_alive_ = false;
        if (v.find("keep-alive") != std::string::npos && version == "HTTP/1.0") keep_alive_ = true;
      } else if (name == "expect") {
        if (lower(value) != "100-continue") return refuse(400), false;
        wants_continue_ = true;
      }
      request_.headers.emplace_back(std::move(name), std::move(value));
    }
    // A length beside chunks, or two lengths, is how requests are smuggled past a proxy.
    if (lengths > 1 || (lengths == 1 && chunked_)) return refuse(400), false;
    if (length_ > limits_.max_body_bytes) return refuse(413), false;
    return true;
  }

  // Goes through the phases until the bytes run out or the trailer ends, with `pos_` marking where
  // the next call resumes. For "5\r\nhello\r\n0\r\n\r\n" it reads size 5, appends "hello", checks
  // the line end, reads size 0, moves to the trailer and finishes on the empty line.
  Step feed_chunks(const std::string& in) {
    for (;;) {
      switch (phase_) {
        case Phase::kChunkSize: {
          const size_t eol = in.find("\r\n", pos_);
          // Bounds a size line that never ends, which would otherwise be buffered and searched
          // again on each read.
          if (eol == std::string::npos) return in.size() - pos_ > 1024 ? refuse(400) : Step::kMore;
          std::string_view line(in.data() + pos_, eol - pos_);
          line = line.substr(0, line.find(';'));  // extensions are ignored
          // Eight hex digits reach at most 4294967295, so the sum cannot overflow 64 bits. "1a"
          // gives 1, then 1 * 16 + 10 = 26.
          if (line.empty() || line.size() > 8) return refuse(line.empty() ? 400 : 413);
          size_t n = 0;
          for (char c : line) {
            const int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                          : c >= 'a' && c <= 'f'                      ? c - 'a' + 10
                          : c >= 'A' && c <= 'F'                      ? c - 'A' + 10
                                                                      : -1;
            if (d < 0) return refuse(400);
            n = n * 16 + static_cast<size_t>(d);
          }
          // The limit holds for the joined body, checked before the chunk is even read.
          if (request_.body.size() + n > limits_.max_body_bytes) return refuse(413);
          pos_ = eol + 2;
          chunk_left_ = n;
          phase_ = n == 0 ? Phase::kTrailer : Phase::kChunkData;
          // Set after every size line, but it counts only after the last chunk, when the trailer's
          // size is measured from here.
          trailer_start_ = pos_;
          break;
        }
        case Phase::kChunkData: {
          // Takes whatever part of the chunk has arrived; the rest is awaited in the same phase
          // with `chunk_left_` reduced.
          const size_t have = std::min(chunk_left_, in.size() - pos_);
          request_.body.append(in, pos_, have);
          pos_ += have;
          chunk_left_ -= have;
          if (chunk_left_ > 0) return Step::kMore;
          phase_ = Phase::kChunkEnd;
          break;
        }
        case Phase::kChunkEnd:
          // The line end may itself be split between reads, so both bytes are awaited before
          // comparing.
          if (in.size() - pos_ < 2) return Step::kMore;
          if (in.compare(pos_, 2, "\r\n") != 0) return refuse(400);
          pos_ += 2;
          phase_ = Phase::kChunkSize;
          break;
        case Phase::kTrailer: {
          // Trailer lines are read and dropped; they count against the header limit.
          const size_t eol = in.find("\r\n", pos_);
          if (eol == std::string::npos)
            return in.size() - trailer_start_ > limits_.max_header_bytes ? refuse(413)
                                                                         : Step::kMore;
          if (eol - trailer_start_ > limits_.max_header_bytes) return refuse(413);
          // A line end right at the start of a line is the empty line that closes the trailer.
          const bool last = eol == pos_;
          pos_ = eol + 2;
          if (last) return Step::kDone;
          break;
        }
        default:
          return refuse(400);
      }
    }
  }

  // A reference, so the limits must outlive the parser; those passed in belong to Impl, which also
  // owns the connections.
  const HttpLimits& limits_;
  Phase phase_ = Phase::kHead;
  HttpRequest request_;
  size_t scanned_ = 0, pos_ = 0, length_ = 0, chunk_left_ = 0, trailer_start_ = 0;
  bool chunked_ = false, keep_alive_ = true, wants_continue_ = false, send_continue_ = false;
  int refused_ = 400;
};

}  // namespace

// The comparison is exact and the parser stores names in lower case, so `name` must be given in
// lower case. The first match wins, and an absent header reads as empty.
std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return {};
}

struct HttpServer::Impl {
  // kDraining: refused and told so; what the client still sends is read and dropped for a
  // moment, so that closing does not reset the connection before it has read the refusal.
  enum class State { kIdle, kReading, kBusy, kWriting, kDraining };

  struct Listener {
    int fd = -1;
    Handler handler;
  };

  // Loop-thread state of one client. It goes from kIdle to kReading with the first bytes, to kBusy
  // when the request is queued, to kWriting with the answer and back to kIdle. `parser` exists
  // only while a request is being read, and `deadline` is set anew as a phase begins, though it is
  // not enforced in kBusy.
  struct Conn {
    int fd = -1;
    uint64_t id = 0;
    std::string addr;
    // Stays valid when the listener vector grows, since each Listener is allocated on its own.
    Listener* listener = nullptr;
    State state = State::kIdle;
    std::string in;
    std::optional<RequestParser> parser;
    std::string out;
    size_t out_at = 0;
    bool close_after = false;
    Clock::time_point deadline;
  };

  struct Job {
    uint64_t conn;
    HttpRequest request;
    Listener* listener;
  };
  struct Done {
    uint64_t conn;
    HttpResponse response;
  };

  Impl(HttpLimits l, Refusal r) : limits(l), refusal(std::move(r)) {
    epfd = epoll_create1(EPOLL_CLOEXEC);
    wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;  // 0 is the wake-up; connections and listeners have their own ids
    epoll_ctl(epfd, EPOLL_CTL_ADD, wake, &ev);
  }
  ~Impl() {
    for (auto& [id, c] : conns) ::close(c->fd);
    for (auto& l : listeners) ::close(l->fd);
    ::close(wake);
    ::close(epfd);
  }

  HttpLimits limits;
  Refusal refusal;
  int epfd = -1, wake = -1;
  std::vector<std::unique_ptr<Listener>> listeners;
  // Ids below this are listeners (their index + 1); connections count up from it.
  static constexpr uint64_t kFirstConn = 1u << 16;
  // Ids are not reused, unlike descriptors, so a late answer cannot reach a newer connection that
  // was given the same descriptor.
  uint64_t next_id = kFirstConn;
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns;  // loop thread only
  std::map<std::string, size_t> per_address;                  // loop thread only
  // Repeats the size of `conns` for connections(), which other threads may call while the map
  // belongs to the loop.
  std::atomic<size_t> open{0};
  std::atomic<bool> stopping{false};

  std::mutex mu;  // guards jobs and done
  std::condition_variable jobs_ready;
  std::deque<Job> jobs;
  std::vector<Done> done;

  // The eventfd adds up its writes, so several pokes before the loop wakes cost a single wake-up.
  void poke() {
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
  }

  // Replaces the whole event mask. Events are level-triggered, so EPOLLIN must be left out while
  // nobody reads, or waiting bytes would make epoll_wait return again and again.
  void watch(Conn& c, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = c.id;
    epoll_ctl(epfd, EPOLL_CTL_MOD, c.fd, &ev);
  }

  // Destroys the Conn, so a caller holding a reference must return without touching it again. An
  // unknown id is ignored.
  void close_conn(uint64_t id) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    Conn& c = *it->second;
    epoll_ctl(epfd, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    // The entry goes with the address's last connection, which keeps the map from growing with
    // every address ever seen.
    if (auto a = per_address.find(c.addr); a != per_address.end() && --a->second == 0)
      per_address.erase(a);
    conns.erase(it);
    --open;
  }

  // Best effort, for refusals: the socket's buffer takes a short answer whole.
  static void send_now(int fd, const std::string& bytes) {
    [[maybe_unused]] auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  void refuse(Conn& c, int status) {
    HttpRequest partial;
    // Taken before the parser is destroyed, so that the refusal can be built from whatever was
    // parsed.
    if (c.parser) partial = std::move(c.parser->request());
    partial.remote_addr = c.addr;
    c.parser.reset();
    send_now(c.fd, serialise(refusal(partial, status), true));
    ::shutdown(c.fd, SHUT_WR);
    c.in.clear();
    c.state = State::kDraining;
    c.deadline = Clock::now() + std::chrono::seconds(2);
    watch(c, EPOLLIN | EPOLLRDHUP);
  }

  // Accepts until the non-blocking socket has no more. A client over either limit gets a 503 and
  // is closed without ever being registered.
  void accept_all(Listener& l) {
    for (;;) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      const int fd =
          ::accept4(l.fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;  // EAGAIN, or out of descriptors: the rest wait in the backlog
      char host[INET6_ADDRSTRLEN] = "?";
      if (peer.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, host, sizeof host);
      else if (peer.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr, host, sizeof host);
      const std::string addr = host;
      if (conns.size() >= limits.max_connections ||
          per_address[addr] >= limits.max_connections_per_address) {
        // Looking up a count with [] creates an entry of 0, which is removed again here.
        if (per_address[addr] == 0) per_address.erase(addr);
        HttpRequest none;
        none.remote_addr = addr;
        send_now(fd, serialise(refusal(none, 503), true));
        ::close(fd);
        continue;
      }
      const int one = 1;
      // Sends small segments at once instead of holding them back until earlier data is
      // acknowledged.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto c = std::make_unique<Conn>();
      c->fd = fd;
      c->id = next_id++;
      c->addr = addr;
      c->listener = &l;
      // A new connection counts as idle: it has the keep-alive time to send its first byte.
      c->deadline = Clock::now() + std::chrono::seconds(limits.keep_alive_s);
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.u64 = c->id;
      epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
      ++per_address[addr];
      conns.emplace(c->id, std::move(c));
      ++open;
    }
  }

  // New bytes, or the end of the last answer: parse what is buffered.
  void advance(Conn& c) {
    // One request per connection is handled at a time. Bytes that arrived early stay in `in` until
    // write_to calls here again.
    if (c.in.empty() || c.state == State::kBusy || c.state == State::kWriting ||
        c.state == State::kDraining)
      return;
    if (c.state == State::kIdle) {
      c.state = State::kReading;
      c.parser.emplace(limits);
      // Counted from the first bytes and not extended by later ones, so a request sent too slowly
      // ends in a 408 from expire().
      c.deadline = Clock::now() + std::chrono::seconds(limits.request_timeout_s);
    }
    const auto step = c.parser->feed(c.in);
    // Tested first, because refuse() destroys the parser that the following lines use.
    if (step == RequestParser::Step::kRefused) return refuse(c, c.parser->refused_status());
    if (c.parser->take_continue()) send_now(c.fd, "HTTP/1.1 100 Continue\r\n\r\n");
    if (step == RequestParser::Step::kMore) return;
    // What remains after the cut is the start of a pipelined request.
    c.in.erase(0, c.parser->consumed());
    c.close_after = !c.parser->keep_alive();
    HttpRequest request = std::move(c.parser->request());
    request.remote_addr = c.addr;
    c.parser.reset();
    c.state = State::kBusy;
    watch(c, EPOLLRDHUP);  // nothing more is read until this request is answered
    {
      std::lock_guard lock(mu);
      jobs.push_back(Job{c.id, std::move(request), c.listener});
    }
    jobs_ready.notify_one();
  }

  void read_from(Conn& c) {
    char buf[16384];
    for (;;) {
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n > 0 && c.state == State::kDraining) continue;
      if (n > 0) {
        c.in.append(buf, static_cast<size_t>(n));
        // Never buffer more than one request can hold.
        if (c.in.size() > limits.max_header_bytes + limits.max_body_bytes + 4096) break;
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n < 0 && errno == EINTR) continue;
      return close_conn(c.id);  // closed by the peer, or an error
    }
    advance(c);
  }

  // Sends as much as the socket takes and continues from `out_at` when the loop reports EPOLLOUT.
  // If 60000 of 100000 bytes went out, the next send starts at byte 60000.
  void write_to(Conn& c) {
    while (c.out_at < c.out.size()) {
      const ssize_t n = ::send(c.fd, c.out.data() + c.out_at, c.out.size() - c.out_at,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        c.out_at += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        watch(c, EPOLLOUT | EPOLLRDHUP);
        return;
      }
      if (n < 0 && errno == EINTR) continue;
      return close_conn(c.id);
    }
    if (c.close_after) return close_conn(c.id);
    c.out.clear();
    c.out_at = 0;
    // Must come before advance(), which does nothing while the state is kWriting.
    c.state = State::kIdle;
    c.deadline = Clock::now() + std::chrono::seconds(limits.keep_alive_s);
    watch(c, EPOLLIN | EPOLLRDHUP);
    advance(c);  // a pipelined request may be waiting already
  }

  void finish_answers() {
    std::vector<Done> ready;
    {
      std::lock_guard lock(mu);
      // Swapped out so that the lock is released before writing: write_to may go on to advance(),
      // which locks `mu` to queue the next request and would deadlock on it.
      ready.swap(done);
    }
    for (auto& d : ready) {
      auto it = conns.find(d.conn);
      if (it == conns.end()) continue;  // the client left while its request ran
      Conn& c = *it->second;
      c.out = serialise(d.response, c.close_after);
      c.out_at = 0;
      c.state = State::kWriting;
      // Covers the whole answer; partial writes do not extend it.
      c.deadline = Clock::now() + std::chrono::seconds(limits.request_timeout_s);
      write_to(c);
    }
  }

  void expire(Clock::time_point now) {
    // Ids are gathered first because close_conn erases from the map being walked. Busy connections
    // are passed over, so a handler's running time is not limited here.
    std::vector<uint64_t> idle, slow;
    for (auto& [id, c] : conns) {
      if (c->state == State::kBusy || c->deadline > now) continue;
      (c->state == State::kReading ? slow : idle).push_back(id);  // idle, draining or writing
    }
    for (uint64_t id : idle) close_conn(id);
    for (uint64_t id : slow) refuse(*conns.at(id), 408);
  }

  void work() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mu);
        jobs_ready.wait(lock, [&] { return stopping || !jobs.empty(); });
        // The wait ends with an empty queue only on a stop, so this is the worker's way out.
        if (jobs.empty()) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      // Runs without the lock and on several workers at once, so handlers must be thread-safe.
      // They must not let an exception out, which would end the process.
      HttpResponse response = job.listener->handler(job.request);
      {
        std::lock_guard lock(mu);
        done.push_back(Done{job.conn, std::move(response)});
      }
      poke();
    }
  }

  void loop() {
    std::vector<std::thread> workers;
    for (int i = 0; i < std::max(1, limits.workers); ++i) workers.emplace_back([this] { work(); });
    std::vector<epoll_event> events(256);
    auto next_sweep = Clock::now();
    while (!stopping) {
      // The 250 ms limit lets the sweep for expired connections run even without traffic.
      const int n = epoll_wait(epfd, events.data(), static_cast<int>(events.size()), 250);
      for (int i = 0; i < n; ++i) {
        const uint64_t id = events[i].data.u64;
        const uint32_t what = events[i].events;
        if (id == 0) {
          uint64_t count;
          // Reading resets the counter to 0; otherwise the eventfd would stay ready and the loop
          // would spin.
          [[maybe_unused]] auto r = ::read(wake, &count, sizeof count);
          continue;
        }
        if (id < kFirstConn) {
          accept_all(*listeners[id - 1]);
          continue;
        }
        auto it = conns.find(id);
        if (it == conns.end()) continue;
        Conn& c = *it->second;
        if (what & (EPOLLERR | EPOLLHUP)) {
          close_conn(id);
        } else if (what & EPOLLOUT) {
          write_to(c);
        } else if (what & EPOLLIN) {
          read_from(c);
        } else if (what & EPOLLRDHUP) {
          // The client gave up on the request that is running; its answer has nowhere to go.
          if (c.state != State::kWriting) close_conn(id);
        }
      }
      finish_answers();
      const auto now = Clock::now();
      if (now >= next_sweep) {
        expire(now);
        next_sweep = now + std::chrono::milliseconds(250);
      }
    }
    {
      // stop() sets the flag without this lock. Taking it here ensures that a worker has either
      // seen the flag or is already waiting when notify_all comes. Requests not yet begun are
      // dropped.
      std::lock_guard lock(mu);
      jobs.clear();
    }
    jobs_ready.notify_all();
    // Waits for handlers still running; their answers are no longer sent.
    for (auto& t : workers) t.join();
  }
};

HttpServer::HttpServer(HttpLimits limits, Refusal refusal)
    : impl_(std::make_unique<Impl>(limits, std::move(refusal))) {}

// stop() only asks the loop to end, so run() must have returned before the object is destroyed.
HttpServer::~HttpServer() {
  stop();
}

// Listens on the first address of `host` that can be bound and returns its port, or -1 if none
// can. With port 0 the system picks a free port, and getsockname finds out which.
int HttpServer::listen(const std::string& host, int port, Handler handler) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  // getaddrinfo takes IPv6 addresses without brackets, so "[::1]" becomes "::1".
  const std::string bare = host.size() > 2 && host.front() == '[' && host.back() == ']'
                               ? host.substr(1, host.size() - 2)
                               : host;
  if (getaddrinfo(bare.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(found, freeaddrinfo);
  for (addrinfo* a = found; a; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    const int one = 1;
    // Allows binding again soon after a restart, while old connections on the port are still in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      ::close(fd);
      continue;
    }
    sockaddr_storage got{};
    socklen_t len = sizeof got;
    getsockname(fd, reinterpret_cast<sockaddr*>(&got), &len);
    const int bound = got.ss_family == AF_INET
                          ? ntohs(reinterpret_cast<sockaddr_in*>(&got)->sin_port)
                          : ntohs(reinterpret_cast<sockaddr_in6*>(&got)->sin6_port);
    auto l = std::make_unique<Impl::Listener>();
    l->fd = fd;
    // Moving inside the loop works because this pass always returns, so the handler is given away
    // once.
    l->handler = std::move(handler);
    epoll_event ev{};
    ev.events = EPOLLIN;
    // Computed before the push: the first listener gets 1, since 0 is the wake-up, and the loop
    // subtracts 1 to find it.
    ev.data.u64 = impl_->listeners.size() + 1;
    epoll_ctl(impl_->epfd, EPOLL_CTL_ADD, fd, &ev);
    impl_->listeners.push_back(std::move(l));
    return bound;
  }
  return -1;
}

void HttpServer::run() {
  impl_->loop();
}

void HttpServer::stop() {
  // Set before the poke, so the woken loop sees it. It is never cleared, so a stopped server
  // cannot run again.
  impl_->stopping = true;
  impl_->jobs_ready.notify_all();
  impl_->poke();
}

size_t HttpServer::connections() const {
  return impl_->open;
}

}  // namespace tessary::service
