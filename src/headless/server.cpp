#include "headless/server.hpp"

#include <atomic>
#include <future>

#include <httplib.h>
#include <sodium.h>

#include "bridge/bridge_protocol.hpp"
#include "util/guard.hpp"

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

// The value of cookie `name` in a Cookie header ("a=1; b=2"), or "".
std::string cookie_value(const std::string& header, const std::string& name) {
  size_t at = 0;
  while (at < header.size()) {
    size_t end = header.find(';', at);
    if (end == std::string::npos) end = header.size();
    std::string_view pair(header.data() + at, end - at);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=')
      return std::string(pair.substr(name.size() + 1));
    at = end + 1;
  }
  return "";
}

// Requests for the page's own files: every read that is not one of the API's routes.
bool is_page_request(const httplib::Request& req) {
  if (req.method != "GET" && req.method != "HEAD") return false;
  return req.path != "/events" && !req.path.starts_with("/test/") &&
         !req.path.starts_with("/invoke/") && !req.path.starts_with("/shell/");
}

// The body of a POST as the arguments of a call: a JSON object, or none at all.
Result<Json> call_args(const httplib::Request& req) {
  if (req.body.empty()) return Json::object();
  auto parsed = jsonu::parse(req.body);
  if (!parsed || !parsed->is_object()) return err("the body must be a JSON object");
  return std::move(parsed).value();
}

// Waits for an answer that may arrive on another thread (a task command, a later dialog answer)
// and sends it as {"ok": ...} or {"err": "..."} (with "code" for an error the page acts on by its
// kind). The request's thread blocks meanwhile.
class PendingAnswer {
 public:
  using Callback = std::function<void(Result<OrderedJson>)>;
  // The first answer counts; a second (a call that answered and then threw) is dropped.
  Callback callback() {
    return [p = promise_, sent = sent_](Result<OrderedJson> r) {
      if (!sent->exchange(true)) p->set_value(std::move(r));
    };
  }
  void send(httplib::Response& res) {
    res.status = 200;
    res.set_content(bridge::encode_answer(future_.get()), "application/json");
  }

 private:
  std::shared_ptr<std::promise<Result<OrderedJson>>> promise_ =
      std::make_shared<std::promise<Result<OrderedJson>>>();
  std::future<Result<OrderedJson>> future_ = promise_->get_future();
  std::shared_ptr<std::atomic<bool>> sent_ = std::make_shared<std::atomic<bool>>(false);
};

// A route for one kind of call (`kind`: "command", "shell call"): the body holds the arguments; a
// call refused before it starts answers 400 {"rejected": ...}, any other {"ok"}/{"err"} once it
// is done. An exception while the call starts is the call's error, {"err": "internal error: ..."}
// with one log line, as in the window (unless the call had answered already). The request's thread
// waits for the answer.
template <typename Start>
httplib::Server::Handler call_route(std::string kind, Start start) {
  return [kind, start](const httplib::Request& req, httplib::Response& res) {
    auto args = call_args(req);
    if (!args) {
      send_json(res, 400, OrderedJson{{"rejected", args.error()}});
      return;
    }
    PendingAnswer answer;
    const std::string name(req.matches[1]);
    auto started = guarded("headless", kind + " " + name,
                           [&] { return start(name, *args, answer.callback()); });
    if (!started && started.code() == ErrorCode::kInternal) {
      answer.callback()(started.failure());
    } else if (!started) {
      send_json(res, 400, OrderedJson{{"rejected", started.error()}});
      return;
    }
    answer.send(res);
  };
}

}  // namespace

Server::Server(app::CommandTable& table, EventHub& events, ScriptedShell& shell,
               const page::PageAssets& page, std::string token)
    : table_(table),
      events_(events),
      shell_(shell),
      page_(page),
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
    const bool for_page = is_page_request(req);
    if (token_matches(given, token_)) {
      if (for_page)
        res.set_header("Set-Cookie",
                       cookie_name_ + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict");
      return httplib::Server::HandlerResponse::Unhandled;
    }
    if (for_page &&
        token_matches(cookie_value(req.get_header_value("Cookie"), cookie_name_), token_))
      return httplib::Server::HandlerResponse::Unhandled;
    send_json(res, 401, OrderedJson{{"rejected", "missing or wrong access token"}});
    return httplib::Server::HandlerResponse::Handled;
  });

  // Every name reaches the command table, which refuses the ones it does not know in its own
  // words.
  http_->Post(R"(/invoke/(.*))",
              call_route("command", [this](const std::string& name, const Json& args,
                                           const PendingAnswer::Callback& done) {
                return table_.invoke(name, args, done);
              }));
  http_->Post(R"(/shell/(.*))",
              call_route("shell call", [this](const std::string& name, const Json& args,
                                              const PendingAnswer::Callback& done) {
                return shell_.call(name, args, done);
              }));

  http_->Post("/test/answers", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = jsonu::parse(req.body);
    auto done = body ? shell_.script(*body) : Status(err("the body must be a JSON object"));
    if (!done)
      send_json(res, 400, OrderedJson{{"rejected", done.error()}});
    else
      send_json(res, 200, OrderedJson{{"ok", nullptr}});
  });
  http_->Delete("/test/answers", [this](const httplib::Request&, httplib::Response& res) {
    shell_.clear_answers();
    send_json(res, 200, OrderedJson{{"ok", nullptr}});
  });
  http_->Get("/test/calls", [this](const httplib::Request&, httplib::Response& res) {
    send_json(res, 200, shell_.record());
  });
  http_->Delete("/test/calls", [this](const httplib::Request&, httplib::Response& res) {
    shell_.clear_record();
    send_json(res, 200, OrderedJson{{"ok", nullptr}});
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

  // The page: the same embedded files as the window's scheme, with index.html for any other path.
  http_->Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    const page::PageAsset* file = page_.serve(req.path);
    if (file == nullptr) {
      res.status = 404;
      return;
    }
    res.set_header("Cache-Control", "no-cache");
    res.set_content(file->body.data(), file->body.size(), page::content_type(file->path));
  });
}

Server::~Server() = default;

Result<int> Server::bind(int port) {
  int bound = port;
  if (port == 0) {
    bound = http_->bind_to_any_port("127.0.0.1");
    if (bound < 0) return err("could not bind 127.0.0.1");
  } else if (!http_->bind_to_port("127.0.0.1", port)) {
    return err("could not bind 127.0.0.1:" + std::to_string(port));
  }
  cookie_name_ = "tessary-headless-" + std::to_string(bound);
  return bound;
}

void Server::run() {
  http_->listen_after_bind();
}

void Server::stop() {
  http_->stop();
}

}  // namespace tessary::headless
