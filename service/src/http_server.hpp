// The service's HTTP/1.1 server. One thread (the one that calls run()) owns every socket in an
// epoll set: it accepts, reads and parses requests and writes answers. Only a complete request
// goes to a worker thread, so a connection waiting between requests, or a client sending slowly,
// costs a buffer and no worker. Every request is bounded before a handler sees it: the header
// block, the body in any transfer encoding, and the time the whole request may take to arrive.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessary::service {

struct HttpRequest {
  std::string method;
  std::string path;                                          // the target up to '?'
  std::string query;                                         // after '?', undecoded
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;                                          // chunked bodies already joined
  std::string remote_addr;
  // The first header of that (lower-case) name, or "".
  std::string header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
};

struct HttpLimits {
  size_t max_body_bytes = 64 * 1024;    // after joining chunks
  size_t max_header_bytes = 16 * 1024;  // request line and header lines together
  int request_timeout_s = 30;           // first byte of a request to its last; also each answer
  int keep_alive_s = 5;                 // a connection idle this long between requests is closed
  size_t max_connections = 4096;        // open at once, all clients together
  size_t max_connections_per_address = 512;
  int workers = 32;
};

class HttpServer {
 public:
  // Runs on a worker thread.
  using Handler = std::function<HttpResponse(const HttpRequest&)>;
  // What the server refuses itself (400, 408, 413, 503): the answer to send, built by the
  // owner, who also logs and counts it. `request` holds what was parsed (the path may be empty).
  // Runs on the loop thread.
  using Refusal = std::function<HttpResponse(const HttpRequest& request, int status)>;

  HttpServer(HttpLimits limits, Refusal refusal);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on host:port (0 picks a free port) with its own handler; the port, or -1. Call
  // before run(); several listeners share the loop and the workers.
  int listen(const std::string& host, int port, Handler handler);
  void run();   // until stop(); on the calling thread
  void stop();  // from any thread
  // Connections open now; from any thread.
  size_t connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessary::service
