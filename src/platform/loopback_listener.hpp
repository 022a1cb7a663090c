#pragma once
// A listener on 127.0.0.1 for the one request a browser sends back to the application (the end
// of a sign-in). It reads the first line of each request and leaves what the request means to its
// caller: answer it and wait on, answer it and stop, or close it unanswered and stop.
//
// Written on plain sockets rather than the HTTP server library the transports use: that library
// answers every request it reads, while a declined sign-in closes the browser's connection
// without an answer.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tessary::platform {

// What becomes of one request.
struct ListenerReply {
  // The answer's status; 0 closes the connection without any answer.
  int status = 404;
  std::string content_type;  // left out of the answer when empty
  std::string body;
  // Whether the wait ends with this request.
  bool stop = false;
};

class LoopbackListener {
 public:
  virtual ~LoopbackListener() = default;

  virtual int port() const = 0;

  // Hands the head of each request that arrives (its first line at least, as far as it came
  // within a few seconds, at most 4 KiB) to `judge` and writes back the reply, until a reply
  // stops the wait or `limit` has passed. Answers true when a reply stopped it, false when the
  // time ran out; the error is the system's description. Closes the listener in every case, so
  // nothing answers on the port afterwards. Blocks its thread.
  virtual Result<bool> serve(const std::function<ListenerReply(std::string_view head)>& judge,
                             std::chrono::milliseconds limit) = 0;
};

// Binds 127.0.0.1 on a port the system chooses and starts listening.
Result<std::unique_ptr<LoopbackListener>> listen_on_loopback();

}  // namespace tessary::platform
