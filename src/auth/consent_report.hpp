#pragma once

#include <memory>
#include <string>

#include "flickr/relay_client.hpp"
#include "platform/runtime.hpp"

namespace tessary::auth {

// Tells the service, in the background, which terms version the user accepted. Best effort:
// a failure is written to standard error and otherwise ignored.
void start_consent_report(platform::Runtime& runtime, std::shared_ptr<flickr::RelayClient> client,
                          std::string version);

}  // namespace tessary::auth
