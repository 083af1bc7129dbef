// The page's side of the bridge: relays opalgate.js calls from this frame's
// page to the background worker and its answers back (docs/web-bridge.md).
// Only messages the page posts to its own window count; anything another
// frame posts here is ignored without an answer, so a foreign frame can
// neither call through this page nor learn that the extension exists.
(() => {
  "use strict";

  const api = globalThis.browser ?? globalThis.chrome;
  const PAGE_CHANNEL = "opalgate-page";
  const EXTENSION_CHANNEL = "opalgate-extension";
  const PROTOCOL_VERSION = 1;

  // One port per page, made on the first call so that pages which never call
  // do not start the host.
  let port = null;
  // Page id -> the port its call went out on, until it is answered.
  const pending = new Map();

  function answer(message) {
    window.postMessage({ channel: EXTENSION_CHANNEL, ...message }, location.origin);
  }

  function fail(id, error, message) {
    answer({ type: "error", id, error, message });
  }

  function connect() {
    if (port) return port;
    let p;
    try {
      p = api.runtime.connect({ name: "opalgate" });
    } catch (e) {
      // The extension was reloaded or removed under this page.
      return null;
    }
    p.onMessage.addListener((m) => {
      if (!m || (m.type !== "result" && m.type !== "error") || pending.get(m.id) !== p) return;
      pending.delete(m.id);
      if (m.type === "result") answer({ type: "result", id: m.id, hr: m.hr, result: m.result });
      else answer({ type: "error", id: m.id, error: m.error, message: m.message, wait: m.wait, retriesLeft: m.retriesLeft });
    });
    p.onDisconnect.addListener(() => {
      // The worker went away (stopped, or the extension reloaded): the next
      // call connects again; the calls in flight are lost with the host's
      // connection, so they are answered here.
      if (port === p) port = null;
      for (const [id, on] of pending) {
        if (on !== p) continue;
        pending.delete(id);
        fail(id, "no-host", "The Opalgate bridge stopped before it answered.");
      }
    });
    port = p;
    return p;
  }

  // Sends on the page's port; a port that closed under us is replaced once.
  // Returns null, or the error code for the page.
  function send(message) {
    for (let attempt = 0; attempt < 2; ++attempt) {
      const p = connect();
      if (!p) return "no-extension";
      try {
        p.postMessage(message);
        pending.set(message.id, p);
        return null;
      } catch (e) {
        if (port === p) port = null;
      }
    }
    return "no-host";
  }

  function validId(id) {
    return (typeof id === "number" && Number.isFinite(id)) || typeof id === "string";
  }

  window.addEventListener("message", (event) => {
    // An opaque origin (a sandboxed frame) can neither be allowed nor be
    // answered by origin.
    if (event.source !== window || event.origin !== location.origin || location.origin === "null") return;
    const data = event.data;
    if (!data || typeof data !== "object" || data.channel !== PAGE_CHANNEL || !validId(data.id)) return;

    if (data.type === "ping") {
      answer({ type: "pong", id: data.id, version: PROTOCOL_VERSION, extension: api.runtime.getManifest().version });
      return;
    }
    if (data.type === "abort") {
      // The page gave up on a call it made: its dialog closes on the machine.
      const p = pending.get(data.id);
      if (!p) return;
      pending.delete(data.id);
      try {
        p.postMessage({ type: "abort", id: data.id });
      } catch (e) {
        // The port is gone, and the call with it.
      }
      return;
    }
    if (data.type !== "call") return;
    if (pending.has(data.id)) {
      fail(data.id, "bad-message", "A call with this id is still waiting for its answer.");
      return;
    }
    const failure = send({ type: "call", id: data.id, method: data.method, args: data.args, lang: data.lang });
    if (failure) {
      fail(data.id, failure, failure === "no-extension"
        ? "The Opalgate bridge extension is not available; reload the page."
        : "The Opalgate bridge could not take the call.");
    }
  });
})();
