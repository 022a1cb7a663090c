#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tessary::shell {

struct RunOptions {
  // The version this executable is: what the update check compares releases with.
  std::string version;
  // The command line's arguments after the program's name, given again when the application
  // restarts itself. The application reads none of them (test builds aside, see main.cpp).
  std::vector<std::string> args;

  // Test builds only (TESSARY_AUTOMATION, see main.cpp):
  // WebKit's WebDriver may drive the window.
  bool automated = false;
  // Another update endpoint and release-signing key than the build's.
  std::optional<std::string> update_url;
  std::optional<std::string> update_pubkey;
};

// The desktop application from start to end; answers the process's exit status. Start-up
// failures print their message on standard error and answer 101.
int run(const RunOptions& options);

}  // namespace tessary::shell
