#pragma once
// Notifications through the desktop's notification service (org.freedesktop.Notifications) on
// the session bus, for a process that is not the window: GIO's application notifications need the
// application's primary instance running to receive the click, and a command run by a timer has
// none. The click comes back as a signal to this process, which waits for it.

#include <string>

#include "platform/notifier.hpp"

namespace tessary::platform {

class DbusNotifier final : public Notifier {
 public:
  // `bus_address` empty: the session bus.
  explicit DbusNotifier(std::string bus_address = {}) : bus_address_(std::move(bus_address)) {}
  Result<NoticeEnd> show(const Notice& notice, std::chrono::milliseconds wait) override;

 private:
  std::string bus_address_;
};

}  // namespace tessary::platform
