// tessary: the desktop application.

#include <string>
#include <string_view>

#include "build_config.hpp"
#include "shell/run.hpp"

int main(int argc, char** argv) {
  tessary::shell::RunOptions options;
#ifdef TESSARY_VERSION_OVERRIDE
  // A test-only twin of the application built as a later release (see CMakeLists.txt).
  options.version = TESSARY_VERSION_OVERRIDE;
#else
  options.version = tessary::build::kVersion;
#endif
  for (int i = 1; i < argc; ++i) options.args.emplace_back(argv[i]);
#ifdef TESSARY_AUTOMATION
  // Test builds only. WebKit's WebDriver starts the application with --automation (and the
  // address of its inspector server in the environment) to drive the window. A test that takes
  // an update to its end points the window at its own endpoint and release-signing key.
  // Anything else on the command line is ignored.
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--automation") {
      options.automated = true;
    } else if (arg == "--update-url" && i + 1 < argc) {
      options.update_url = argv[++i];
    } else if (arg == "--update-pubkey" && i + 1 < argc) {
      options.update_pubkey = argv[++i];
    }
  }
#endif
  return tessary::shell::run(options);
}
