/*
 * Reads the page's arguments for a message box into a MessageBoxRequest. Each member is fetched
 * and checked in turn, and the first failure is returned at once, before any of the request is
 * filled in.
 */
#include "bridge/message_box.hpp"

#include "util/args.hpp"

namespace tessary::bridge {

Result<MessageBoxRequest> decode_message_box(const Json& args) {
  Args a("dialog.message", args);
  MessageBoxRequest out;
  auto title = a.optional_string("title");
  if (!title) return title.failure();
  auto text = a.string("text");
  if (!text) return text.failure();
  auto kind = a.optional_string("kind");
  if (!kind) return kind.failure();
  auto ok = a.optional_string("okLabel");
  if (!ok) return ok.failure();
  auto cancel = a.optional_string("cancelLabel");
  if (!cancel) return cancel.failure();

  out.title = title->value_or("");
  out.text = std::move(*text);
  // Only a kind that is left out falls back to info; an empty string is refused like any unknown
  // word.
  if (!kind->has_value() || **kind == "info") {
    out.kind = MessageKind::kInfo;
  } else if (**kind == "warning") {
    out.kind = MessageKind::kWarning;
  } else if (**kind == "error") {
    out.kind = MessageKind::kError;
  } else {
    return a.invalid("kind", "expected \"info\", \"warning\" or \"error\", got \"" + **kind + "\"");
  }
  // An empty label would give a button nobody can read; keep the default then.
  if (ok->has_value() && !(*ok)->empty()) out.ok_label = **ok;
  // Here the default is no label, so "" gives the single-button box.
  if (cancel->has_value() && !(*cancel)->empty()) out.cancel_label = **cancel;
  return out;
}

}  // namespace tessary::bridge
