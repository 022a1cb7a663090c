/*
 * Answers HTTP requests on a loopback port from handlers looked up by path, and keeps a list of
 * what came in. The constructor binds, starts the listening thread and waits until it accepts. A
 * request is recorded first, then answered by a copy of its handler, or with 404 when the path has
 * none. Scripts and the relay are handlers built on the same registration, and one mutex guards
 * both the handler table and the request list.
 */
#include "support/scripted_server.hpp"

#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <httplib.h>

namespace tessary::testing {

ScriptedReply ScriptedReply::json(int status, const Json& body) {
  return ScriptedReply{status, body.dump(), "application/json", {}};
}

ScriptedReply ScriptedReply::text(int status, std::string body, std::string content_type) {
  return ScriptedReply{status, std::move(body), std::move(content_type), {}};
}

Json SeenRequest::json() const {
  auto parsed = jsonu::parse(body);
  return parsed ? *parsed : Json(nullptr);
}

// The HTTP library calls serve() from its worker threads, possibly several at once, so handlers
// and seen are touched only under the mutex.
struct ScriptedServer::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  mutable std::mutex mutex;
  std::map<std::string, Handler> handlers;
  std::vector<SeenRequest> seen;

  void serve(const httplib::Request& req, httplib::Response& res) {
    SeenRequest r;
    r.method = req.method;
    r.path = req.path;
    r.body = req.body;
    if (req.has_header("Authorization")) r.authorization = req.get_header_value("Authorization");
    if (req.has_header("Content-Type")) r.content_type = req.get_header_value("Content-Type");
    // A header repeated under the same name leaves one value in the map.
    for (const auto& [name, value] : req.headers) r.headers[name] = value;
    r.remote_port = req.remote_port;
    Handler handler;
    {
      // Recording before answering means a test that has its reply also finds the request. The
      // handler is copied out and run after the lock is released, so it may call on() or
      // requests() without deadlock, and a slow one does not hold up other requests.
      std::lock_guard lock(mutex);
      seen.push_back(r);
      // The path excludes the query string, so "/api?x=1" finds the handler of "/api".
      auto it = handlers.find(req.path);
      if (it != handlers.end()) handler = it->second;
    }
    ScriptedReply reply = handler ? handler(r) : ScriptedReply::json(404, {{"error", "not_found"}});
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    res.set_content(reply.body, reply.content_type.c_str());
  }
};

ScriptedServer::ScriptedServer() : impl_(std::make_unique<Impl>()) {
  auto serve = [this](const httplib::Request& req, httplib::Response& res) {
    impl_->serve(req, res);
  };
  impl_->server.Get(".*", serve);
  impl_->server.Post(".*", serve);
  impl_->server.Put(".*", serve);
  impl_->server.Patch(".*", serve);
  impl_->server.Delete(".*", serve);
  // Binding before the thread starts makes the port known, so base() is valid as soon as the
  // constructor returns.
  impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("scripted server could not bind 127.0.0.1");
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  // stop() only takes effect once the accept loop runs, so the destructor must not come earlier.
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ScriptedServer::~ScriptedServer() {
  impl_->server.stop();
  // The thread uses impl_, so it must have ended before the members are destroyed.
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string ScriptedServer::base() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

void ScriptedServer::on(const std::string& path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  // Replaces an earlier handler for the path; a request already being answered goes on with its
  // copy.
  impl_->handlers[path] = std::move(handler);
}

void ScriptedServer::script(const std::string& path, std::vector<ScriptedReply> replies) {
  // The handler is copied for each request, so queue and mutex are shared: otherwise every copy
  // would start again at the first reply. With two replies, the third request gets the 500.
  auto queue = std::make_shared<std::deque<ScriptedReply>>(replies.begin(), replies.end());
  auto queue_mutex = std::make_shared<std::mutex>();
  on(path, [queue, queue_mutex](const SeenRequest&) {
    std::lock_guard lock(*queue_mutex);
    if (queue->empty()) return ScriptedReply::json(500, {{"error", "unscripted"}});
    ScriptedReply next = std::move(queue->front());
    queue->pop_front();
    return next;
  });
}

void ScriptedServer::relay(
    std::function<ScriptedReply(const std::string& method, const Json& params)> answer) {
  on("/api", [answer = std::move(answer)](const SeenRequest& r) {
    Json body = r.json();
    // A request without params hands the callback an empty object, so it needs no null check.
    const Json* params = jsonu::member(body, "params");
    return answer(jsonu::str_or(body, "/method"), params != nullptr ? *params : Json::object());
  });
}

std::vector<SeenRequest> ScriptedServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

std::vector<SeenRequest> ScriptedServer::requests(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<SeenRequest> out;
  for (const auto& r : impl_->seen)
    if (r.path == path) out.push_back(r);
  return out;
}

}  // namespace tessary::testing
