#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "host/process.hpp"
#include "platform/notifier_dbus.hpp"
#include "shell/run.hpp"

namespace tessary::shell {
namespace {

// What the signal handler sets: the run's cancellation flag (lock-free, so a store is safe in a
// handler) and whether a signal came before.
std::atomic<bool>* stop_flag = nullptr;
volatile sig_atomic_t stop_signalled = 0;
// Set once the backup is over and its notification waits for a click: a signal then ends the
// process at once with the backup's own status (the session's end or a stop of the service).
volatile sig_atomic_t waiting_exit = -1;

void on_stop_signal(int) {
  if (waiting_exit >= 0) _exit(waiting_exit);
  if (stop_signalled != 0) _exit(static_cast<int>(app::BackupExit::kNotSaved));
  stop_signalled = 1;
  if (stop_flag != nullptr) stop_flag->store(true, std::memory_order_seq_cst);
}

// The first SIGINT or SIGTERM sets the App's cancellation flag; a second ends the process.
// Handlers rather than a waiting thread: libraries loaded with the window's toolkit may start
// threads before main, and a signal those threads do not block would end the process.
void catch_stop_signals(app::App& app) {
  stop_flag = app.cancel.get();
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

app::ProgressStyle style_for(bool json) {
  return json                         ? app::ProgressStyle::kJson
         : isatty(STDOUT_FILENO) != 0 ? app::ProgressStyle::kBar
                                      : app::ProgressStyle::kLines;
}

// Builds the core for a command-line run whose events go to `printer`, catches the stop signals
// and ends the process with what `body` answers: nothing else runs once the command has ended,
// and the relay and the runtime are not waited for. Nothing asks such a run to quit.
[[noreturn]] void run_on_core(const RunOptions& options, app::ProgressPrinter& printer,
                              const char* command, int bad_request, int unbuilt,
                              const std::function<int(app::App&)>& body) {
  auto relay = host::relay_settings(options);
  if (!relay) {
    std::fprintf(stderr, "tessary %s: %s\n", command, relay.error().c_str());
    std::fflush(nullptr);
    std::_Exit(bad_request);
  }
  host::Process process(options, std::move(relay).value());
  auto built = host::wire_app(options, process, platform::ConfigDir(platform::default_config_dir()),
                              *process.opener, printer, [] {});
  if (!built) {
    std::fprintf(stderr, "tessary %s: %s\n", command, built.error().c_str());
    std::fflush(nullptr);
    std::_Exit(unbuilt);
  }
  // The first SIGINT or SIGTERM cancels as the window's Cancel does (a backup's reports written,
  // its pending job kept; a check's unfinished folders left as they were); a second ends the
  // process at once, as closing the window mid-run does.
  catch_stop_signals(*built);
  const int code = body(*built);
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

int backup(const RunOptions& options, const app::BackupOptions& backup) {
  app::ProgressPrinter printer(stdout, style_for(backup.json));
  run_on_core(
      options, printer, "backup", static_cast<int>(app::BackupExit::kBadRequest),
      static_cast<int>(app::BackupExit::kNotSaved), [&](app::App& app) {
        platform::DbusNotifier notifier(options.notify_bus);
        const app::Announcer announcer{.notifier = notifier, .waiting = [](app::BackupExit code) {
                                         waiting_exit = static_cast<int>(code);
                                       }};
        return static_cast<int>(app::run_backup_command(app, backup, printer, stderr, &announcer));
      });
}

int verify(const RunOptions& options, const app::VerifyCommandOptions& verify) {
  const app::ProgressStyle style = style_for(verify.json);
  // A repair's backup run prints as `tessary backup` does.
  app::ProgressPrinter printer(stdout, style);
  run_on_core(
      options, printer, "verify", static_cast<int>(app::VerifyExit::kBadArguments),
      static_cast<int>(app::VerifyExit::kBadArguments), [&](app::App& app) {
        return static_cast<int>(app::run_verify_command(app, verify, style, stdout, stderr));
      });
}

}  // namespace tessary::shell
