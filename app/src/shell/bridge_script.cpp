#include "shell/bridge_script.hpp"

#include <cstdint>
#include <cstring>

#include <nlohmann/json.hpp>

#include "common/utf8.hpp"

namespace pallorin {
namespace {

// Messages to the program: {"kind":"invoke","id":N,"cmd":…,"args":{…}},
// {"kind":"dialog","id":N,"options":{…}} and {"kind":"rendered"} once the page first drew.
// Messages from the program arrive in batches through __PALLORIN_RX__, in the order sent:
// {"id":N,"ok":true,"value":…}, {"id":N,"ok":false,"error":"…"}, {"event":…,"payload":…}, and
// {"id":N,"part":[…]}: the first elements of a long array answer, sent while the rest is still
// being written; the answer's value then holds the elements after them.
constexpr std::string_view kBridgeSource = R"js(
((PLAYBACK_BASE) => {
  'use strict';
  if (window !== window.top || window.__PALLORIN__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.pallorin;
  if (!channel) return;
  const post = (message) => channel.postMessage(JSON.stringify(message));
  const pending = new Map();
  const parts = new Map();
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
    if (Array.isArray(message.part)) {
      const received = parts.get(message.id);
      if (received) received.push(message.part); else parts.set(message.id, [message.part]);
      return;
    }
    pending.delete(message.id);
    const received = parts.get(message.id);
    parts.delete(message.id);
    if (!message.ok) waiter.reject(message.error);
    else if (received && Array.isArray(message.value)) waiter.resolve([].concat(...received, message.value));
    else waiter.resolve(message.value);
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

constexpr std::string_view kDeliveryHead = "__PALLORIN_RX__([";
constexpr std::string_view kDeliveryTail = "]);";
constexpr uint64_t kHighBits = 0x8080808080808080ULL;
constexpr char kHex[] = "0123456789abcdef";

void append_unit(std::string& out, char32_t unit) {
    const char escape[] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF], kHex[(unit >> 4) & 0xF],
                           kHex[unit & 0xF]};
    out.append(escape, sizeof escape);
}

// Copies JSON text with every character beyond ASCII as a \u escape (two for one beyond the
// first plane). The engine keeps a script of ASCII in one byte per character all the way: a
// single accented letter would otherwise make it convert and parse the whole batch, megabytes
// of it, as two-byte text.
void append_ascii_json(std::string& out, std::string_view json) {
    size_t run = 0;
    size_t pos = 0;
    while (pos < json.size()) {
        if (pos + sizeof(uint64_t) <= json.size()) {
            uint64_t word;
            std::memcpy(&word, json.data() + pos, sizeof word);
            if ((word & kHighBits) == 0) {
                pos += sizeof word;
                continue;
            }
        }
        if (static_cast<uint8_t>(json[pos]) < 0x80) {
            ++pos;
            continue;
        }
        out.append(json.data() + run, pos - run);
        // Only inside a JSON string can such a byte stand, so an escape means the same there.
        char32_t code_point = next_code_point(json, pos);
        if (code_point >= 0x10000) {
            code_point -= 0x10000;
            append_unit(out, 0xD800 + (code_point >> 10));
            append_unit(out, 0xDC00 + (code_point & 0x3FF));
        } else {
            append_unit(out, code_point);
        }
        run = pos;
    }
    out.append(json.data() + run, pos - run);
}

}  // namespace

std::string bridge_script(std::string_view playback_base) {
    const std::string base = nlohmann::json(std::string(playback_base)).dump();
    return std::string(kBridgeSource) + "(" + base + ");\n";
}

std::string delivery_script(const std::deque<std::string>& messages) {
    // A bare call of a global with one JSON argument is a shape JavaScriptCore reads with its
    // JSON reader instead of compiling it as a program: a list of 2,000 meetings (some MB)
    // reaches the page in about two thirds of the time. On a page without the bridge the call
    // throws, and the error goes nowhere.
    size_t length = std::size(kDeliveryHead) + std::size(kDeliveryTail) + messages.size();
    for (const auto& message : messages) length += message.size();
    std::string script;
    script.reserve(length);
    script += kDeliveryHead;
    for (size_t i = 0; i < messages.size(); ++i) {
        if (i != 0) script += ',';
        append_ascii_json(script, messages[i]);
    }
    script += kDeliveryTail;
    return script;
}

}  // namespace pallorin
