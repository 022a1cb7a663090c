#pragma once

#include <string_view>

namespace tessary::bridge {

// The name under which the shell registers its script message handler
// (window.webkit.messageHandlers.<name>).
inline constexpr std::string_view kMessageHandler = "tessary";

// The user script injected at document start into the page's top frame. It defines
// window.__TESSARY__; the contract is described in src/shell/README.md.
std::string_view bridge_script();

}  // namespace tessary::bridge
