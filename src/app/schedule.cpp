/*
 * Manages a systemd user timer that starts the application's backup command daily or weekly.
 * set_schedule writes a service unit and a timer unit, then has systemd reload, enable and restart
 * the timer, and takes everything down again if one of those steps fails. No separate record of
 * the choice is kept here: schedule_status reads it back from the timer file. Every systemctl call
 * goes through env.run.
 */
#include "app/schedule.hpp"

#include <cstdlib>

#include "util/files.hpp"
#include "util/text.hpp"

namespace tessary::app {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNoSystemd =
    "automatic backups need a systemd user session, and none answers here; nothing was changed";

// A program that ran but exited with an error is still a successful Result here, so callers must
// look at its status as well.
Result<platform::ProgramOutcome> systemctl(const ScheduleEnv& env,
                                           std::initializer_list<const char*> args) {
  std::vector<std::string> argv = {"systemctl", "--user"};
  for (const char* a : args) argv.emplace_back(a);
  return env.run(argv);
}

// Folds both kinds of failure, not run and nonzero exit, into one Status. The message comes from
// standard error, or from standard output when that is empty.
Status systemctl_ok(const ScheduleEnv& env, std::initializer_list<const char*> args) {
  auto ran = systemctl(env, args);
  if (!ran) return ran.failure();
  if (ran->status != 0)
    return err("systemctl: " + std::string(text::trim(ran->err.empty() ? ran->out : ran->err)));
  return {};
}

// show-environment changes nothing but needs a reply from the user's service manager, so it fails
// where systemctl is installed without a running user session.
bool systemd_answers(const ScheduleEnv& env) {
  auto ran = systemctl(env, {"show-environment"});
  return ran && ran->status == 0;
}

// Both removals are attempted before either result is looked at, so a failure on the timer does
// not leave the service behind. The timer's error is reported first.
Status remove_units(const fs::path& dir) {
  Status timer = files::remove_file(dir / kTimerUnit);
  Status service = files::remove_file(dir / kServiceUnit);
  return timer ? service : timer;
}

// Stops and disables the timer, removes both units and has systemd read the folder again.
Status turn_off(const ScheduleEnv& env, const fs::path& dir) {
  // A timer that was never enabled is no failure: off is off.
  (void)systemctl(env, {"disable", "--now", kTimerUnit});
  Status removed = remove_units(dir);
  // Reloads even after a failed removal, so systemd notices whichever file did go.
  Status reloaded = systemctl_ok(env, {"daemon-reload"});
  return removed ? reloaded : removed;
}

}  // namespace

std::optional<Schedule> schedule_named(std::string_view name) {
  if (name == "off") return Schedule::kOff;
  if (name == "daily") return Schedule::kDaily;
  if (name == "weekly") return Schedule::kWeekly;
  return std::nullopt;
}

// These words are also written as the timer's OnCalendar value and searched for by
// schedule_status, so they must remain ones systemd understands.
const char* schedule_name(Schedule s) {
  switch (s) {
    case Schedule::kDaily:
      return "daily";
    case Schedule::kWeekly:
      return "weekly";
    case Schedule::kOff:
      break;
  }
  return "off";
}

// Builds the quoted first word of ExecStart; the quotes keep a path with spaces in one piece. For
// example, /opt/100%/app becomes "/opt/100%%/app".
Result<std::string> exec_path_word(const fs::path& executable) {
  const std::string path = executable.string();
  if (!executable.is_absolute()) return err("the application's path is not absolute: " + path);
  std::string word = "\"";
  // Reading bytes as unsigned keeps those of non-ASCII characters at 0x80 and above; as negative
  // values they would pass for control characters.
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '\\')
      return err(
          "systemd cannot start a program from this path (it holds a quote, a backslash or "
          "a control character): " +
          path);
    if (c == '%') word += '%';  // "%%" is a plain "%"; "%h" would be the home folder
    word += static_cast<char>(c);
  }
  return word + "\"";
}

Result<std::string> service_unit_text(const fs::path& executable) {
  auto word = exec_path_word(executable);
  if (!word) return word.failure();
  return "[Unit]\n"
         "Description=Tessary: the last backup again\n"
         "\n"
         "[Service]\n"
         "Type=oneshot\n"
         "ExecStart=" +
         *word + " backup --last --automatic\n";
}

// There is no Unit= line, so systemd starts the service whose name matches the timer's apart from
// the suffix; kTimerUnit and kServiceUnit must keep that pairing. Persistent=true makes up for a
// run missed while the timer was inactive. kOff must not be passed, as "off" is no calendar
// expression.
std::string timer_unit_text(Schedule s) {
  return std::string(
             "[Unit]\n"
             "Description=Tessary: back up automatically, ") +
         schedule_name(s) +
         "\n"
         "\n"
         "[Timer]\n"
         "OnCalendar=" +
         schedule_name(s) +
         "\n"
         "Persistent=true\n"
         "RandomizedDelaySec=1h\n"
         "\n"
         "[Install]\n"
         "WantedBy=timers.target\n";
}

Result<fs::path> default_unit_dir() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored, as the base directory specification asks, and HOME is
  // used instead.
  if (config != nullptr && config[0] == '/') return fs::path(config) / "systemd" / "user";
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return err("no home folder is known");
  return fs::path(home) / ".config" / "systemd" / "user";
}

Status set_schedule(const ScheduleEnv& env, Schedule s) {
  if (!env.unit_dir) return env.unit_dir.failure();
  // Asked before anything is written or removed, which is what lets the message say that nothing
  // was changed.
  if (!systemd_answers(env)) return err(kNoSystemd);
  const fs::path& dir = *env.unit_dir;
  if (s == Schedule::kOff) return turn_off(env, dir);
  if (!env.executable) return err("the application's own path is not known");
  auto service = service_unit_text(*env.executable);
  if (!service) return service.failure();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return err(dir.string() + ": " + ec.message());
  for (const auto& [name, content] :
       {std::pair<const char*, std::string>{kServiceUnit, *service},
        std::pair<const char*, std::string>{kTimerUnit, timer_unit_text(s)}}) {
    auto written = files::write_replace(dir / name, content, files::Durability::kForReaders);
    // A failed write removes both units, including any from an earlier schedule, so a half-written
    // pair does not remain.
    if (!written) {
      (void)remove_units(dir);
      return err((dir / name).string() + ": " + written.error());
    }
  }
  // Reload so systemd reads the new schedule, then (re)start the timer with it.
  Status st = systemctl_ok(env, {"daemon-reload"});
  // enable only links the timer in for later sessions; the restart starts it now, or makes a
  // running one take up the new times. Each step is skipped once one has failed, so st keeps the
  // first error through the clean-up.
  if (st) st = systemctl_ok(env, {"enable", kTimerUnit});
  if (st) st = systemctl_ok(env, {"restart", kTimerUnit});
  if (!st) {
    (void)turn_off(env, dir);
  }
  return st;
}

Status remove_schedule(const ScheduleEnv& env) {
  if (!env.unit_dir) return {};  // no folder is known: none was written
  const fs::path& dir = *env.unit_dir;
  std::error_code ec;
  // With neither unit on disk this succeeds without calling systemctl. An error while looking
  // counts as not present.
  if (!fs::exists(dir / kTimerUnit, ec) && !fs::exists(dir / kServiceUnit, ec)) return {};
  if (!systemd_answers(env)) return remove_units(dir);
  return turn_off(env, dir);
}

ScheduleStatus schedule_status(const ScheduleEnv& env) {
  ScheduleStatus status;
  status.available = systemd_answers(env);
  if (!env.unit_dir) return status;
  auto timer = files::read_whole(*env.unit_dir / kTimerUnit);
  if (!timer) return status;
  // The newlines on both sides make this match a whole line. A timer edited to some other calendar
  // value matches neither word and leaves the schedule at its default.
  for (Schedule s : {Schedule::kDaily, Schedule::kWeekly})
    if (timer->find(std::string("\nOnCalendar=") + schedule_name(s) + "\n") != std::string::npos)
      status.schedule = s;
  if (status.schedule == Schedule::kOff || !status.available) return status;
  auto next = systemctl(env, {"show", kTimerUnit, "--property=NextElapseUSecRealtime", "--value"});
  if (next && next->status == 0) {
    std::string when(text::trim(next->out));
    // An empty answer or "n/a" means systemd has no next run to name, so next stays unset and is
    // written as null in the JSON.
    if (!when.empty() && when != "n/a") status.next = std::move(when);
  }
  return status;
}

OrderedJson write_schedule_status(const ScheduleStatus& s) {
  OrderedJson j = OrderedJson::object();
  j["available"] = s.available;
  j["schedule"] = schedule_name(s.schedule);
  j["next"] = s.next ? OrderedJson(*s.next) : OrderedJson(nullptr);
  return j;
}

}  // namespace tessary::app
