// tessary: the desktop application, and `tessary backup` (a backup run without the window).
//
//   tessary
//   tessary backup (--last | --request FILE) [--dest DIR] [--json] [--automatic]
//   tessary verify [--dest DIR] [--repair] [--json]
//
// Release builds read no other command-line options. Test builds (TESSARY_AUTOMATION) read, in
// both forms,
//
//   [--service-url URL] [--site-url URL] [--update-url URL] [--media-url URL]
//   [--open-with PROGRAM] [--flickr-oauth-url URL] [--flickr-rest-url URL]
//
// for the backup also [--notify-bus ADDRESS] (where an automatic run's notification goes, so that
// a test can watch it on a bus of its own), and for the window also [--automation]
// [--update-pubkey KEY], so that WebKit's WebDriver can
// drive the window (it starts the application with --automation and the address of its inspector
// server in the environment) against a simulated service, or a simulated Flickr behind the relay
// the application serves itself, on a port of the test's choosing, with sign-in addresses handed
// to a program of the test's own, and so that a test can take an update to its end with a
// release-signing key it made itself.

#include <csignal>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/backup_command.hpp"
#include "app/options.hpp"
#include "build_config.hpp"
#include "shell/run.hpp"

namespace {

using tessary::app::kTestOptions;

// The options a test build's window and backup command read on top of their own; none in a
// release build.
#ifdef TESSARY_AUTOMATION
const std::vector<std::string_view> kWindowOptions = [] {
  std::vector<std::string_view> names{"--automation", "--update-pubkey"};
  names.insert(names.begin() + 1, std::begin(kTestOptions), std::end(kTestOptions));
  return names;
}();
const std::vector<std::string_view> kBackupTransportOptions = [] {
  std::vector<std::string_view> names(std::begin(kTestOptions), std::end(kTestOptions));
  names.push_back("--notify-bus");
  return names;
}();
#else
const std::vector<std::string_view> kBackupTransportOptions;
#endif

int backup_main(tessary::shell::RunOptions& options, std::vector<std::string> args) {
  // A peer that hangs up must not end the run.
  std::signal(SIGPIPE, SIG_IGN);
  auto parsed = tessary::app::parse_backup_options(args, options, kBackupTransportOptions);
  if (!parsed) {
    std::cerr << "tessary backup: " << parsed.error() << "\n" << tessary::app::kBackupUsage;
    return static_cast<int>(tessary::app::BackupExit::kBadRequest);
  }
  return tessary::shell::backup(options, *parsed);
}

int verify_main(tessary::shell::RunOptions& options, std::vector<std::string> args) {
  std::signal(SIGPIPE, SIG_IGN);
  auto parsed = tessary::app::parse_verify_options(args, options, kBackupTransportOptions);
  if (!parsed) {
    std::cerr << "tessary verify: " << parsed.error() << "\n" << tessary::app::kVerifyUsage;
    return static_cast<int>(tessary::app::VerifyExit::kBadArguments);
  }
  return tessary::shell::verify(options, *parsed);
}

#ifdef TESSARY_AUTOMATION
constexpr int kUsage = 2;

int usage(std::string_view problem) {
  std::cerr << "tessary: " << problem << "\n"
            << "usage: tessary " << tessary::app::synopsis(kWindowOptions, 15, 15) << "\n"
            << "       " << tessary::app::kBackupUsage << "       " << tessary::app::kVerifyUsage
            << tessary::app::option_help(kWindowOptions);
  return kUsage;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  tessary::shell::RunOptions options;
#ifdef TESSARY_VERSION_OVERRIDE
  // A test-only twin of the application built as a later release (see CMakeLists.txt).
  options.version = TESSARY_VERSION_OVERRIDE;
#else
  options.version = tessary::build::kVersion;
#endif
  if (argc > 1 && std::string_view(argv[1]) == "backup")
    return backup_main(options, std::vector<std::string>(argv + 2, argv + argc));
  if (argc > 1 && std::string_view(argv[1]) == "verify")
    return verify_main(options, std::vector<std::string>(argv + 2, argv + argc));
  // Given again when the application restarts itself into an update.
  for (int i = 1; i < argc; ++i) options.args.emplace_back(argv[i]);
#ifdef TESSARY_AUTOMATION
  if (auto read = tessary::app::read_options(options.args, kWindowOptions, options); !read)
    return usage(read.error());
#endif
  return tessary::shell::run(options);
}
