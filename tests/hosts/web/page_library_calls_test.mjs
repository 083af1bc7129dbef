// The page library's time-outs and cancelled calls, in Node with a stand-in
// for the window and the extension: the stand-in answers pings, and answers
// calls only when the test says so.
//   node page_library_calls_test.mjs <path of opalgate.js>
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { test } from "node:test";
import vm from "node:vm";

const library = readFileSync(process.argv[2] ?? new URL("../../../hosts/web/page/opalgate.js", import.meta.url), "utf8");

// A fresh window with the library loaded; `sent` holds the calls the page
// posted, `answer(id, message)` posts the extension's answer.
function loadPage() {
  const origin = "https://bank.example";
  const window = new EventTarget();
  const sent = [];
  const aborts = [];  // the calls the page gave up on
  const deliver = (data) => {
    const event = new Event("message");
    Object.assign(event, { source: window, origin, data });
    window.dispatchEvent(event);
  };
  window.postMessage = (data, target) => {
    assert.equal(target, origin);
    if (data.channel !== "opalgate-page") return;
    if (data.type === "ping") setTimeout(() => deliver({ channel: "opalgate-extension", type: "pong", id: data.id, version: 1, extension: "9.8.7" }));
    else if (data.type === "abort") aborts.push(data);
    else sent.push(data);
  };
  const context = vm.createContext({ window, location: { origin }, setTimeout, clearTimeout, Event, EventTarget, Promise });
  context.globalThis = context;
  vm.runInContext(library, context);
  const answer = (id, message) => deliver({ channel: "opalgate-extension", id, ...message });
  // Resolves once the page has posted `count` calls; fails after 5 s.
  const posted = async (count) => {
    const deadline = Date.now() + 5000;
    while (sent.length < count) {
      if (Date.now() > deadline) throw new Error(`${sent.length} calls posted, not ${count}`);
      await new Promise((r) => setTimeout(r, 1));
    }
  };
  return { opalgate: context.opalgate, sent, aborts, answer, posted };
}

test("a call answered in time resolves with the answer", async () => {
  const { opalgate, sent, answer, posted } = loadPage();
  const p = opalgate.VerifyPin("Alice", "123456", { timeout: 5000 });
  await posted(1);
  // The options object never reaches the host.
  assert.deepEqual([...sent[0].args], ["Alice", "123456"]);
  answer(sent[0].id, { type: "result", hr: "S_OK", result: 0 });
  assert.deepEqual({ ...(await p) }, { hr: "S_OK", result: 0 });
});

test("a call whose answer never comes rejects with timeout, and its late answer is dropped", async () => {
  const { opalgate, sent, answer, posted } = loadPage();
  await opalgate.ready();  // the ping done: time-outs below count the call alone
  const started = Date.now();
  const p = opalgate.GetDeviceCount({ timeout: 50 });
  await assert.rejects(p, (e) => e instanceof opalgate.Error && e.code === "timeout");
  assert.ok(Date.now() - started >= 45);
  await posted(1);
  // The late answer settles nothing, and the next call gets its own.
  answer(sent[0].id, { type: "result", hr: "S_OK", result: 1 });
  const next = opalgate.GetDeviceCount();
  await posted(2);
  answer(sent[1].id, { type: "result", hr: "S_OK", result: 2 });
  assert.equal((await next).result, 2);
});

test("the library-wide default applies unless a call sets its own", async () => {
  const { opalgate, sent, answer, posted } = loadPage();
  await opalgate.ready();  // the ping done: time-outs below count the call alone
  assert.deepEqual({ ...opalgate.configure() }, { timeout: 0 });
  assert.deepEqual({ ...opalgate.configure({ timeout: 30 }) }, { timeout: 30 });
  await assert.rejects(opalgate.getErrorCode(), { code: "timeout" });
  // timeout 0 on the call: no time-out, answered later than the default.
  const own = opalgate.getErrorCode({ timeout: 0 });
  await posted(2);
  await new Promise((r) => setTimeout(r, 60));
  answer(sent[1].id, { type: "result", hr: "S_OK", result: 1004 });
  assert.equal((await own).result, 1004);
  for (const bad of [-1, "10", NaN, Infinity]) {
    assert.throws(() => opalgate.configure({ timeout: bad }), { name: "TypeError" });
    await assert.rejects(opalgate.GetDeviceCount({ timeout: bad }), { name: "TypeError" });
  }
  // A misspelt option or a signal that is none would otherwise be ignored.
  await assert.rejects(opalgate.GetDeviceCount({ timout: 100 }), { name: "TypeError" });
  await assert.rejects(opalgate.GetDeviceCount({ signal: {} }), { name: "TypeError" });
  assert.equal(sent.length, 2);
});

test("an aborted call rejects at once and drops its answer", async () => {
  const { opalgate, sent, answer, posted } = loadPage();
  await opalgate.ready();  // the ping done: time-outs below count the call alone
  const controller = new AbortController();
  const p = opalgate.HWGetKeyType("Alice", { signal: controller.signal, timeout: 60000 });
  await posted(1);
  const reason = new Error("user left the page");
  controller.abort(reason);
  await assert.rejects(p, (e) => e instanceof opalgate.Error && e.code === "aborted" && e.cause === reason);
  answer(sent[0].id, { type: "result", hr: "S_OK", result: 1 });

  // Aborted before the call: rejected without posting anything.
  const before = sent.length;
  await assert.rejects(opalgate.GetDeviceCount({ signal: AbortSignal.abort() }), { code: "aborted" });
  await new Promise((r) => setTimeout(r, 10));
  assert.equal(sent.length, before);
});

test("a call cancelled while the extension is still being asked is never sent", async () => {
  const { opalgate, sent } = loadPage();
  const controller = new AbortController();
  const p = opalgate.GetDeviceCount({ signal: controller.signal });
  controller.abort();
  await assert.rejects(p, { code: "aborted" });
  await opalgate.ready();
  await new Promise((r) => setTimeout(r, 10));
  assert.equal(sent.length, 0);
});

test("an error answer rejects with its code and clears the time-out", async () => {
  const { opalgate, sent, answer, posted } = loadPage();
  await opalgate.ready();  // the ping done: time-outs below count the call alone
  const p = opalgate.GetDeviceCount({ timeout: 40 });
  await posted(1);
  answer(sent[0].id, { type: "error", error: "busy" });
  await assert.rejects(p, { code: "busy" });
  // Had the timer stayed, an unhandled rejection would end the run here.
  await new Promise((r) => setTimeout(r, 60));
});

test("a call given up on tells the extension, so its dialog closes", async () => {
  const { opalgate, sent, aborts, posted } = loadPage();
  await opalgate.ready();
  const timedOut = opalgate.LoginTokenUI({ timeout: 30 });
  await assert.rejects(timedOut, { code: "timeout" });
  const controller = new AbortController();
  const aborted = opalgate.authenticate("A".repeat(44), { signal: controller.signal });
  await posted(2);
  controller.abort();
  await assert.rejects(aborted, { code: "aborted" });
  assert.deepEqual(aborts.map((a) => a.id), [sent[0].id, sent[1].id]);
});

test("lang goes with the call; errors carry their numbers", async () => {
  const { opalgate, sent, answer, posted } = loadPage();
  const p = opalgate.sign("Q0VSVA==", "A".repeat(44), "SHA-256", { lang: "zh-CN" });
  await posted(1);
  assert.equal(sent[0].lang, "zh-CN");
  assert.deepEqual([...sent[0].args], ["Q0VSVA==", "A".repeat(44), "SHA-256"]);
  answer(sent[0].id, { type: "error", error: "pin-wait", wait: 1500 });
  await assert.rejects(p, (e) => e.code === "pin-wait" && e.wait === 1500);
  const q = opalgate.authenticate("A".repeat(44));
  await posted(2);
  assert.equal(sent[1].lang, undefined);
  answer(sent[1].id, { type: "error", error: "pin-wrong", retriesLeft: 4 });
  await assert.rejects(q, (e) => e.code === "pin-wrong" && e.retriesLeft === 4);
  await assert.rejects(opalgate.GetDeviceCount({ lang: 7 }), { name: "TypeError" });
  assert.ok(opalgate.errorCodes.includes("pin-wait") && opalgate.errorCodes.includes("no-token"));
});

test("authenticate checks the nonce before anything is sent and resolves with the token", async () => {
  const { opalgate, sent, answer, posted } = loadPage();
  for (const bad of ["A".repeat(43), "A".repeat(43) + "-", 44, undefined, "A".repeat(45)]) {
    await assert.rejects(opalgate.authenticate(bad), { code: "bad-message" });
  }
  await assert.rejects(opalgate.sign("c", 1, "SHA-256"), { code: "bad-message" });
  assert.equal(sent.length, 0);
  const p = opalgate.authenticate("A".repeat(44));
  await posted(1);
  assert.equal(sent[0].method, "authenticate");
  const token = { unverifiedCertificate: "MII", algorithm: "RS256", signature: "c2ln", format: "web-eid:1.0", appVersion: "https://x" };
  answer(sent[0].id, { type: "result", hr: "S_OK", result: token });
  assert.deepEqual({ ...(await p) }, token);
});

test("status reports every version and never rejects", async () => {
  const { opalgate, sent, answer, posted } = loadPage();
  const p = opalgate.status();
  await posted(1);
  assert.equal(sent[0].method, "status");
  answer(sent[0].id, { type: "result", hr: "S_OK", result: { host: "2.0.2013", protocol: 1, origin: "https://bank.example", allowed: true } });
  const s = await p;
  assert.equal(s.library, opalgate.libraryVersion);
  assert.equal(s.extension, "9.8.7");
  assert.equal(s.host, "2.0.2013");
  assert.equal(s.allowed, true);
  const refused = opalgate.status();
  await posted(2);
  answer(sent[1].id, { type: "error", error: "no-host" });
  const r = await refused;
  assert.equal(r.host, null);
  assert.equal(r.allowed, false);
  assert.equal(r.error, "no-host");
});
