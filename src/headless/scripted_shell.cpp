/*
 * Answers a page's shell calls from queued test data and keeps a record of what was asked. call
 * finds the service by name, records the call and runs its handler, which comes back into this
 * object's host methods for the answer. script fills the queues and settings those methods read,
 * and RecordingOpener adds opened targets to the same record. One mutex guards the queues,
 * settings and record; it is not recursive, so it must be free before a handler or an answer
 * callback runs.
 */
#include "headless/scripted_shell.hpp"

#include <optional>

namespace tessary::headless {

ScriptedShell::ScriptedShell(bridge::PlatformInfo info, update::UpdateSettings updates)
    : info_(std::move(info)), updates_(std::move(updates)) {}

Status ScriptedShell::call(const std::string& name, const Json& args, const Answer& answer) {
  const bridge::ShellServiceRow* service = bridge::find_shell_service(name);
  // An unknown name is refused before anything is recorded, and answer is not called for it.
  if (service == nullptr) return err("shell call " + name + " not found");
  {
    // This block ends the lock before the handler starts: host methods such as pick_folder take
    // the same mutex and would deadlock.
    std::lock_guard lock(mutex_);
    calls_.push_back(OrderedJson{{"name", name}, {"args", args}});
  }
  // Success here means only that the service was found; the outcome itself goes through answer.
  service->handler(*this, args, answer);
  return {};
}

bridge::PlatformInfo ScriptedShell::platform_info() {
  std::lock_guard lock(mutex_);
  return info_;
}

// The dialogs take the next queued answer; their arguments were checked by the table first, as in
// the window.
void ScriptedShell::pick_folder(const bridge::FolderRequest&, Answer answer) {
  std::unique_lock lock(mutex_);
  if (folders_.empty()) {
    // Let go first, so the callback may come back into this object. An empty queue is an error at
    // once, not a wait: with one path queued, a second call gets this message.
    lock.unlock();
    return answer(err("no answer queued for the folder picker"));
  }
  OrderedJson folder = std::move(folders_.front());
  folders_.pop_front();
  lock.unlock();
  answer(std::move(folder));
}

void ScriptedShell::show_message(const bridge::MessageBoxRequest&, Answer answer) {
  std::unique_lock lock(mutex_);
  if (messages_.empty()) {
    lock.unlock();
    return answer(err("no answer queued for the message box"));
  }
  bool confirmed = messages_.front();
  messages_.pop_front();
  lock.unlock();
  answer(OrderedJson(confirmed));
}

// The restart and the window controls are recorded and answer null: there is no process to
// replace and no window to move.
void ScriptedShell::restart(Answer answer) {
  std::unique_lock lock(mutex_);
  std::optional<std::string> failure = restart_error_;
  lock.unlock();
  if (failure) return answer(err(*failure));
  answer(OrderedJson(nullptr));
}

void ScriptedShell::control_window(bridge::WindowControl, Answer answer) {
  answer(OrderedJson(nullptr));
}

// The update service is the desktop's own, so both answer alike.
void ScriptedShell::check_update(Answer answer) {
  updates_.check(std::move(answer));
}

void ScriptedShell::install_update(Answer answer) {
  updates_.install(std::move(answer));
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
  std::optional<bridge::PlatformInfo> info;
  if (body.contains("info")) {
    const Json& i = body["info"];
    if (!i.is_object()) return err("info: expected an object");
    // Starts from the present values, so members the body leaves out keep theirs. The lock ends
    // with this block, before the same mutex is taken again below.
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
  // Two levels tell three cases apart: the outer is empty when the body has no restartError, the
  // inner is empty for null, which clears the failure, and a string sets it.
  std::optional<std::optional<std::string>> restart_error;
  if (body.contains("restartError")) {
    const Json& r = body["restartError"];
    if (!r.is_string() && !r.is_null()) return err("restartError: expected a string or null");
    // Both branches give an optional string, so null fills the outer level with an empty inner one
    // instead of emptying the outer.
    restart_error = r.is_null() ? std::nullopt : std::optional<std::string>(r.get<std::string>());
  }
  // Nothing changes unless the whole body was valid.
  std::lock_guard lock(mutex_);
  if (restart_error) restart_error_ = *restart_error;
  // Added behind what is still queued: a leftover true followed by [false, true] is answered as
  // true, false, true.
  folders_.insert(folders_.end(), folders.begin(), folders.end());
  messages_.insert(messages_.end(), messages.begin(), messages.end());
  if (info) info_ = std::move(*info);
  return {};
}

// The platform info, the restart failure and the record stay as they are.
void ScriptedShell::clear_answers() {
  std::lock_guard lock(mutex_);
  folders_.clear();
  messages_.clear();
}

OrderedJson ScriptedShell::record() const {
  // Both lists are copied under one lock, so they show the same moment.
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

// Recorded before the inner opener runs, so a target it fails to open is in the record too.
Status RecordingOpener::open(const std::string& target) {
  record_.opened(target);
  return inner_->open(target);
}

Status RecordingOpener::open_path(const std::string& path) {
  record_.opened(path);
  return inner_->open_path(path);
}

}  // namespace tessary::headless
