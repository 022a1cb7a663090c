#pragma once
// The page's request for a message box, decoded strictly before any dialog is shown.
//
//   {title?: string, text: string, kind?: "info" | "warning" | "error",
//    okLabel?: string, cancelLabel?: string}
//
// Without a cancel label the box has the single confirm button.

#include <optional>
#include <string>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tessary::bridge {

enum class MessageKind { kInfo, kWarning, kError };

struct MessageBoxRequest {
  std::string title;
  std::string text;
  MessageKind kind = MessageKind::kInfo;
  std::string ok_label = "OK";
  std::optional<std::string> cancel_label;
};

Result<MessageBoxRequest> decode_message_box(const Json& args);

}  // namespace tessary::bridge
