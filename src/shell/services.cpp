#include "shell/services.hpp"

#include <unistd.h>
#include <cerrno>
#include <memory>
#include <thread>

#include <gtk/gtk.h>

#include "build_config.hpp"
#include "platform/paths.hpp"
#include "platform/target.hpp"
#include "shell/main_window.hpp"
#include "shell/update_service.hpp"
#include "util/files.hpp"

namespace tessary::shell {

void ShellServices::add(const std::string& name, ShellCall call) {
  if (calls_.emplace(name, std::move(call)).second) order_.push_back(name);
}

const ShellCall* ShellServices::find(const std::string& name) const {
  auto it = calls_.find(name);
  return it == calls_.end() ? nullptr : &it->second;
}

void register_updates(ShellServices& services) {
  // The executable is resolved now, at start-up, as for the restart: it is the file an update
  // replaces. Checks and installs wait on the network, so they run on a thread of their own; the
  // answer finds its way back to the main thread by itself.
  auto updater = std::make_shared<UpdateService>(UpdateSettings{
      .base_url = build::kUpdateUrl,
      .public_key = build::kUpdatePubkey,
      .current_version = build::kVersion,
      .executable = platform::executable_path(),
      .target_os = std::string(platform::kTargetOs),
      .target_arch = std::string(platform::kTargetArch),
  });
  services.add("updater.check", [updater](MainWindow&, const Json&, Answer answer) {
    std::thread([updater, answer] {
      auto offer = updater->check();
      if (!offer)
        answer(err(offer.error()));
      else
        answer(*offer ? offer_json(**offer) : OrderedJson(nullptr));
    }).detach();
  });
  services.add("updater.install", [updater](MainWindow&, const Json&, Answer answer) {
    std::thread([updater, answer] {
      auto installed = updater->install();
      answer(installed ? Result<OrderedJson>(OrderedJson(nullptr)) : err(installed.error()));
    }).detach();
  });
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
