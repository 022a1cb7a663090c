#pragma once

#include <string>

#include "build_config.hpp"

namespace tessary::shell {

// Where the application finds its outside parties and how it opens links. Release builds always
// run with the build's own settings; test builds (TESSARY_AUTOMATION, see main.cpp) may name
// others on the command line.
struct RunOptions {
  // Lets WebKit's WebDriver drive the window.
  bool automated = false;
  std::string service_url = build::kServiceUrl;
  std::string site_url = build::kSiteUrl;
  std::string update_url = build::kUpdateUrl;
  std::string media_url = build::kMediaUrl;
  // A program that opens every address and folder in place of the desktop's service; empty for
  // the desktop's own.
  std::string open_with;
};

// The desktop application from start to end; answers the process's exit status. Start-up
// failures print their message on standard error and answer 101.
int run(const RunOptions& options = {});

}  // namespace tessary::shell
