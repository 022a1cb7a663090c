#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/backup_command.hpp"
#include "app/options.hpp"
#include "app/verify_command.hpp"

namespace tessary::shell {

// How the application runs: its version and command line, and where it finds its outside parties
// and how it opens links (the command line's options, app/options.hpp). Release builds always
// run with the build's own settings; test builds (TESSARY_AUTOMATION, see main.cpp) may name
// others on the command line.
struct RunOptions : app::CommandLine {
  // The version this executable is: what the update check compares releases with.
  std::string version;
  // The command line's arguments after the program's name, given again when the application
  // restarts itself.
  std::vector<std::string> args;
};

// The desktop application from start to end; answers the process's exit status. Start-up
// failures print their message on standard error and answer 101.
int run(const RunOptions& options);

// `tessary backup`: one backup run with the window's session, key, engine and files, and no
// window (GTK is never initialised, so no display is needed). Answers the command's exit status.
// SIGINT and SIGTERM: the first cancels the run as the window's Cancel does, a second ends the
// process at once.
int backup(const RunOptions& options, const app::BackupOptions& backup);

// `tessary verify`: a check (and with --repair a repair) of the archive, with the same core and
// files as `tessary backup`; SIGINT or SIGTERM ends the check early with nothing half-written.
int verify(const RunOptions& options, const app::VerifyCommandOptions& verify);

}  // namespace tessary::shell
