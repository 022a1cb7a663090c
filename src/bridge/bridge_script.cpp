#include "bridge/bridge_script.hpp"

#include <string>

#include "bridge/shell_service_names.hpp"
#include "util/json.hpp"

namespace tessary::bridge {

// window.__TESSARY__, as the page sees it:
//
//   invoke(name, args = {}) -> Promise       a core command; resolves with its JSON result,
//                                            rejects with the error string (also for a call the
//                                            shell refuses: unknown name, bad arguments), or with
//                                            {message, code} for an error that names its kind
//   listen(event, handler)  -> unlisten()    handler(payload) for every event of that name
//   shell.info()            -> Promise<{os, systemTitleBar, fileManager}>
//   shell.pickFolder()      -> Promise<string|null>
//   shell.message({title, text, kind, okLabel, cancelLabel}) -> Promise<boolean>  (true only
//                                            when the confirm button was chosen)
//   shell.restart()         -> Promise       re-executes the application; rejects on failure
//   shell.window.minimize() / toggleMaximize() / close() / startDrag()  -> Promise<null>
//   shell.update.check() / install()         -> Promise
//
// The members of `shell` are built from the list of shell services (shell_services.json), the same
// list the page's build reads. Every call is posted as one JSON text to the message handler; the
// shell answers one JSON text, {"ok": value} or {"err": "message"} (see bridge_protocol.hpp).
namespace {

constexpr std::string_view kServicesMark = "__SERVICES__";

constexpr std::string_view kScript = R"JS((function () {
  "use strict";
  if (window.__TESSARY__ || !window.webkit || !window.webkit.messageHandlers ||
      !window.webkit.messageHandlers.tessary) {
    return;
  }
  var port = window.webkit.messageHandlers.tessary;
  function message(error) {
    if (typeof error === "string") return error;
    if (error && typeof error.message === "string") return error.message;
    return String(error);
  }
  function post(call, name, args) {
    var text;
    try {
      text = JSON.stringify({ call: call, name: String(name), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(message(e));
    }
    return port.postMessage(text).then(function (answer) {
      var parsed = JSON.parse(answer);
      if (Object.prototype.hasOwnProperty.call(parsed, "err")) {
        if (typeof parsed.code === "string") throw { message: parsed.err, code: parsed.code };
        throw parsed.err;
      }
      return parsed.ok;
    }, function (e) {
      throw message(e);
    });
  }
  function shell(name) {
    return function (args) { return post("shell", name, args); };
  }
  // {"window.minimize": "window.minimize", "info": "platform.info", ...} as nested, frozen objects.
  function services(names) {
    var api = {};
    Object.keys(names).forEach(function (path) {
      var parts = path.split("."), at = api;
      for (var i = 0; i < parts.length - 1; i++) at = at[parts[i]] || (at[parts[i]] = {});
      at[parts[parts.length - 1]] = shell(names[path]);
    });
    (function freeze(o) {
      Object.keys(o).forEach(function (k) { if (typeof o[k] === "object") freeze(o[k]); });
      Object.freeze(o);
    })(api);
    return api;
  }
  var listeners = new Map();
  var api = {
    invoke: function (name, args) { return post("invoke", name, args); },
    listen: function (event, handler) {
      if (typeof handler !== "function") throw new TypeError("listen: handler must be a function");
      var entry = { handler: handler };
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(entry);
      return function unlisten() {
        var set = listeners.get(event);
        if (set) set.delete(entry);
      };
    },
    shell: services(__SERVICES__),
    // Called by the shell to deliver an event; a failing handler does not stop the others.
    __emit: function (event, payload) {
      var set = listeners.get(event);
      if (!set) return;
      Array.from(set).forEach(function (entry) {
        try {
          entry.handler(payload);
        } catch (e) {
          console.error("[bridge] listener for " + event + " failed:", e);
        }
      });
    }
  };
  Object.defineProperty(window, "__TESSARY__", {
    value: Object.freeze(api), writable: false, configurable: false, enumerable: false
  });
})();
)JS";

}  // namespace

std::string_view bridge_script() {
  static const std::string script = [] {
    OrderedJson names = OrderedJson::object();
    for (const ShellServiceName& n : kShellServiceNames) names[std::string(n.page)] = n.name;
    std::string text(kScript);
    text.replace(text.find(kServicesMark), kServicesMark.size(), jsonu::dump_compact(names));
    return text;
  }();
  return script;
}

}  // namespace tessary::bridge
