#include "shell/window_events.hpp"

#include <algorithm>

#include "bridge/bridge_protocol.hpp"
#include "shell/main_thread.hpp"

namespace tessary::shell {

void WindowEvents::emit(const std::string& name, const OrderedJson& payload) {
  // The script is built on the emitting thread; only running it needs the main thread.
  run_on_main([this, script = bridge::event_script(name, payload)] { deliver(script); });
}

void WindowEvents::add(WebKitWebView* view) {
  views_.push_back(view);
}

void WindowEvents::remove(WebKitWebView* view) {
  std::erase(views_, view);
}

void WindowEvents::deliver(const std::string& script) {
  for (WebKitWebView* view : views_) {
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

}  // namespace tessary::shell
