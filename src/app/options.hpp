#pragma once
// The command-line options of tessary, `tessary backup` and tessary-headless: one table whose
// rows are an option's name, the word for its value, its help and where it lands. Each program
// reads the rows it names and refuses every other, so an option means the same in each program
// that takes it.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "build_config.hpp"
#include "flickr_endpoints.hpp"
#include "util/result.hpp"

namespace tessary::app {

// What `tessary backup` was asked to do.
struct BackupOptions {
  bool last = false;
  std::optional<std::string> request_file = std::nullopt;
  std::optional<std::string> dest = std::nullopt;
  bool json = false;
  // Run by the timer: the outcome is kept for the window, and a run that needs the person
  // (or, with the setting, every run) sends a notification.
  bool automatic = false;
};

// What `tessary verify` was asked to do.
struct VerifyCommandOptions {
  std::optional<std::string> dest = std::nullopt;
  bool repair = false;
  bool json = false;
};

// Where every option lands. A program's defaults are set before its command line is read; these
// are the build's own.
struct CommandLine {
  // Where the outside parties live.
  std::string service_url = build::kServiceUrl;
  std::string site_url = build::kSiteUrl;
  std::string update_url = build::kUpdateUrl;
  std::string media_url = build::kMediaUrl;
  // The base addresses of Flickr's OAuth and REST endpoints for the relay the application serves
  // itself; empty for Flickr's own.
  std::string flickr_oauth_url = build::kFlickrOAuthUrl;
  std::string flickr_rest_url = build::kFlickrRestUrl;
  // Changes of the in-process relay's settings, NAME=VALUE, in order; checked by the relay.
  std::vector<std::string> relay_settings;
  // A program that opens every address and folder in place of the desktop's service; empty for
  // the desktop's own.
  std::string open_with;
  // Another release-signing key than the build's, and the file an install replaces instead of
  // the running executable.
  std::optional<std::string> update_pubkey;
  std::string update_target;
  // Lets WebKit's WebDriver drive the window.
  bool automated = false;
  // The D-Bus address an automatic `tessary backup` sends its notification to; empty for the
  // session bus.
  std::string notify_bus;
  // tessary-headless: its configuration folder and port (0: any free one).
  std::string config_dir;
  int port = 0;
  bool help = false;
  BackupOptions backup;
  // `tessary verify`'s --repair; its --dest and --json land where the backup's do.
  bool repair = false;
};

// One option. Its value, when it takes one, is the next argument.
struct Option {
  std::string_view name;   // "--service-url"
  std::string_view value;  // the word for its value in the usage ("URL"); empty: takes none
  std::string_view help;
  // Where it lands; the error is the usage's complaint ("--port takes a number…").
  Status (*target)(CommandLine& line, const std::string& value);
};

// Every option of every program.
std::span<const Option> option_table();

// The rows each program reads.
// `tessary backup`'s own.
inline constexpr std::string_view kBackupOptions[] = {"--last", "--request", "--dest", "--json",
                                                      "--automatic"};
// Where the outside parties are and how addresses are opened: what a test build's window and
// backup command read on top of their own.
inline constexpr std::string_view kTestOptions[] = {
    "--service-url", "--site-url",         "--update-url",     "--media-url",
    "--open-with",   "--flickr-oauth-url", "--flickr-rest-url"};

// Reads `args` against the rows named in `names`, into `line`. The error names what is wrong:
// "missing value for F", "unknown option F", "unexpected argument A", or the row's own complaint.
Status read_options(const std::vector<std::string>& args, std::span<const std::string_view> names,
                    CommandLine& line);

// The rows named in `names` as usage text, "[--dest DIR] [--json]…", broken before a row that
// would reach past 100 characters; lines after the first start with `indent` spaces.
std::string synopsis(std::span<const std::string_view> names, size_t first_width, size_t indent);
// One line per named row: its name and value, then its help.
std::string option_help(std::span<const std::string_view> names);

// Reads the arguments that follow "backup": the command's own options and the transport's
// (`transport`); all land in `line`. The error names what is wrong.
Result<BackupOptions> parse_backup_options(const std::vector<std::string>& args, CommandLine& line,
                                           std::span<const std::string_view> transport = {});

// `tessary verify`'s own.
inline constexpr std::string_view kVerifyOptions[] = {"--dest", "--repair", "--json"};

// Reads the arguments that follow "verify", as parse_backup_options does.
Result<VerifyCommandOptions> parse_verify_options(const std::vector<std::string>& args,
                                                  CommandLine& line,
                                                  std::span<const std::string_view> transport = {});

inline constexpr const char* kVerifyUsage =
    "usage: tessary verify [--dest DIR] [--repair] [--json]\n";

inline constexpr const char* kBackupUsage =
    "usage: tessary backup (--last | --request FILE) [--dest DIR] [--json] [--automatic]\n";

}  // namespace tessary::app
