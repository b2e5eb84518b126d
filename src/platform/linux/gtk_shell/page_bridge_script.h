// The page side of the bridge, injected into the top frame before any of the page's own scripts.
#pragma once

namespace tellura::platform::gtk {

// Name of the script-message channel the bridge posts calls to.
inline constexpr char bridge_channel[] = "tellura";

// Defines window.__TELLURA__.invoke(name, args) -> Promise, and the settle function the shell
// calls with (id, kind, payload, code): the result's JSON text for kind "resolve", else the
// message and its code. A rejection is a frozen Error whose String() is the message and whose
// `code` is the code. Both are read-only properties, so page code cannot replace them.
inline constexpr char bridge_script[] = R"JS((() => {
  "use strict";
  // WebKit injects this wherever the host is "app", whatever the port; the bridge belongs to the
  // built-in page only. No page script has run yet, so `location` is the page's.
  if (!location.href.startsWith("tellura://app/")) return;
  const channel = window.webkit.messageHandlers.tellura;
  // Kept from before any page script runs, so that page code cannot change how calls travel.
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const pending = new Map();
  let nextId = 1;

  // What a refused call rejects with: String(reason) is the customer's sentence alone (an
  // Error's own toString would put its name in front), reason.code the stable code.
  class CallError extends Error {
    constructor(code, message) {
      super(message);
      this.name = "CallError";
      this.code = code;
    }
    toString() { return this.message; }
  }
  Object.freeze(CallError.prototype);
  const refusal = (code, message) => Object.freeze(new CallError(String(code), String(message)));

  // The arguments travel as JSON text, the way a command reads them: members that JSON cannot
  // hold (functions, undefined) are left out, and what it cannot write at all (cycles, BigInt)
  // rejects the call.
  const invoke = (cmd, args) => new Promise((resolve, reject) => {
    const id = nextId++;
    let argsJson;
    try {
      argsJson = args === undefined ? "null" : stringify(args);
      if (argsJson === undefined) argsJson = "null";
    } catch (e) {
      // JSON's own reason (a cycle, a BigInt), under the code of every argument error.
      reject(refusal("invalid_args", String(e)));
      return;
    }
    pending.set(id, { resolve, reject });
    channel.postMessage({ id, cmd: String(cmd), args: argsJson });
  });

  const settle = (id, kind, payload, code) => {
    const call = pending.get(id);
    if (call === undefined) return;
    pending.delete(id);
    if (kind === "resolve") {
      call.resolve(parse(payload));
    } else {
      call.reject(refusal(code, payload));
    }
  };

  const fixed = { enumerable: false, writable: false, configurable: false };
  Object.defineProperty(window, "__TELLURA__", { ...fixed, value: Object.freeze({ invoke }) });
  Object.defineProperty(window, "__TELLURA_SETTLE__", { ...fixed, value: settle });
})();
)JS";

// Runs in the page with the arguments id (number), kind, payload and code (strings).
inline constexpr char settle_call[] = "window.__TELLURA_SETTLE__(id, kind, payload, code);";

}  // namespace tellura::platform::gtk
