#pragma once
// The core's events, delivered to the page of every open window.

#include <vector>

#include <webkit2/webkit2.h>

#include "platform/events.hpp"

namespace tessary::shell {

class WindowEvents final : public platform::EventSink {
 public:
  // Any thread (the backup run emits from the runtime): the script is built here and handed to
  // the GTK main thread, which runs it in every window in the order the events were emitted.
  void emit(const std::string& name, const OrderedJson& payload) override;

  // Main thread only.
  void add(WebKitWebView* view);
  void remove(WebKitWebView* view);

 private:
  void deliver(const std::string& script);
  std::vector<WebKitWebView*> views_;  // touched on the main thread only
};

}  // namespace tessary::shell
