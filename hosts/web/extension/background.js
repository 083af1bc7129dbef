// The extension's background worker: one native-messaging port to
// opalgate-bridge carries every page connection (docs/web-bridge.md). Each
// content-script port becomes one host connection whose origin is the one the
// browser reports for the port's sender, never anything the page says.
"use strict";

const api = globalThis.browser ?? globalThis.chrome;
const HOST_NAME = "com.kestrand.opalgate";
const PROTOCOL_VERSION = 1;
const MAX_MESSAGE_BYTES = 65536;

// The host process: its port, a generation number that changes with every
// new process (connections opened on an older one must be opened again), and
// the error code its calls get when it ends ("version" when it refused our
// hello, else "no-host").
let native = null;
let nativeGeneration = 0;
let nextConn = 1;
let nextCallId = 1;
// conn -> {port, origin, generation}
const connections = new Map();
// host call id -> {conn, pageId}
const calls = new Map();

const utf8 = new TextEncoder();

function originOf(sender) {
  if (sender && typeof sender.origin === "string" && sender.origin) return sender.origin;
  try {
    return new URL(sender.url).origin;
  } catch (e) {
    return "null";
  }
}

function answerPage(conn, pageId, message) {
  const c = connections.get(conn);
  if (!c) return;
  try {
    c.port.postMessage({ id: pageId, ...message });
  } catch (e) {
    // The page went away; its onDisconnect cleans up.
  }
}

function failCall(hostId, error, message) {
  const call = calls.get(hostId);
  if (!call) return;
  calls.delete(hostId);
  answerPage(call.conn, call.pageId, { type: "error", error, message });
}

// An error's code, text and the numbers some codes carry (pin-wait's wait,
// pin-wrong's retriesLeft), and nothing else of the host's message.
function errorDetails(m) {
  const out = { error: m.error, message: m.message };
  if (typeof m.wait === "number") out.wait = m.wait;
  if (typeof m.retriesLeft === "number") out.retriesLeft = m.retriesLeft;
  return out;
}

// The page gave up on a call: the host closes its dialog, or drops it if it
// still waits. Its answer, if one still comes, is not relayed.
function onPageAbort(conn, pageId) {
  for (const [hostId, call] of calls) {
    if (call.conn !== conn || call.pageId !== pageId) continue;
    calls.delete(hostId);
    const c = connections.get(conn);
    if (native && c && c.generation === nativeGeneration) {
      try {
        native.port.postMessage({ type: "abort", conn, id: hostId });
      } catch (e) {
        // The host has gone as well; nothing to close.
      }
    }
  }
}

function onNativeMessage(m) {
  if (!m || typeof m !== "object") return;
  if (m.type === "hello") return;
  if (m.type === "opened") return;
  if (m.type === "result" || m.type === "error") {
    const call = typeof m.id === "number" ? calls.get(m.id) : undefined;
    if (!call || call.conn !== m.conn) {
      // No call: the refusal of an `open` (the calls on that connection get
      // their own), or the host's answer to our hello.
      if (m.type === "error" && m.conn === undefined && m.error === "version" && native) native.failure = "version";
      return;
    }
    calls.delete(m.id);
    if (m.type === "result") answerPage(call.conn, call.pageId, { type: "result", hr: m.hr, result: m.result });
    else answerPage(call.conn, call.pageId, { type: "error", ...errorDetails(m) });
  }
}

function onNativeDisconnect(port) {
  if (!native || native.port !== port) return;
  const failure = native.failure;
  // Chromium reports why in lastError, Firefox on the port.
  const reason = (port.error ?? api.runtime.lastError)?.message;
  native = null;
  const message = failure === "version"
    ? "The installed opalgate-bridge speaks another protocol version; update it and the extension together."
    : "The opalgate-bridge host is not installed or has ended" + (reason ? " (" + reason + ")." : ".");
  for (const hostId of [...calls.keys()]) failCall(hostId, failure, message);
}

// The host's port, started (with its hello) when there is none. Null when
// the browser refuses at once; a host that is missing usually shows up as a
// disconnect right after instead.
function nativePort() {
  if (native) return native.port;
  let port;
  try {
    port = api.runtime.connectNative(HOST_NAME);
  } catch (e) {
    return null;
  }
  native = { port, failure: "no-host" };
  nativeGeneration += 1;
  port.onMessage.addListener(onNativeMessage);
  port.onDisconnect.addListener(() => onNativeDisconnect(port));
  port.postMessage({ type: "hello", version: PROTOCOL_VERSION });
  return port;
}

function onPageCall(conn, m) {
  const c = connections.get(conn);
  if (c && m && m.type === "abort") {
    onPageAbort(conn, m.id);
    return;
  }
  if (!c || !m || m.type !== "call") return;
  const pageId = m.id;
  if (typeof m.method !== "string" || (m.args !== undefined && m.args !== null && !Array.isArray(m.args))) {
    answerPage(conn, pageId, {
      type: "error", error: "bad-message", message: "A call needs a method name and an array of arguments.",
    });
    return;
  }
  const hostId = nextCallId++;
  const request = { type: "call", conn, id: hostId, method: m.method };
  if (Array.isArray(m.args)) request.args = m.args;
  if (typeof m.lang === "string") request.lang = m.lang;
  let text;
  try {
    text = JSON.stringify(request);
  } catch (e) {
    text = undefined;
  }
  if (text === undefined || utf8.encode(text).length > MAX_MESSAGE_BYTES) {
    answerPage(conn, pageId, { type: "error", error: "bad-message", message: "The call is larger than 64 KiB." });
    return;
  }
  const port = nativePort();
  if (!port) {
    answerPage(conn, pageId, {
      type: "error", error: "no-host", message: "The opalgate-bridge host could not be started.",
    });
    return;
  }
  calls.set(hostId, { conn, pageId });
  try {
    if (c.generation !== nativeGeneration) {
      port.postMessage({ type: "open", conn, origin: c.origin });
      c.generation = nativeGeneration;
    }
    port.postMessage(request);
  } catch (e) {
    // The port died under us: answer its calls now (this one included) if
    // its disconnect has not yet, and start afresh on the next call.
    onNativeDisconnect(port);
    failCall(hostId, "no-host", "The opalgate-bridge host has ended.");
  }
}

function onPageDisconnect(conn) {
  const c = connections.get(conn);
  if (!c) return;
  connections.delete(conn);
  for (const [hostId, call] of calls) if (call.conn === conn) calls.delete(hostId);
  if (native && c.generation === nativeGeneration) {
    try {
      native.port.postMessage({ type: "close", conn });
    } catch (e) {
      // The host has gone as well; nothing to close.
    }
  }
}

api.runtime.onConnect.addListener((port) => {
  if (port.name !== "opalgate" || !port.sender || port.sender.id !== api.runtime.id) {
    port.disconnect();
    return;
  }
  const conn = nextConn++;
  // Generation 0 never matches a host, so the first call opens it there.
  connections.set(conn, { port, origin: originOf(port.sender), generation: 0 });
  port.onMessage.addListener((m) => onPageCall(conn, m));
  port.onDisconnect.addListener(() => onPageDisconnect(conn));
});
