/*
 * Translates bridge messages between text and values, and sorts addresses by scheme and host. A
 * posted text becomes a BridgeCall or a rejection message, and a result or an event becomes text
 * for the page. Both address tests read the scheme through scheme_of, so its letter case does not
 * matter.
 */
#include "bridge/bridge_protocol.hpp"

#include <cctype>

#include "util/text.hpp"

namespace tessary::bridge {
namespace {

// The scheme of an absolute URI, lower-cased, or empty when there is none.
std::string scheme_of(std::string_view uri) {
  auto colon = uri.find(':');
  // Empty equals no scheme the callers test for, so ":x", "/index.html" and "1a:b" fail both
  // address tests.
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string_view scheme = uri.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return {};
  for (char c : scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
  return text::lower(scheme);
}

bool iequals(std::string_view a, std::string_view b) {
  return text::lower(a) == text::lower(b);
}

}  // namespace

Result<BridgeCall> decode_call(std::string_view text) {
  auto parsed = jsonu::parse(text);
  if (!parsed) return err("malformed bridge message: " + parsed.error());
  const Json& msg = *parsed;
  if (!msg.is_object()) return err("malformed bridge message: expected an object");
  auto call = jsonu::member_str(msg, "call");
  BridgeCall out;
  if (call == "invoke") {
    out.kind = CallKind::kCommand;
  } else if (call == "shell") {
    out.kind = CallKind::kShell;
  } else {
    return err("malformed bridge message: \"call\" must be \"invoke\" or \"shell\"");
  }
  auto name = jsonu::member_str(msg, "name");
  if (!name || name->empty()) return err("malformed bridge message: \"name\" must be a string");
  out.name = std::move(*name);
  const Json* args = jsonu::member(msg, "args");
  // Left out and null both become {}, which keeps args an object; an array or a number is refused.
  if (args == nullptr || args->is_null()) {
    out.args = Json::object();
  } else if (args->is_object()) {
    out.args = *args;
  } else {
    return err("invalid args for `" + out.name + "`: expected an object");
  }
  return out;
}

std::string encode_answer(const Result<OrderedJson>& answer) {
  OrderedJson body = OrderedJson::object();
  if (answer)
    body["ok"] = *answer;
  else {
    body["err"] = answer.error();
    // Without a code the injected script rejects with the bare string, not with {message, code}.
    if (const char* code = page_code(answer.code())) body["code"] = code;
  }
  return jsonu::dump_compact(body);
}

std::string event_script(const std::string& name, const OrderedJson& payload) {
  // The && makes this do nothing on a page where the bridge object is not defined.
  return "window.__TESSARY__&&window.__TESSARY__.__emit(" + jsonu::dump_compact(OrderedJson(name)) +
         "," + jsonu::dump_compact(payload) + ");";
}

bool is_app_uri(std::string_view uri) {
  if (scheme_of(uri) != kScheme) return false;
  auto rest = uri.substr(kScheme.size() + 1);
  if (rest.substr(0, 2) != "//") return false;
  rest.remove_prefix(2);
  auto end = rest.find_first_of("/?#");
  return iequals(rest.substr(0, end), "app") && (end == std::string_view::npos || rest[end] == '/');
}

bool is_external_web_uri(std::string_view uri) {
  auto scheme = scheme_of(uri);
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

}  // namespace tessary::bridge
