/*
 * Answers the page's shell calls through one constant table that pairs each service name with a
 * handler. A lookup by name yields the row; its handler decodes whatever arguments the service
 * takes and passes the request on to the ShellHost together with the answer callback. Handlers
 * keep no state, and answer by themselves only when decoding fails or the host returns its facts
 * directly.
 */
#include "bridge/shell_services.hpp"

#include <algorithm>
#include <iterator>

#include "util/args.hpp"

namespace tessary::bridge {
namespace {

void platform_info(ShellHost& host, const Json&, const Answer& answer) {
  answer(to_json(host.platform_info()));
}

void pick_folder(ShellHost& host, const Json& args, const Answer& answer) {
  auto title = Args(std::string(service::dialog_pickFolder), args).optional_string("title");
  // Tests whether decoding failed, not whether a title was given: the decoded value is itself
  // optional and may reach the host empty.
  if (!title) return answer(title.failure());
  host.pick_folder(FolderRequest{std::move(*title)}, answer);
}

void message(ShellHost& host, const Json& args, const Answer& answer) {
  auto request = decode_message_box(args);
  if (!request) return answer(request.failure());
  host.show_message(*request, answer);
}

void restart(ShellHost& host, const Json&, const Answer& answer) {
  host.restart(answer);
}

// The control is a template argument so that each instantiation is a plain function fitting
// ShellHandler, which cannot carry captured state.
template <WindowControl control>
void window_control(ShellHost& host, const Json&, const Answer& answer) {
  host.control_window(control, answer);
}

void check_update(ShellHost& host, const Json&, const Answer& answer) {
  host.check_update(answer);
}

void install_update(ShellHost& host, const Json&, const Answer& answer) {
  host.install_update(answer);
}

constexpr ShellServiceRow kRows[] = {
    {service::platform_info, platform_info},
    {service::dialog_pickFolder, pick_folder},
    {service::dialog_message, message},
    {service::process_restart, restart},
    {service::window_minimize, window_control<WindowControl::kMinimize>},
    {service::window_toggleMaximize, window_control<WindowControl::kToggleMaximize>},
    {service::window_close, window_control<WindowControl::kClose>},
    {service::window_startDrag, window_control<WindowControl::kStartDrag>},
    {service::updater_check, check_update},
    {service::updater_install, install_update},
};

// The table and the list the page is built with name the same services: one row per name.
constexpr bool rows_match_names() {
  // With distinct names, equal sizes plus one match per name also rule out a row the list lacks.
  if (std::size(kRows) != std::size(kShellServiceNames)) return false;
  for (const ShellServiceName& n : kShellServiceNames) {
    if (std::count_if(std::begin(kRows), std::end(kRows),
                      [&](const ShellServiceRow& r) { return r.name == n.name; }) != 1)
      return false;
  }
  return true;
}
static_assert(rows_match_names(), "every name of shell_services.json needs exactly one row");

}  // namespace

std::span<const ShellServiceRow> shell_service_rows() {
  return kRows;
}

// The result points into the static table, so it stays valid; callers must test for nullptr before
// using the handler.
const ShellServiceRow* find_shell_service(std::string_view name) {
  const auto* row = std::find_if(std::begin(kRows), std::end(kRows),
                                 [&](const ShellServiceRow& r) { return r.name == name; });
  return row == std::end(kRows) ? nullptr : row;
}

}  // namespace tessary::bridge
