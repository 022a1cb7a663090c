#pragma once
// The update service's two calls as the page makes them (shell.update.check and install), shared
// by the window and tessary-headless so both answer alike.
//
// Checking for and installing a signed release is not built yet: both answer "not implemented
// yet", which the page treats like an unreachable update endpoint.

#include <functional>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tessary::shell {

// Receives the answer; may be called from any thread, exactly once.
using UpdateAnswer = std::function<void(Result<OrderedJson>)>;

void check_for_update(const Json& args, UpdateAnswer answer);
void install_update(const Json& args, UpdateAnswer answer);

}  // namespace tessary::shell
