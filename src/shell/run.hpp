#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/backup_command.hpp"
#include "app/verify_command.hpp"
#include "build_config.hpp"
#include "flickr_endpoints.hpp"

namespace tessary::shell {

// How the application runs: its version and command line, where it finds its outside parties and
// how it opens links. Release builds always run with the build's own settings; test builds
// (TESSARY_AUTOMATION, see main.cpp) may name others on the command line.
struct RunOptions {
  // The version this executable is: what the update check compares releases with.
  std::string version;
  // The command line's arguments after the program's name, given again when the application
  // restarts itself.
  std::vector<std::string> args;

  // Lets WebKit's WebDriver drive the window.
  bool automated = false;
  std::string service_url = build::kServiceUrl;
  std::string site_url = build::kSiteUrl;
  std::string update_url = build::kUpdateUrl;
  std::string media_url = build::kMediaUrl;
  // Another release-signing key than the build's.
  std::optional<std::string> update_pubkey;
  // A program that opens every address and folder in place of the desktop's service; empty for
  // the desktop's own.
  std::string open_with;
  // The base addresses of Flickr's OAuth and REST endpoints for the relay the application serves
  // itself; empty for Flickr's own.
  std::string flickr_oauth_url = build::kFlickrOAuthUrl;
  std::string flickr_rest_url = build::kFlickrRestUrl;
  // The D-Bus address an automatic `tessary backup` sends its notification to; empty for the
  // session bus.
  std::string notify_bus;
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
