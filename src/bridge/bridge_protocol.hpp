#pragma once
// What travels between the page and the shell, independent of the webview: the call the page
// posts, the answer it gets back, the script that delivers an event, and which addresses belong
// to the application. The injected script (bridge_script.cpp) is the other end of this format.
//
// A call is one JSON text: {"call": "invoke" | "shell", "name": string, "args": object}.
// The answer is one JSON text: {"ok": result} or {"err": "message"}, the latter with "code" beside
// it for an error the page acts on by its kind (page_code in util/result.hpp).

#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tessary::bridge {

inline constexpr std::string_view kScheme = "tessary";
inline constexpr std::string_view kStartUri = "tessary://app/index.html";

enum class CallKind {
  kCommand,  // one of the core's commands, through the command table
  kShell,    // a facility of the shell itself (dialogs, process, window)
};

struct BridgeCall {
  CallKind kind;
  std::string name;
  Json args;  // always an object
};

// Decodes a posted call. The error is the rejection message the page receives.
Result<BridgeCall> decode_call(std::string_view text);

// The answer to a call: the result, or the error string of a rejected or failed call.
std::string encode_answer(const Result<OrderedJson>& answer);

// Script that hands an event to every listener of the page. The payload is embedded as a JSON
// literal, so nothing in it can end the expression.
std::string event_script(const std::string& name, const OrderedJson& payload);

// True for the application's own page: "tessary://app" followed by "/" or nothing.
bool is_app_uri(std::string_view uri);

// True for addresses that may be handed to the system browser: http, https and mailto. Other
// schemes (file:, custom handlers) would let page content start arbitrary local handlers.
bool is_external_web_uri(std::string_view uri);

}  // namespace tessary::bridge
