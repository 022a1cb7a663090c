#pragma once
// The window's side of the shell services (bridge/shell_services.hpp holds the table): GTK's
// dialogs over this window, this window's controls, the restart and the update service. Everything
// here runs on the GTK main thread; answers may arrive later from other threads (updates).

#include <string>
#include <vector>

#include "bridge/shell_services.hpp"
#include "update/updates.hpp"

namespace tessary::shell {

class MainWindow;

using bridge::Answer;

// What the services share across windows; made once by run(), outlives every window.
struct DesktopServices {
  update::Updates updates;
  // The executable as resolved at start-up (empty when unknown) and the arguments after the
  // program's name: what a restart executes.
  std::string executable;
  std::vector<std::string> args;
};

class WindowHost final : public bridge::ShellHost {
 public:
  WindowHost(MainWindow& window, const DesktopServices& desktop)
      : window_(window), desktop_(desktop) {}

  bridge::PlatformInfo platform_info() override;
  // In dialogs.cpp.
  void pick_folder(const bridge::FolderRequest& request, Answer answer) override;
  void show_message(const bridge::MessageBoxRequest& request, Answer answer) override;

  void restart(Answer answer) override;
  void control_window(bridge::WindowControl control, Answer answer) override;
  void check_update(Answer answer) override;
  void install_update(Answer answer) override;

 private:
  MainWindow& window_;
  const DesktopServices& desktop_;
};

}  // namespace tessary::shell
