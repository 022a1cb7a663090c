#pragma once
// A desktop notification service of the test's own: a private D-Bus daemon with a small server
// that owns org.freedesktop.Notifications on it, records every Notify call and sends the clicks
// and closings a test asks for.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/result.hpp"

namespace tessary::testing {

struct NotifyCall {
  uint32_t id = 0;  // the id the server answered
  std::string app_name;
  std::string icon;
  std::string summary;
  std::string body;
  std::vector<std::string> actions;          // key, label, key, label...
  std::map<std::string, std::string> hints;  // the string and byte hints, as text
};

class NotificationServer {
 public:
  // Whether dbus-daemon can be started here: tests skip without it.
  static bool available();
  // Starts the daemon and, with `serve`, the server; the error says what did not start.
  static Result<std::unique_ptr<NotificationServer>> start(bool serve = true);
  ~NotificationServer();

  const std::string& address() const { return address_; }
  std::vector<NotifyCall> calls() const;
  // Waits until `count` Notify calls have come.
  bool wait_for_calls(size_t count, std::chrono::milliseconds limit);
  // Emits ActionInvoked(id, "default"), a click on the notice's body.
  void click(uint32_t id);
  // Emits NotificationClosed(id, 2), closed by the person.
  void dismiss(uint32_t id);
  // Emits ActionInvoked(id, "default") from another connection to the bus than the service's, as
  // any program of the session could; returns once the bus has passed it on, so that what the
  // server sends next arrives after it. False when it could not be sent.
  bool click_as_stranger(uint32_t id);

 private:
  NotificationServer() = default;
  struct Glib;

  pid_t daemon_ = -1;
  std::string address_;
  std::unique_ptr<Glib> glib_;
  std::thread loop_thread_;
  mutable std::mutex mutex_;
  std::vector<NotifyCall> calls_;
  uint32_t next_id_ = 1;
};

}  // namespace tessary::testing
