#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "app/commands.hpp"
#include "headless/scripted_shell.hpp"
#include "page/page_assets.hpp"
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

// The routes, all behind the access token (header "Authorization: Bearer T" or query "token=T"):
//   POST /invoke/NAME    a command of the table: {"ok": result} or {"err": "..."}; 400
//                        {"rejected": "..."} for a call the table refuses
//   GET  /events         server-sent events of the core
//   POST /shell/NAME     a shell service, answered like a command
//   POST /test/answers   queue dialog answers, set the platform info (ScriptedShell::script);
//   DELETE /test/answers drops queued answers
//   GET  /test/calls     shell calls and opened addresses so far; DELETE clears them
//   GET  anything else   a file of the page, or index.html (the page routes on its own)
// A page opened as /?token=T gets the token as a cookie too, which admits the page's own files
// (its script, style sheet, fonts and pictures are loaded without the query); the cookie opens
// nothing else.
class Server {
 public:
  Server(app::CommandTable& table, EventHub& events, ScriptedShell& shell,
         const page::PageAssets& page, std::string token);
  ~Server();

  // Binds 127.0.0.1 (port 0: any free port) and answers the bound port.
  Result<int> bind(int port);
  // Serves until the process ends, or until stop().
  void run();
  // Ends run(); from any thread.
  void stop();
  const std::string& token() const { return token_; }

 private:
  app::CommandTable& table_;
  EventHub& events_;
  ScriptedShell& shell_;
  const page::PageAssets& page_;
  std::string token_;
  std::string cookie_name_;  // names the port, so that two servers on one host keep apart
  std::unique_ptr<httplib::Server> http_;
};

}  // namespace tessary::headless
