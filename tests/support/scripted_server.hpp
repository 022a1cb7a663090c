#pragma once
// A loopback HTTP server for tests: answers each path from a script of replies or a handler, and
// records every request it saw (method, path, headers that matter, body, client port).

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace tessary::testing {

struct ScriptedReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  // Waits this long before answering.
  std::chrono::milliseconds delay{0};
  // Sent besides Content-Type.
  std::vector<std::pair<std::string, std::string>> headers = {};

  static ScriptedReply json(int status, const Json& body);
  static ScriptedReply text(int status, std::string body, std::string content_type = "text/plain");
};

struct SeenRequest {
  std::string method;
  std::string path;
  std::string body;
  std::optional<std::string> authorization;  // nothing when the header was not sent
  std::optional<std::string> content_type;
  std::map<std::string, std::string> headers;  // every header, by the name as sent
  int remote_port = 0;
  // The body parsed as JSON, or null when it is not JSON.
  Json json() const;
};

class ScriptedServer {
 public:
  using Handler = std::function<ScriptedReply(const SeenRequest&)>;

  // Listens on 127.0.0.1 on a free port until destroyed.
  ScriptedServer();
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // "http://127.0.0.1:PORT", no trailing slash.
  std::string base() const;

  // Every request to `path`, whatever its method, is answered by `handler` (on a server thread).
  void on(const std::string& path, Handler handler);
  // Requests to `path` take `replies` in order; once they are used up, 500 {"error":"unscripted"}.
  void script(const std::string& path, std::vector<ScriptedReply> replies);
  // The Tessary service's Flickr relay at "/api": `answer` gets the relayed method and params.
  void relay(std::function<ScriptedReply(const std::string& method, const Json& params)> answer);

  // Requests seen so far, in arrival order; with a path, only those to it.
  std::vector<SeenRequest> requests() const;
  std::vector<SeenRequest> requests(const std::string& path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessary::testing
