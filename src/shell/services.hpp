#pragma once
// The shell's own facilities for the page (dialogs, updates, process, window, platform info),
// reached through the bridge as "shell" calls, apart from the core's command table. All of them run
// on the GTK main thread.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tessary::shell {

class MainWindow;

// Delivers the answer to the page. May be called from any thread, at most once; the answer is
// handed to the page on the GTK main thread.
using Answer = std::function<void(Result<OrderedJson>)>;

// A shell call: runs on the main thread with the window that asked; answers now or later.
using ShellCall = std::function<void(MainWindow& window, const Json& args, Answer answer)>;

class ShellServices {
 public:
  void add(const std::string& name, ShellCall call);
  // The call of that name, or nullptr.
  const ShellCall* find(const std::string& name) const;
  // Names in registration order.
  const std::vector<std::string>& names() const { return order_; }

 private:
  std::map<std::string, ShellCall> calls_;
  std::vector<std::string> order_;
};

// The services, registered in this order by run().
void register_dialogs(ShellServices& services);
void register_updates(ShellServices& services, const std::string& update_url);
void register_process(ShellServices& services, std::string executable);
void register_window_controls(ShellServices& services);
void register_platform_info(ShellServices& services);

}  // namespace tessary::shell
