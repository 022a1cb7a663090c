#pragma once
// The shell's own services for the page (dialogs, restart, window controls, updates, platform
// information), reached through the bridge as "shell" calls, apart from the core's command table.
//
// One table serves both hosts: the window, which shows GTK's dialogs and moves its own window, and
// tessary-headless, which answers what a test queued. A row names a service (the names come from
// shell_services.json, which the page's build reads too), decodes its arguments and hands the
// decoded request to the host; the host does the part that depends on where the page runs.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bridge/message_box.hpp"
#include "bridge/platform_info.hpp"
#include "bridge/shell_service_names.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tessary::bridge {

// Delivers the answer to the page. May be called from any thread, at most once.
using Answer = std::function<void(Result<OrderedJson>)>;

struct FolderRequest {
  std::optional<std::string> title;  // the chooser's title; the host's default when none
};

enum class WindowControl { kMinimize, kToggleMaximize, kClose, kStartDrag };

// What a host does once the arguments are decoded. Each call answers exactly once, now or later
// (a dialog answers when the person has chosen). The window's host runs on the GTK main thread,
// tessary-headless's on the HTTP server's threads.
class ShellHost {
 public:
  virtual PlatformInfo platform_info() = 0;
  virtual void pick_folder(const FolderRequest& request, Answer answer) = 0;
  virtual void show_message(const MessageBoxRequest& request, Answer answer) = 0;
  virtual void restart(Answer answer) = 0;
  virtual void control_window(WindowControl control, Answer answer) = 0;
  virtual void check_update(Answer answer) = 0;
  virtual void install_update(Answer answer) = 0;

 protected:
  ~ShellHost() = default;
};

// Decodes the arguments and runs the service on `host`; arguments that do not decode are answered
// as the call's error, before the host sees anything.
using ShellHandler = void (*)(ShellHost& host, const Json& args, const Answer& answer);

struct ShellServiceRow {
  std::string_view name;
  ShellHandler handler;
};

// Every shell service, one row each.
std::span<const ShellServiceRow> shell_service_rows();

// The service of that name, or nullptr: the one list of shell calls the page may make.
const ShellServiceRow* find_shell_service(std::string_view name);

}  // namespace tessary::bridge
