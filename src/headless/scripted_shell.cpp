#include "headless/scripted_shell.hpp"

#include <algorithm>
#include <optional>

#include "app/args.hpp"
#include "shell/message_box.hpp"
#include "shell/updates.hpp"

namespace tessary::headless {

ScriptedShell::ScriptedShell(shell::PlatformInfo info, shell::UpdateSettings updates)
    : info_(std::move(info)), updates_(std::move(updates)) {}

Status ScriptedShell::call(const std::string& name, const Json& args, const Answer& answer) {
  static const char* const kNames[] = {
      "platform.info",   "dialog.pickFolder",     "dialog.message", "process.restart",
      "window.minimize", "window.toggleMaximize", "window.close",   "window.startDrag",
      "updater.check",   "updater.install"};
  if (std::find(std::begin(kNames), std::end(kNames), name) == std::end(kNames))
    return err("shell call " + name + " not found");

  {
    std::lock_guard lock(mutex_);
    calls_.push_back(OrderedJson{{"name", name}, {"args", args}});
  }
  // The update service is the desktop's own, so both answer alike.
  if (name == "updater.check") {
    updates_.check(answer);
  } else if (name == "updater.install") {
    updates_.install(answer);
  } else {
    answer(answer_now(name, args));
  }
  return {};
}

Result<OrderedJson> ScriptedShell::answer_now(const std::string& name, const Json& args) {
  std::lock_guard lock(mutex_);
  if (name == "platform.info") return shell::to_json(info_);
  if (name == "dialog.pickFolder") {
    // The same arguments as the window's picker, checked the same way.
    auto title = app::Args(name, args).optional_string("title");
    if (!title) return title.failure();
    if (folders_.empty()) return err("no answer queued for the folder picker");
    OrderedJson folder = std::move(folders_.front());
    folders_.pop_front();
    return folder;
  }
  if (name == "dialog.message") {
    auto request = shell::decode_message_box(args);
    if (!request) return request.failure();
    if (messages_.empty()) return err("no answer queued for the message box");
    bool confirmed = messages_.front();
    messages_.pop_front();
    return OrderedJson(confirmed);
  }
  if (name == "process.restart" && restart_error_) return err(*restart_error_);
  // process.restart and the window controls are recorded and answer null: there is no process
  // to replace and no window to move.
  return OrderedJson(nullptr);
}

Status ScriptedShell::script(const Json& body) {
  if (!body.is_object()) return err("the answers must be a JSON object");
  std::deque<OrderedJson> folders;
  std::deque<bool> messages;
  if (body.contains("folders")) {
    const Json& list = body["folders"];
    if (!list.is_array()) return err("folders: expected a list of paths or nulls");
    for (const auto& f : list) {
      if (!f.is_string() && !f.is_null()) return err("folders: expected a list of paths or nulls");
      folders.push_back(f.is_null() ? OrderedJson(nullptr) : OrderedJson(f.get<std::string>()));
    }
  }
  if (body.contains("messages")) {
    const Json& list = body["messages"];
    if (!list.is_array()) return err("messages: expected a list of booleans");
    for (const auto& m : list) {
      if (!m.is_boolean()) return err("messages: expected a list of booleans");
      messages.push_back(m.get<bool>());
    }
  }
  std::optional<shell::PlatformInfo> info;
  if (body.contains("info")) {
    const Json& i = body["info"];
    if (!i.is_object()) return err("info: expected an object");
    std::lock_guard lock(mutex_);
    info = info_;
    if (i.contains("os")) {
      if (!i["os"].is_string()) return err("info.os: expected a string");
      info->os = i["os"].get<std::string>();
    }
    if (i.contains("systemTitleBar")) {
      if (!i["systemTitleBar"].is_boolean()) return err("info.systemTitleBar: expected a boolean");
      info->system_title_bar = i["systemTitleBar"].get<bool>();
    }
    if (i.contains("fileManager")) {
      const Json& fm = i["fileManager"];
      if (!fm.is_string() && !fm.is_null())
        return err("info.fileManager: expected a string or null");
      info->file_manager =
          fm.is_null() ? std::nullopt : std::optional<std::string>(fm.get<std::string>());
    }
  }
  std::optional<std::optional<std::string>> restart_error;
  if (body.contains("restartError")) {
    const Json& r = body["restartError"];
    if (!r.is_string() && !r.is_null()) return err("restartError: expected a string or null");
    restart_error = r.is_null() ? std::nullopt : std::optional<std::string>(r.get<std::string>());
  }
  // Nothing changes unless the whole body was valid.
  std::lock_guard lock(mutex_);
  if (restart_error) restart_error_ = *restart_error;
  folders_.insert(folders_.end(), folders.begin(), folders.end());
  messages_.insert(messages_.end(), messages.begin(), messages.end());
  if (info) info_ = std::move(*info);
  return {};
}

void ScriptedShell::clear_answers() {
  std::lock_guard lock(mutex_);
  folders_.clear();
  messages_.clear();
}

OrderedJson ScriptedShell::record() const {
  std::lock_guard lock(mutex_);
  OrderedJson out = OrderedJson::object();
  out["calls"] = OrderedJson(calls_);
  out["opened"] = OrderedJson(opened_);
  return out;
}

void ScriptedShell::clear_record() {
  std::lock_guard lock(mutex_);
  calls_.clear();
  opened_.clear();
}

void ScriptedShell::opened(const std::string& target) {
  std::lock_guard lock(mutex_);
  opened_.push_back(target);
}

Status RecordingOpener::open(const std::string& target) {
  record_.opened(target);
  return inner_->open(target);
}

Status RecordingOpener::open_path(const std::string& path) {
  record_.opened(path);
  return inner_->open_path(path);
}

}  // namespace tessary::headless
