#include "shell/window_events.hpp"

#include <algorithm>

#include "shell/bridge_protocol.hpp"

namespace tessary::shell {
namespace {

struct Delivery {
  WindowEvents* sink;
  std::string script;
};

}  // namespace

void WindowEvents::emit(const std::string& name, const OrderedJson& payload) {
  auto* delivery = new Delivery{this, event_script(name, payload)};
  // g_main_context_invoke_full queues to the main loop from other threads (in order, one default
  // priority), and runs at once when already on the main thread.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* d = static_cast<Delivery*>(data);
        d->sink->deliver(d->script);
        return G_SOURCE_REMOVE;
      },
      delivery, [](gpointer data) { delete static_cast<Delivery*>(data); });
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
