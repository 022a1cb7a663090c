// tessary: the desktop application.
//
// Release builds read no command-line options. Test builds (TESSARY_AUTOMATION) read
//
//   tessary [--automation] [--service-url URL] [--site-url URL] [--update-url URL]
//           [--update-pubkey KEY] [--media-url URL] [--open-with PROGRAM]
//           [--flickr-oauth-url URL] [--flickr-rest-url URL]
//
// so that WebKit's WebDriver can drive the window (it starts the application with --automation
// and the address of its inspector server in the environment) against a simulated service, or a
// simulated Flickr behind the relay the application serves itself, on a port of the test's
// choosing, with sign-in addresses handed to a program of the test's own, and so that a test can
// take an update to its end with a release-signing key it made itself.

#include <iostream>
#include <string>
#include <string_view>

#include "build_config.hpp"
#include "shell/run.hpp"

namespace {

#ifdef TESSARY_AUTOMATION
constexpr int kUsage = 2;

int usage(std::string_view problem) {
  std::cerr << "tessary: " << problem << "\n"
            << "usage: tessary [--automation] [--service-url URL] [--site-url URL]\n"
               "               [--update-url URL] [--update-pubkey KEY] [--media-url URL]\n"
               "               [--open-with PROGRAM] [--flickr-oauth-url URL]\n"
               "               [--flickr-rest-url URL]\n";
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
  // Given again when the application restarts itself into an update.
  for (int i = 1; i < argc; ++i) options.args.emplace_back(argv[i]);
#ifdef TESSARY_AUTOMATION
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (flag == "--automation") {
      options.automated = true;
      continue;
    }
    if (flag == "--update-pubkey") {
      if (i + 1 >= argc) return usage("missing value for " + std::string(flag));
      options.update_pubkey = argv[++i];
      continue;
    }
    std::string* value = flag == "--service-url"        ? &options.service_url
                         : flag == "--site-url"         ? &options.site_url
                         : flag == "--update-url"       ? &options.update_url
                         : flag == "--media-url"        ? &options.media_url
                         : flag == "--open-with"        ? &options.open_with
                         : flag == "--flickr-oauth-url" ? &options.flickr_oauth_url
                         : flag == "--flickr-rest-url"  ? &options.flickr_rest_url
                                                        : nullptr;
    if (value == nullptr) return usage("unknown option " + std::string(flag));
    if (i + 1 >= argc) return usage("missing value for " + std::string(flag));
    *value = argv[++i];
  }
#endif
  return tessary::shell::run(options);
}
