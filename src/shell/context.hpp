#pragma once
// The shell context: the window configuration, the page and the shell calls the page may make,
// fixed at build time and put together once at start-up before the event loop runs.

#include <string>
#include <vector>

#include "shell/page_assets.hpp"
#include "util/result.hpp"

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

inline constexpr const char* kApplicationId = "com.quorbit.tessary";

struct ShellContext {
  WindowConfig window;
  const PageAssets* page = nullptr;
  // Shell calls the page may make; anything else is refused before it reaches a service.
  std::vector<std::string> permitted_calls;
};

// Puts the context together. Throws when the embedded page is unusable (a broken build).
ShellContext build_context(const PageAssets& page, std::vector<std::string> permitted_calls);

// Builds the context on a thread of its own with an 8 MiB stack and waits for it. The error is
// "unable to create thread with 8MiB stack". A failure while building ends the process with one
// line on standard error and exit status 101.
Result<ShellContext> materialise_context(const PageAssets& page,
                                         std::vector<std::string> permitted_calls);

}  // namespace tessary::shell
