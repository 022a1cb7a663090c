#pragma once
// Desktop notifications: a short notice that can bring the application up when clicked. The
// Linux implementation speaks the desktop's notification service on the session bus; another
// system's joins beside it.

#include <chrono>
#include <string>

#include "util/result.hpp"

namespace tessary::platform {

struct Notice {
  std::string title;
  std::string body;
  std::string action;  // the label of the click that opens the application
};

enum class NoticeEnd {
  kClicked,     // the person clicked it: open the application
  kDismissed,   // closed by the person or by the desktop, or it expired
  kUnanswered,  // no answer within the wait, or the desktop cannot report a click
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Shows the notice and waits, on the calling thread, until the person clicks or dismisses it,
  // or `wait` has passed. The error says why it could not be shown.
  virtual Result<NoticeEnd> show(const Notice& notice, std::chrono::milliseconds wait) = 0;
};

}  // namespace tessary::platform
