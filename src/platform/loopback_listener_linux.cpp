/*
 * Accepts connections on a loopback socket one at a time and lets a callback decide what each gets
 * back. listen_on_loopback binds the socket and hands its descriptor to the listener object, which
 * owns it from then on. serve then loops on one thread: wait for a connection, read its head, ask
 * the callback, write the answer if there is one, close the connection. Each way out of that loop
 * by return closes the listening socket first, so a listener serves one wait only.
 */
#include "platform/loopback_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "util/files.hpp"

namespace tessary::platform {
namespace {

using Clock = std::chrono::steady_clock;

// How long one connection may take to send its request line.
constexpr auto kRequestLineWait = std::chrono::seconds(5);
constexpr size_t kMaxRequest = 4096;

Error system_error(int code) {
  return files::errno_error(code);
}

// Rounds toward zero, so with less than a millisecond left it gives 0, which callers treat as
// expired.
std::chrono::milliseconds until(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
}

void write_all(int fd, std::string_view data) {
  size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // could end the process.
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the browser went away; nothing to do about it
    sent += static_cast<size_t>(n);
  }
}

// Reads until the end of the request line, at most kMaxRequest bytes, waiting at most
// kRequestLineWait. Answers what arrived (possibly nothing).
std::string read_request_head(int fd) {
  std::string data;
  // One deadline covers all pieces, so a sender that trickles bytes cannot extend the wait.
  auto deadline = Clock::now() + kRequestLineWait;
  char buf[kMaxRequest];
  while (data.size() < kMaxRequest && data.find('\n') == std::string::npos) {
    auto left = until(deadline);
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    // Asking only for the remaining room keeps the total within the limit: with 3000 bytes held,
    // at most 1096 more are read.
    ssize_t n = ::recv(fd, buf, kMaxRequest - data.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 404:
      return "Not Found";
    default:
      return "";
  }
}

// The whole answer: status line, headers and body; every connection closes after one answer.
std::string answer(const ListenerReply& reply) {
  std::string out =
      "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
  if (!reply.content_type.empty()) out += "Content-Type: " + reply.content_type + "\r\n";
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  return out + reply.body;
}

class PosixLoopbackListener final : public LoopbackListener {
 public:
  PosixLoopbackListener(int fd, int port) : fd_(fd), port_(port) {}
  PosixLoopbackListener(const PosixLoopbackListener&) = delete;
  PosixLoopbackListener& operator=(const PosixLoopbackListener&) = delete;
  ~PosixLoopbackListener() override { close(); }

  int port() const override { return port_; }

  Result<bool> serve(const std::function<ListenerReply(std::string_view head)>& judge,
                     std::chrono::milliseconds limit) override {
    auto deadline = Clock::now() + limit;
    for (;;) {
      auto left = until(deadline);
      // A negative descriptor means an earlier serve already closed the listener; a second call
      // returns false at once.
      if (fd_ < 0 || left.count() <= 0) {
        close();
        return false;
      }
      pollfd p{fd_, POLLIN, 0};
      // The cap keeps the value within an int; a longer limit just takes more turns, ten minutes
      // being at least ten polls.
      int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60000)));
      if (r < 0 && errno != EINTR) return fail(errno);
      if (r <= 0) continue;
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        // A connection dropped before it was accepted does not end the wait.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return fail(errno);
      }
      ListenerReply reply = judge(read_request_head(conn));
      if (reply.status != 0) {
        write_all(conn, answer(reply));
        ::shutdown(conn, SHUT_WR);
      }
      ::close(conn);
      if (reply.stop) {
        close();
        return true;
      }
    }
  }

 private:
  // The code is taken by value before close() runs, which may overwrite errno.
  Error fail(int code) {
    close();
    return system_error(code);
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a repeated close harmless, as when the destructor follows serve; the number may belong
    // to another file by then.
    fd_ = -1;
  }

  int fd_;
  int port_;
};

}  // namespace

Result<std::unique_ptr<LoopbackListener>> listen_on_loopback() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return system_error(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose; getsockname below writes the chosen port back into addr.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved first because closing the socket may change errno.
    int e = errno;
    ::close(fd);
    return system_error(e);
  }
  return std::unique_ptr<LoopbackListener>(
      std::make_unique<PosixLoopbackListener>(fd, ntohs(addr.sin_port)));
}

}  // namespace tessary::platform
