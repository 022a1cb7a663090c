#pragma once

namespace tessary::shell {

// The desktop application from start to end; answers the process's exit status. Start-up
// failures print their message on standard error and answer 101.
int run();

}  // namespace tessary::shell
