#include "shell/services.hpp"

#include <unistd.h>
#include <cerrno>
#include <memory>

#include <gtk/gtk.h>

#include "shell/main_window.hpp"
#include "shell/platform_info.hpp"
#include "shell/updates.hpp"
#include "util/files.hpp"

namespace tessary::shell {

void ShellServices::add(const std::string& name, ShellCall call) {
  if (calls_.emplace(name, std::move(call)).second) order_.push_back(name);
}

const ShellCall* ShellServices::find(const std::string& name) const {
  auto it = calls_.find(name);
  return it == calls_.end() ? nullptr : &it->second;
}

void register_updates(ShellServices& services, const std::string& update_url) {
  // The executable is resolved now, at start-up, as for the restart: it is the file an update
  // replaces. The answers find their way back to the main thread by themselves.
  auto updates = std::make_shared<Updates>(build_update_settings(update_url, true));
  services.add("updater.check", [updates](MainWindow&, const Json&, Answer answer) {
    updates->check(std::move(answer));
  });
  services.add("updater.install", [updates](MainWindow&, const Json&, Answer answer) {
    updates->install(std::move(answer));
  });
}

void register_platform_info(ShellServices& services) {
  // Looked up when asked (once per page load), not at start-up: reading the system's handler
  // database is not free, and the page may never ask.
  services.add("platform.info",
               [](MainWindow&, const Json&, Answer answer) { answer(to_json(this_platform())); });
}

void register_process(ShellServices& services, std::string executable) {
  // The path is the one resolved at start-up: once an update has replaced the file, /proc/self/exe
  // still names the old, deleted image, and re-executing it would bring the old version back.
  services.add("process.restart", [executable](MainWindow&, const Json&, Answer answer) {
    if (executable.empty()) {
      answer(err("restart failed: the running executable is unknown"));
      return;
    }
    char* argv[] = {const_cast<char*>(executable.c_str()), nullptr};
    execv(executable.c_str(), argv);
    answer(err("restart failed: " + files::describe_errno(errno)));
  });
}

void register_window_controls(ShellServices& services) {
  services.add("window.minimize", [](MainWindow& w, const Json&, Answer answer) {
    gtk_window_iconify(w.window());
    answer(OrderedJson(nullptr));
  });
  services.add("window.toggleMaximize", [](MainWindow& w, const Json&, Answer answer) {
    if (gtk_window_is_maximized(w.window()))
      gtk_window_unmaximize(w.window());
    else
      gtk_window_maximize(w.window());
    answer(OrderedJson(nullptr));
  });
  services.add("window.close", [](MainWindow& w, const Json&, Answer answer) {
    // Answer first: closing the last window ends the application.
    answer(OrderedJson(nullptr));
    gtk_window_close(w.window());
  });
  services.add("window.startDrag", [](MainWindow& w, const Json&, Answer answer) {
    // The page asks from its mousedown handler, after GTK has seen the press; the drag starts
    // from that press, as a title bar would. Once the button is up there is nothing to drag.
    auto press = w.last_press();
    if (!press) {
      answer(err("no pointer press to drag from"));
      return;
    }
    gtk_window_begin_move_drag(w.window(), static_cast<gint>(press->button),
                               static_cast<gint>(press->x_root), static_cast<gint>(press->y_root),
                               press->time);
    answer(OrderedJson(nullptr));
  });
}

}  // namespace tessary::shell
