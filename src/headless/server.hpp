#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "app/commands.hpp"
#include "platform/events.hpp"

namespace httplib {
class Server;
}

namespace tessary::headless {

// Fans core events out to every open event stream. Each subscriber has its own queue, so a slow
// reader never holds up the core.
class EventHub final : public platform::EventSink {
 public:
  struct Subscriber {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::string> frames;
  };

  void emit(const std::string& name, const OrderedJson& payload) override;
  std::shared_ptr<Subscriber> subscribe();
  void unsubscribe(const std::shared_ptr<Subscriber>& s);

 private:
  std::mutex mutex_;
  std::set<std::shared_ptr<Subscriber>> subscribers_;
};

// A random access token: 32 bytes from the system's generator, hex-encoded.
std::string make_token();

class Server {
 public:
  Server(app::CommandTable& table, EventHub& events, std::string token);
  ~Server();

  // Binds 127.0.0.1 (port 0: any free port) and answers the bound port.
  Result<int> bind(int port);
  // Serves until the process ends.
  void run();
  const std::string& token() const { return token_; }

 private:
  app::CommandTable& table_;
  EventHub& events_;
  std::string token_;
  std::unique_ptr<httplib::Server> http_;
};

}  // namespace tessary::headless
