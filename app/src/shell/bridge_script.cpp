#include "shell/bridge_script.hpp"

#include <nlohmann/json.hpp>

namespace pallorin {
namespace {

// Messages to the program: {"kind":"invoke","id":N,"cmd":…,"args":{…}},
// {"kind":"dialog","id":N,"options":{…}} and {"kind":"rendered"} once the page first drew.
// Messages from the program arrive in batches through __PALLORIN_RX__, in the order sent:
// {"id":N,"ok":true,"value":…}, {"id":N,"ok":false,"error":"…"}, {"event":…,"payload":…}.
constexpr std::string_view kBridgeSource = R"js(
((PLAYBACK_BASE) => {
  'use strict';
  if (window !== window.top || window.__PALLORIN__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.pallorin;
  if (!channel) return;
  const post = (message) => channel.postMessage(JSON.stringify(message));
  const pending = new Map();
  const listeners = new Map();
  // Ids start at a random point: an answer meant for a page that has since reloaded must not
  // settle one of the new page's requests.
  let nextId = 1 + Math.floor(Math.random() * 2 ** 52);

  const request = (message) => new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    try {
      post(Object.assign({}, message, { id }));
    } catch (err) {
      pending.delete(id);
      reject(String(err && err.message ? err.message : err));
    }
  });

  const deliverOne = (message) => {
    if (typeof message.event === 'string') {
      const set = listeners.get(message.event);
      if (!set) return;
      for (const handler of Array.from(set)) {
        try { handler(message.payload); } catch (err) { console.error(err); }
      }
      return;
    }
    const waiter = pending.get(message.id);
    if (!waiter) return;
    pending.delete(message.id);
    if (message.ok) waiter.resolve(message.value); else waiter.reject(message.error);
  };

  Object.defineProperty(window, '__PALLORIN_RX__', {
    value: (batch) => { for (const message of batch) deliverOne(message); },
    writable: false, configurable: false, enumerable: false,
  });

  const bridge = Object.freeze({
    invoke(cmd, args) {
      if (typeof cmd !== 'string') return Promise.reject('A command name must be text.');
      return request({ kind: 'invoke', cmd, args: args === undefined || args === null ? {} : args });
    },
    listen(event, handler) {
      if (typeof event !== 'string' || typeof handler !== 'function') {
        return Promise.reject('listen needs an event name and a function.');
      }
      let set = listeners.get(event);
      if (!set) { set = new Set(); listeners.set(event, set); }
      const entry = (payload) => handler(payload);
      set.add(entry);
      const unlisten = () => {
        const current = listeners.get(event);
        if (!current) return;
        current.delete(entry);
        if (current.size === 0) listeners.delete(event);
      };
      return Promise.resolve(unlisten);
    },
    convertFileSrc(path) {
      if (typeof path !== 'string' || path === '') throw new Error('convertFileSrc needs a file path.');
      if (PLAYBACK_BASE === '') throw new Error('Recording playback is not available.');
      return PLAYBACK_BASE + '/' + encodeURIComponent(path);
    },
    dialog: Object.freeze({
      open(options) { return request({ kind: 'dialog', options: options || {} }); },
    }),
  });
  Object.defineProperty(window, '__PALLORIN__', {
    value: bridge, writable: false, configurable: false, enumerable: true,
  });

  // Tells the program when the page first put something on screen.
  const reportRender = () => {
    const root = document.getElementById('root');
    if (!root || root.childElementCount === 0) return false;
    requestAnimationFrame(() => { try { post({ kind: 'rendered' }); } catch (err) { /* nothing to tell */ } });
    return true;
  };
  const watch = () => {
    if (reportRender()) return;
    const observer = new MutationObserver(() => { if (reportRender()) observer.disconnect(); });
    observer.observe(document.documentElement, { childList: true, subtree: true });
  };
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', watch, { once: true });
  else watch();
})
)js";

}  // namespace

std::string bridge_script(std::string_view playback_base) {
    const std::string base = nlohmann::json(std::string(playback_base)).dump();
    return std::string(kBridgeSource) + "(" + base + ");\n";
}

std::string delivery_script(std::string_view messages_json_array) {
    // A bare call of a global with one JSON argument is a shape JavaScriptCore reads with its
    // JSON reader instead of compiling it as a program: a list of 2,000 meetings (some MB)
    // reaches the page in about two thirds of the time. On a page without the bridge the call
    // throws, and the error goes nowhere.
    std::string script = "__PALLORIN_RX__(";
    script += messages_json_array;
    script += ");";
    return script;
}

}  // namespace pallorin
