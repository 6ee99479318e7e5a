// Scripts the shell puts into pages of the application's origin, at document start.
#include "page_scripts.hpp"

#include "brantover/shell/page_scripts.hpp"

namespace brantover::shell::detail {

// The page's side of the bridge, `window.__BRANTOVER_IPC__`:
//   invoke(cmd, args = {}, options) -> Promise: resolves with the command's JSON reply, rejects
//       with the back end's error text.
//   transformCallback(fn, once = false) -> id: registers `fn` in the callback registry; the
//       shell calls it by id (events go to the callback given as `handler` to the event-listen
//       command, many times).
//   unregisterCallback(id)
//   unregisterListener(event, eventId): removes a listener from the script-side listener table.
// Event commands: invoke("plugin:event|listen", {event, target: {kind: "Any"}, handler: id})
// resolves with the listener's event id; invoke("plugin:event|unlisten", {event, eventId}).
// Every event reaches the handler as {event, id, payload}, in the order it was raised.
const char* const kBridgeScript = R"JS((function () {
  if (window.__BRANTOVER_IPC__) return;
  var channel = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.brantoverIpc;
  var callbacks = new Map();
  var nextCallback = 1;
  var listeners = new Map();

  function transformCallback(callback, once) {
    var id = nextCallback++;
    callbacks.set(id, { callback: callback, once: !!once });
    return id;
  }
  function unregisterCallback(id) { callbacks.delete(id); }
  function runCallback(id, data) {
    var entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    try { entry.callback(data); } catch (e) { console.error(e); }
  }
  function invoke(cmd, args, options) {
    return new Promise(function (resolve, reject) {
      if (!channel) { reject("the back end is not available"); return; }
      var text;
      try {
        text = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (e) { reject(String(e)); return; }
      channel.postMessage(text).then(function (reply) {
        var answer;
        try { answer = JSON.parse(reply); } catch (e) { reject("malformed reply to " + cmd); return; }
        if (answer.ok) resolve(answer.body); else reject(answer.error);
      }, function (e) { reject(String(e && e.message ? e.message : e)); });
    });
  }
  function addListener(event, eventId, handlerId) {
    var list = listeners.get(event);
    if (!list) { list = []; listeners.set(event, list); }
    list.push({ id: eventId, handler: handlerId });
  }
  function unregisterListener(event, eventId) {
    var list = listeners.get(event);
    if (!list) return;
    var kept = list.filter(function (l) { return l.id !== eventId; });
    if (kept.length) listeners.set(event, kept); else listeners.delete(event);
  }
  function deliver(event, payload) {
    var list = listeners.get(event);
    if (!list) return;
    list.slice().forEach(function (l) {
      runCallback(l.handler, { event: event, id: l.id, payload: payload });
    });
  }
  Object.defineProperty(window, "__BRANTOVER_IPC__", {
    value: Object.freeze({
      invoke: invoke,
      transformCallback: transformCallback,
      unregisterCallback: unregisterCallback,
      unregisterListener: unregisterListener,
      addListener: addListener,
      deliver: deliver
    }),
    writable: false, configurable: false, enumerable: false
  });
})();
)JS";

// The global script API (on when the context asks for it): `window.__BRANTOVER__` with the
// core invoke and the event listen; the front end itself uses the bridge object above.
const char* const kGlobalCoreScript = R"JS((function () {
  if (window.__BRANTOVER__ || !window.__BRANTOVER_IPC__) return;
  var ipc = window.__BRANTOVER_IPC__;
  function listen(event, handler) {
    var handlerId = ipc.transformCallback(handler);
    return ipc.invoke("plugin:event|listen",
        { event: event, target: { kind: "Any" }, handler: handlerId }).then(function (eventId) {
      return function () {
        ipc.unregisterListener(event, eventId);
        return ipc.invoke("plugin:event|unlisten", { event: event, eventId: eventId });
      };
    });
  }
  window.__BRANTOVER__ = {
    core: { invoke: ipc.invoke, transformCallback: ipc.transformCallback },
    event: { listen: listen }
  };
})();
)JS";

// The file-system and link-opening plugins have no commands on this bridge; their objects only
// mark that they are present.
const char* const kGlobalFsScript =
    "if (window.__BRANTOVER__) window.__BRANTOVER__.fs = Object.freeze({});\n";
const char* const kGlobalShellScript =
    "if (window.__BRANTOVER__) window.__BRANTOVER__.shell = Object.freeze({});\n";

}  // namespace brantover::shell::detail

namespace brantover::shell {

std::vector<std::string> global_api_scripts() {
  return {detail::kGlobalCoreScript, detail::kGlobalFsScript, detail::kGlobalShellScript};
}

}  // namespace brantover::shell
