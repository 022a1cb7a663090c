#include "headless/server.hpp"

#include <future>

#include <httplib.h>
#include <sodium.h>

namespace tessary::headless {

void EventHub::emit(const std::string& name, const OrderedJson& payload) {
  std::string frame = "event: " + name + "\ndata: " + jsonu::dump_compact(payload) + "\n\n";
  std::lock_guard lock(mutex_);
  for (const auto& s : subscribers_) {
    {
      std::lock_guard sl(s->mutex);
      s->frames.push_back(frame);
    }
    s->ready.notify_one();
  }
}

std::shared_ptr<EventHub::Subscriber> EventHub::subscribe() {
  auto s = std::make_shared<Subscriber>();
  std::lock_guard lock(mutex_);
  subscribers_.insert(s);
  return s;
}

void EventHub::unsubscribe(const std::shared_ptr<Subscriber>& s) {
  std::lock_guard lock(mutex_);
  subscribers_.erase(s);
}

std::string make_token() {
  if (sodium_init() < 0) std::abort();
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

namespace {

bool token_matches(const std::string& given, const std::string& expected) {
  return given.size() == expected.size() &&
         sodium_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

void send_json(httplib::Response& res, int status, const OrderedJson& body) {
  res.status = status;
  res.set_content(jsonu::dump_compact(body), "application/json");
}

}  // namespace

Server::Server(app::CommandTable& table, EventHub& events, std::string token)
    : table_(table),
      events_(events),
      token_(std::move(token)),
      http_(std::make_unique<httplib::Server>()) {
  // Task commands such as a backup hold their request open until they end, so allow many at once.
  http_->new_task_queue = [] { return new httplib::ThreadPool(64); };

  http_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    std::string given;
    auto auth = req.get_header_value("Authorization");
    if (auth.rfind("Bearer ", 0) == 0)
      given = auth.substr(7);
    else if (req.has_param("token"))
      given = req.get_param_value("token");
    if (token_matches(given, token_)) return httplib::Server::HandlerResponse::Unhandled;
    send_json(res, 401, OrderedJson{{"rejected", "missing or wrong access token"}});
    return httplib::Server::HandlerResponse::Handled;
  });

  http_->Post(
      R"(/invoke/([A-Za-z0-9_]+))", [this](const httplib::Request& req, httplib::Response& res) {
        const std::string name = req.matches[1];
        Json args = Json::object();
        if (!req.body.empty()) {
          auto parsed = jsonu::parse(req.body);
          if (!parsed || !parsed->is_object()) {
            send_json(res, 400, OrderedJson{{"rejected", "the body must be a JSON object"}});
            return;
          }
          args = std::move(parsed).value();
        }
        auto answer = std::make_shared<std::promise<Result<OrderedJson>>>();
        auto future = answer->get_future();
        auto started = table_.invoke(
            name, args, [answer](Result<OrderedJson> r) { answer->set_value(std::move(r)); });
        if (!started) {
          send_json(res, 400, OrderedJson{{"rejected", started.error()}});
          return;
        }
        auto result = future.get();
        OrderedJson body = OrderedJson::object();
        if (result)
          body["ok"] = std::move(result).value();
        else
          body["err"] = result.error();
        send_json(res, 200, body);
      });

  http_->Get("/events", [this](const httplib::Request&, httplib::Response& res) {
    auto sub = events_.subscribe();
    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider(
        "text/event-stream",
        [sub](size_t, httplib::DataSink& sink) {
          std::deque<std::string> frames;
          {
            std::unique_lock lock(sub->mutex);
            // Wake up now and then to notice a reader that went away.
            sub->ready.wait_for(lock, std::chrono::seconds(15),
                                [&] { return !sub->frames.empty(); });
            frames.swap(sub->frames);
          }
          if (frames.empty()) return sink.write(": keep-alive\n\n", 14);
          for (const auto& f : frames)
            if (!sink.write(f.data(), f.size())) return false;
          return true;
        },
        [this, sub](bool) { events_.unsubscribe(sub); });
  });
}

Server::~Server() = default;

Result<int> Server::bind(int port) {
  if (port == 0) {
    int bound = http_->bind_to_any_port("127.0.0.1");
    if (bound < 0) return err("could not bind 127.0.0.1");
    return bound;
  }
  if (!http_->bind_to_port("127.0.0.1", port))
    return err("could not bind 127.0.0.1:" + std::to_string(port));
  return port;
}

void Server::run() {
  http_->listen_after_bind();
}

}  // namespace tessary::headless
