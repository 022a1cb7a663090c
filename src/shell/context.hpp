#pragma once
// The shell context: the window configuration, the page and the shell calls the page may make,
// fixed at build time and put together once at start-up before the event loop runs.

#include <string>
#include <vector>

#include "page/page_assets.hpp"

namespace tessary::shell {

struct WindowConfig {
  std::string label = "main";
  std::string title = "Tessary";
  int width = 1100;  // inner size, logical pixels
  int height = 760;
  int min_width = 820;
  int min_height = 560;
  bool resizable = true;
};

struct ShellContext {
  WindowConfig window;
  const page::PageAssets* page = nullptr;
};

// Puts the context together.
ShellContext build_context(const page::PageAssets& page);

}  // namespace tessary::shell
