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
  const deliver = (data) => {
    const event = new Event("message");
    Object.assign(event, { source: window, origin, data });
    window.dispatchEvent(event);
  };
  window.postMessage = (data, target) => {
    assert.equal(target, origin);
    if (data.channel !== "opalgate-page") return;
    if (data.type === "ping") setTimeout(() => deliver({ channel: "opalgate-extension", type: "pong", id: data.id, version: 1 }));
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
  return { opalgate: context.opalgate, sent, answer, posted };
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
