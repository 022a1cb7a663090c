// tessary: the desktop application.

#include <string_view>

#include "shell/run.hpp"

int main([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
  bool automated = false;
#ifdef TESSARY_AUTOMATION
  // Test builds only: WebKit's WebDriver starts the application with --automation (and the
  // address of its inspector server in the environment) to drive the window.
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--automation") automated = true;
#endif
  return tessary::shell::run(automated);
}
