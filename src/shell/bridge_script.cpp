#include "shell/bridge_script.hpp"

namespace tessary::shell {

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
// Every call is posted as one JSON text to the message handler; the shell answers one JSON text,
// {"ok": value} or {"err": "message"} (see bridge_protocol.hpp).
std::string_view bridge_script() {
  return R"JS((function () {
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
    shell: Object.freeze({
      info: shell("platform.info"),
      pickFolder: shell("dialog.pickFolder"),
      message: shell("dialog.message"),
      restart: shell("process.restart"),
      window: Object.freeze({
        minimize: shell("window.minimize"),
        toggleMaximize: shell("window.toggleMaximize"),
        close: shell("window.close"),
        startDrag: shell("window.startDrag")
      }),
      update: Object.freeze({
        check: shell("updater.check"),
        install: shell("updater.install")
      })
    }),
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
}

}  // namespace tessary::shell
