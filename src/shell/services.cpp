#include "shell/services.hpp"

#include <unistd.h>
#include <cerrno>

#include <gtk/gtk.h>

#include "platform/programs.hpp"
#include "shell/main_window.hpp"
#include "util/files.hpp"

namespace tessary::shell {

bridge::PlatformInfo WindowHost::platform_info() {
  // Looked up when asked (once per page load), not at start-up: reading the system's handler
  // database is not free, and the page may never ask.
  return bridge::this_platform();
}

void WindowHost::restart(Answer answer) {
  // The path is the one resolved at start-up: once an update has replaced the file, /proc/self/exe
  // still names the old, deleted image, and re-executing it would bring the old version back.
  // The new image gets the command line the application was started with.
  const std::string& executable = desktop_.executable;
  if (executable.empty()) {
    answer(err("restart failed: the running executable is unknown"));
    return;
  }
  std::vector<char*> argv{const_cast<char*>(executable.c_str())};
  for (const std::string& arg : desktop_.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // The new image sets its own variables again; what this one set for itself is not passed on.
  char** env = platform::child_environment();
  execve(executable.c_str(), argv.data(), env);
  g_strfreev(env);
  answer(err("restart failed: " + files::describe_errno(errno)));
}

void WindowHost::control_window(bridge::WindowControl control, Answer answer) {
  GtkWindow* w = window_.window();
  switch (control) {
    case bridge::WindowControl::kMinimize:
      gtk_window_iconify(w);
      break;
    case bridge::WindowControl::kToggleMaximize:
      if (gtk_window_is_maximized(w))
        gtk_window_unmaximize(w);
      else
        gtk_window_maximize(w);
      break;
    case bridge::WindowControl::kClose:
      // Answer first: closing the last window ends the application.
      answer(OrderedJson(nullptr));
      gtk_window_close(w);
      return;
    case bridge::WindowControl::kStartDrag: {
      // The page asks from its mousedown handler, after GTK has seen the press; the drag starts
      // from that press, as a title bar would. Once the button is up there is nothing to drag.
      const auto& press = window_.last_press();
      if (!press) {
        answer(err("no pointer press to drag from"));
        return;
      }
      gtk_window_begin_move_drag(w, static_cast<gint>(press->button),
                                 static_cast<gint>(press->x_root), static_cast<gint>(press->y_root),
                                 press->time);
      break;
    }
  }
  answer(OrderedJson(nullptr));
}

// The update service answers from a thread of its own; the answer finds its way back to the main
// thread by itself.
void WindowHost::check_update(Answer answer) {
  desktop_.updates.check(std::move(answer));
}

void WindowHost::install_update(Answer answer) {
  desktop_.updates.install(std::move(answer));
}

}  // namespace tessary::shell
