#pragma once

namespace tessary::shell {

// The desktop application from start to end; answers the process's exit status. Start-up
// failures print their message on standard error and answer 101. `automated` (test builds only,
// see main.cpp) lets WebKit's WebDriver drive the window.
int run(bool automated = false);

}  // namespace tessary::shell
