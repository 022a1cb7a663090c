// tessary: the desktop application.
//
// Release builds read no command-line options. Test builds (TESSARY_AUTOMATION) read
//
//   tessary [--automation] [--service-url URL] [--site-url URL] [--update-url URL]
//           [--media-url URL] [--open-with PROGRAM]
//
// so that WebKit's WebDriver can drive the window (it starts the application with --automation
// and the address of its inspector server in the environment) against a simulated service on a
// port of the test's choosing, with sign-in addresses handed to a program of the test's own.

#include <iostream>
#include <string_view>

#include "shell/run.hpp"

namespace {

#ifdef TESSARY_AUTOMATION
constexpr int kUsage = 2;

int usage(std::string_view problem) {
  std::cerr << "tessary: " << problem << "\n"
            << "usage: tessary [--automation] [--service-url URL] [--site-url URL]\n"
               "               [--update-url URL] [--media-url URL] [--open-with PROGRAM]\n";
  return kUsage;
}
#endif

}  // namespace

int main([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
  tessary::shell::RunOptions options;
#ifdef TESSARY_AUTOMATION
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (flag == "--automation") {
      options.automated = true;
      continue;
    }
    std::string* value = flag == "--service-url"  ? &options.service_url
                         : flag == "--site-url"   ? &options.site_url
                         : flag == "--update-url" ? &options.update_url
                         : flag == "--media-url"  ? &options.media_url
                         : flag == "--open-with"  ? &options.open_with
                                                  : nullptr;
    if (value == nullptr) return usage("unknown option " + std::string(flag));
    if (i + 1 >= argc) return usage("missing value for " + std::string(flag));
    *value = argv[++i];
  }
#endif
  return tessary::shell::run(options);
}
