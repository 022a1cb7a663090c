#pragma once
// The shell services (the window's table, bridge/shell_services.hpp) as tessary-headless serves
// them to a page in a browser. Nobody sits in front of a dialog here, so the folder picker and the
// message box answer what a test queued beforehand; every call, and every address the core opens,
// is recorded for the test to read. Calls arrive on the HTTP server's threads; everything here is
// behind one lock.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge/shell_services.hpp"
#include "platform/opener.hpp"
#include "update/updates.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tessary::headless {

class ScriptedShell final : public bridge::ShellHost {
 public:
  using Answer = bridge::Answer;

  // Update checks go to the real update service, so the page's update flow meets the same answers
  // as in the window; nothing is ever installed over tessary-headless itself.
  ScriptedShell(bridge::PlatformInfo info, update::UpdateSettings updates);

  // Runs the shell call `name` through the table the window serves; `answer` is called exactly
  // once. The error is the rejection of a name no service has.
  Status call(const std::string& name, const Json& args, const Answer& answer);

  // Queues answers and sets what `platform.info` tells, from a test:
  //   {"folders": [path or null, ...], "messages": [bool, ...],
  //    "info": {"os": s, "systemTitleBar": b, "fileManager": s or null},
  //    "restartError": s or null}
  // Each member is optional; queued answers are used in order, one per dialog. A restartError
  // makes every later process.restart fail with it (null: succeed again).
  Status script(const Json& body);
  // Drops answers still queued.
  void clear_answers();

  // Everything recorded so far: {"calls": [{"name": ..., "args": {...}}, ...],
  // "opened": [target, ...]} in the order they happened.
  OrderedJson record() const;
  void clear_record();

  // Records a path or address the core hands to the system's opener.
  void opened(const std::string& target);

 private:
  // The host's part of each service, once the table has decoded the arguments.
  bridge::PlatformInfo platform_info() override;
  void pick_folder(const bridge::FolderRequest& request, Answer answer) override;
  void show_message(const bridge::MessageBoxRequest& request, Answer answer) override;
  void restart(Answer answer) override;
  void control_window(bridge::WindowControl control, Answer answer) override;
  void check_update(Answer answer) override;
  void install_update(Answer answer) override;

  mutable std::mutex mutex_;
  bridge::PlatformInfo info_;
  update::Updates updates_;
  std::deque<OrderedJson> folders_;  // string or null
  std::deque<bool> messages_;
  std::optional<std::string> restart_error_;
  std::vector<OrderedJson> calls_;
  std::vector<std::string> opened_;
};

// The system's opener, with every target recorded first.
class RecordingOpener final : public platform::Opener {
 public:
  RecordingOpener(std::unique_ptr<platform::Opener> inner, ScriptedShell& record)
      : inner_(std::move(inner)), record_(record) {}
  Status open(const std::string& target) override;
  Status open_path(const std::string& path) override;

 private:
  std::unique_ptr<platform::Opener> inner_;
  ScriptedShell& record_;
};

}  // namespace tessary::headless
