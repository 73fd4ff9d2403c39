/*
 * Supplies the JavaScript that links a page with native code. A call goes from invoke through a
 * 'vemlar:invoke' event to the bridge, which posts it on the message channel; the reply comes back
 * as 'vemlar:settle' with the same id, which finds the waiting promise in `pending`. Native events
 * skip the bridge: their script calls deliverEvent in the page's world.
 */
#include "desktop/page_scripts.hpp"

#include <fmt/format.h>

namespace vemlar::desktop {

// Calls cross from the page's world to the bridge's world as DOM events on the
// window carrying JSON text: the two worlds share the DOM but no objects, and
// a primitive event detail is readable from both.
std::string_view page_api_script() {
    // A second run returns early and so keeps the listeners and pending calls of the first. An
    // entry leaves `pending` before it is settled, and an unknown id is ignored, so a repeated
    // answer has no effect. deliverEvent walks a copy of the set: a handler may unlisten during
    // delivery, though one removed midway still gets the current event, and a handler that throws
    // does not stop the rest.
    return R"JS((function () {
  'use strict';
  if (window.__VEMLAR__) return;
  var pending = new Map();
  var listeners = new Map();
  var nextId = 1;
  window.addEventListener('vemlar:settle', function (event) {
    if (typeof event.detail !== 'string') return;
    var answer;
    try { answer = JSON.parse(event.detail); } catch (e) { return; }
    var call = pending.get(answer.id);
    if (!call) return;
    pending.delete(answer.id);
    if (answer.ok) call.resolve(answer.value); else call.reject(answer.value);
  });
  function invoke(command, args) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      var call = { id: id, command: String(command), args: args === undefined ? {} : args };
      window.dispatchEvent(new CustomEvent('vemlar:invoke', { detail: JSON.stringify(call) }));
    });
  }
  function listen(event, handler) {
    var set = listeners.get(event);
    if (!set) { set = new Set(); listeners.set(event, set); }
    var entry = function (payload) { handler({ event: event, payload: payload }); };
    set.add(entry);
    return function unlisten() { set.delete(entry); };
  }
  function deliverEvent(event, payload) {
    var set = listeners.get(event);
    if (!set) return;
    Array.from(set).forEach(function (entry) {
      try { entry(payload); } catch (e) { console.error(e); }
    });
  }
  // Not frozen: the page API scripts add their namespaces, each fixed once added.
  var api = {};
  [['invoke', invoke], ['listen', listen], ['deliverEvent', deliverEvent]].forEach(function (member) {
    Object.defineProperty(api, member[0], { value: member[1], enumerable: true });
  });
  Object.defineProperty(window, '__VEMLAR__', { value: api });
})();)JS";
}

std::string_view bridge_script() {
    // The call id stays in this closure and is not posted; the reply is matched to its call by the
    // promise alone. A rejected post settles the call as failed with the error's message. An
    // undefined value becomes null, because JSON.stringify would drop the key.
    return R"JS((function () {
  'use strict';
  var channel = window.webkit.messageHandlers.vemlar_invoke;
  function settle(id, ok, value) {
    var answer = JSON.stringify({ id: id, ok: ok, value: value === undefined ? null : value });
    window.dispatchEvent(new CustomEvent('vemlar:settle', { detail: answer }));
  }
  window.addEventListener('vemlar:invoke', function (event) {
    if (typeof event.detail !== 'string') return;
    var call;
    try { call = JSON.parse(event.detail); } catch (e) { return; }
    channel.postMessage(JSON.stringify({ command: call.command, args: call.args })).then(function (reply) {
      var answer = JSON.parse(reply);
      settle(call.id, answer.ok, answer.value);
    }, function (error) {
      settle(call.id, false, String(error && error.message || error));
    });
  });
})();)JS";
}

std::string window_metadata_script(std::string_view label) {
    // Invalid UTF-8 is replaced, since dump would otherwise throw. The label "main" ends up as
    // {window: "main", webview: "main"}; the doubled braces below are how fmt writes single ones.
    auto text = nlohmann::json(label).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return fmt::format("window.__VEMLAR_METADATA__ = Object.freeze({{window: {0}, webview: {0}}});", text);
}

std::string event_delivery_script(std::string_view event, const nlohmann::json& payload) {
    // The leading test makes delivery do nothing in a document that has no page API.
    return fmt::format("window.__VEMLAR__ && window.__VEMLAR__.deliverEvent({}, {});", nlohmann::json(event).dump(),
                       payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string console_error_script(const nlohmann::json& error) {
    return fmt::format("console.error({});", error.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace vemlar::desktop
