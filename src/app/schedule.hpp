#pragma once
// "Back up automatically": a systemd user timer and service that run the last backup again
// (`tessary backup --last --automatic`) daily or weekly, written to the user's unit folder and
// enabled with `systemctl --user`. Off disables and removes both. Every program is run from an
// argument vector, never through a shell. Runs on a task thread: systemctl may take a moment.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/programs.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tessary::app {

enum class Schedule { kOff, kDaily, kWeekly };

// "off", "daily", "weekly".
std::optional<Schedule> schedule_named(std::string_view name);
const char* schedule_name(Schedule s);

inline constexpr const char* kTimerUnit = "tessary-backup.timer";
inline constexpr const char* kServiceUnit = "tessary-backup.service";

// The executable as the first word of ExecStart: quoted, "%" doubled. systemd runs no program
// whose path holds a quote, a backslash or a control character; such a path is an error.
Result<std::string> exec_path_word(const std::filesystem::path& executable);
Result<std::string> service_unit_text(const std::filesystem::path& executable);
// The timer of a daily or weekly schedule: persistent (a run missed while the computer was off
// comes at the next start), with up to an hour of random delay.
std::string timer_unit_text(Schedule s);

struct ScheduleEnv {
  Result<std::filesystem::path> unit_dir;  // the user's systemd unit folder
  std::optional<std::filesystem::path> executable;
  platform::ProgramRunner run;
};

// $XDG_CONFIG_HOME/systemd/user, else ~/.config/systemd/user.
Result<std::filesystem::path> default_unit_dir();

// Writes or removes the units and tells systemd. Without a systemd user instance nothing changes
// and the error says so; a failed enable removes the units it wrote.
Status set_schedule(const ScheduleEnv& env, Schedule s);

// Disables and removes the timer and service when either file is there (a sign-out: a timer
// should not run for nobody); nothing is asked of systemctl otherwise. Without a systemd user
// instance the files are removed all the same. The error is the removal's.
Status remove_schedule(const ScheduleEnv& env);

struct ScheduleStatus {
  bool available = false;  // a systemd user instance answers
  Schedule schedule = Schedule::kOff;
  std::optional<std::string> next;  // systemd's own words for when the timer fires next
};
ScheduleStatus schedule_status(const ScheduleEnv& env);
// {"available": bool, "schedule": "off"|"daily"|"weekly", "next": string or null}
OrderedJson write_schedule_status(const ScheduleStatus& s);

}  // namespace tessary::app
