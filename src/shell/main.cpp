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
#include "build_config.hpp"
#include "shell/run.hpp"

namespace {

// The test builds' addresses and opener, shared by the window and the backup command; false for
// any other flag (and for every flag in a release build).
bool take_test_option([[maybe_unused]] tessary::shell::RunOptions& options,
                      [[maybe_unused]] std::string_view flag,
                      [[maybe_unused]] const std::string& value) {
#ifdef TESSARY_AUTOMATION
  std::string* field = flag == "--service-url"        ? &options.service_url
                       : flag == "--site-url"         ? &options.site_url
                       : flag == "--update-url"       ? &options.update_url
                       : flag == "--media-url"        ? &options.media_url
                       : flag == "--open-with"        ? &options.open_with
                       : flag == "--flickr-oauth-url" ? &options.flickr_oauth_url
                       : flag == "--flickr-rest-url"  ? &options.flickr_rest_url
                                                      : nullptr;
  if (field == nullptr) return false;
  *field = value;
  return true;
#else
  return false;
#endif
}

int backup_main(tessary::shell::RunOptions& options, std::vector<std::string> args) {
  // A peer that hangs up must not end the run.
  std::signal(SIGPIPE, SIG_IGN);
  auto parsed = tessary::app::parse_backup_options(
      args, [&](const std::string& flag, const std::string& value) {
#ifdef TESSARY_AUTOMATION
        if (flag == "--notify-bus") {
          options.notify_bus = value;
          return true;
        }
#endif
        return take_test_option(options, flag, value);
      });
  if (!parsed) {
    std::cerr << "tessary backup: " << parsed.error() << "\n" << tessary::app::kBackupUsage;
    return static_cast<int>(tessary::app::BackupExit::kBadRequest);
  }
  return tessary::shell::backup(options, *parsed);
}

int verify_main(tessary::shell::RunOptions& options, std::vector<std::string> args) {
  std::signal(SIGPIPE, SIG_IGN);
  auto parsed = tessary::app::parse_verify_options(
      args, [&](const std::string& flag, const std::string& value) {
        return take_test_option(options, flag, value);
      });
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
            << "usage: tessary [--automation] [--service-url URL] [--site-url URL]\n"
               "               [--update-url URL] [--update-pubkey KEY] [--media-url URL]\n"
               "               [--open-with PROGRAM] [--flickr-oauth-url URL]\n"
               "               [--flickr-rest-url URL]\n"
            << "       " << tessary::app::kBackupUsage << "       " << tessary::app::kVerifyUsage;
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
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (flag == "--automation") {
      options.automated = true;
      continue;
    }
    if (i + 1 >= argc) return usage("missing value for " + std::string(flag));
    if (flag == "--update-pubkey") {
      options.update_pubkey = argv[++i];
      continue;
    }
    if (!take_test_option(options, flag, argv[i + 1]))
      return usage("unknown option " + std::string(flag));
    ++i;
  }
#endif
  return tessary::shell::run(options);
}
