#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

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

}  // namespace

int backup(const RunOptions& options, const app::BackupOptions& backup) {
  const auto style = backup.json                  ? app::ProgressStyle::kJson
                     : isatty(STDOUT_FILENO) != 0 ? app::ProgressStyle::kBar
                                                  : app::ProgressStyle::kLines;
  app::ProgressPrinter printer(stdout, style);
  auto relay = host::relay_settings(options);
  if (!relay) {
    std::fprintf(stderr, "tessary backup: %s\n", relay.error().c_str());
    return static_cast<int>(app::BackupExit::kBadRequest);
  }
  host::Process process(options, std::move(relay).value());
  // Nothing asks a command-line run to quit; it ends when its backup does.
  auto built = host::wire_app(options, process, platform::ConfigDir(platform::default_config_dir()),
                              *process.opener, printer, [] {});
  if (!built) {
    std::fprintf(stderr, "tessary backup: %s\n", built.error().c_str());
    return static_cast<int>(app::BackupExit::kNotSaved);
  }
  app::App& app = *built;

  // The first SIGINT or SIGTERM cancels as the window's Cancel does (reports written, the
  // pending job kept); a second ends the process at once, as closing the window mid-run does.
  // Handlers rather than a waiting thread: libraries loaded with the window's toolkit may start
  // threads before main, and a signal those threads do not block would end the process.
  stop_flag = app.cancel.get();
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  platform::DbusNotifier notifier(options.notify_bus);
  const app::Announcer announcer{.notifier = notifier, .waiting = [](app::BackupExit code) {
                                   waiting_exit = static_cast<int>(code);
                                 }};
  const app::BackupExit code = app::run_backup_command(app, backup, printer, stderr, &announcer);
  // Nothing else runs once the backup has ended; the relay and the runtime are not waited for.
  std::fflush(nullptr);
  std::_Exit(static_cast<int>(code));
}

}  // namespace tessary::shell
