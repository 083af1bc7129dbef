// A bank page's use of the token through opalgate: the tokens and
// certificates it holds, and the user PIN checked two ways: in the control's
// own window (the page never sees the PIN) and from a field of the page.
import opalgate from "../opalgate.mjs";

// Reading a token takes well under a second; a call that hangs (a stopped
// program, a token pulled out mid-call) should not leave the page waiting.
// The PIN window waits for the user, so its call sets no time-out.
opalgate.configure({ timeout: 20000 });

const $ = (id) => document.getElementById(id);

// What to tell the user when a call could not be made at all.
const PROBLEMS = {
  "no-extension": "The Opalgate bridge extension is not installed or is switched off in this browser. Install it, then reload this page.",
  "no-host": "The token software (opalgate-bridge) is not installed on this computer, or it stopped. Install it, then press “Look again”.",
  "version": "The token software and the browser extension do not match. Update both, then reload this page.",
  "origin-refused": "This site is not allowed to use your token. Your bank's set-up adds it to the token software's list of sites.",
  "busy": "The token is busy with other requests. Wait a moment and try again.",
  "control": "The token software could not start. Reinstall it, then press “Look again”.",
  "timeout": "The token did not answer in time. Check that it is plugged in, then press “Look again”.",
  "bad-message": "This page asked the token something it does not understand.",
  "aborted": "The request was cancelled.",
  "pin-wait": "A wrong PIN was given from this site a moment ago. Please wait, then try again.",
  "pin-last-attempt": "Your token has only its last PIN attempt left. Check your PIN in the token manager first; this site may not use that attempt.",
  "user-cancelled": "You cancelled in the token's window.",
  "pin-wrong": "Wrong PIN.",
  "pin-locked": "The PIN is locked. Ask your bank to unlock it.",
  "no-token": "No token is plugged in. Plug it in and try again.",
  "no-certificate": "Your token holds no certificate that can sign.",
  "token-error": "The token could not sign. Plug it in again and try once more.",
};

// The problem text of a call that could not be made, with the numbers some
// codes carry.
function problemText(e) {
  if (!(e instanceof opalgate.Error)) return String(e);
  let text = PROBLEMS[e.code] || e.message;
  if (e.code === "pin-wait" && typeof e.wait === "number") text += ` (${Math.ceil(e.wait / 1000)} s)`;
  if (e.code === "pin-wrong" && typeof e.retriesLeft === "number") text += ` ${e.retriesLeft} attempt${e.retriesLeft === 1 ? "" : "s"} left.`;
  return text;
}

// The texts of getErrorCode a user can act on.
const REASONS = {
  1001: "The token software is not installed.",
  1002: "No token is plugged in.",
  1003: "The token holds no certificate.",
  1004: "Wrong PIN.",
  1005: "The PIN is locked. Ask your bank to unlock it.",
  1008: "You cancelled the PIN window.",
};

function showProblem(error) {
  const box = $("problem");
  if (!error) {
    box.hidden = true;
    box.textContent = "";
    return;
  }
  if (error instanceof opalgate.Error && error.code === "aborted") return;  // replaced by a newer request
  box.textContent = problemText(error);
  box.hidden = false;
}

function fillTable(id, rows, emptyText) {
  const body = $(id).tBodies[0];
  body.replaceChildren();
  if (rows.length === 0) {
    const cell = body.insertRow().insertCell();
    cell.colSpan = $(id).tHead.rows[0].cells.length;
    cell.className = "empty";
    cell.textContent = emptyText;
    return;
  }
  for (const values of rows) {
    const row = body.insertRow();
    for (const value of values) row.insertCell().textContent = value;
  }
}

// "2024年3月1日16时0分" -> "2024-03-01 16:00"; anything else as it came.
function readableTime(text) {
  const m = /^(\d+)年(\d+)月(\d+)日(\d+)时(\d+)分$/.exec(text || "");
  if (!m) return text || "";
  const two = (n) => n.padStart(2, "0");
  return `${m[1]}-${two(m[2])}-${two(m[3])} ${two(m[4])}:${two(m[5])}`;
}

// "20340228235959" -> "2034-02-28 23:59".
function readableStamp(text) {
  const m = /^(\d{4})(\d{2})(\d{2})(\d{2})(\d{2})\d{2}$/.exec(text || "");
  return m ? `${m[1]}-${m[2]}-${m[3]} ${m[4]}:${m[5]}` : text || "";
}

function attemptsText(n) {
  if (n === undefined || n < 0) return "unknown";
  return n === 0 ? "none: locked" : String(n);
}

let loading = null;  // the AbortController of the listing under way

async function listTokens(signal) {
  const count = await opalgate.GetDeviceCount({ signal });
  if (count.hr !== "S_OK") {
    // Not getErrorCode: it may still hold the code of an older failure.
    const state = (await opalgate.GetUsbkeyState({ signal })).result;
    $("status").textContent = state === 1 ? REASONS[1001] : "No token is plugged in. Plug it in and press “Look again”.";
    fillTable("tokens", [], "No token");
    fillTable("certs", [], "No certificate");
    return [];
  }
  $("status").textContent = count.result === 1 ? "One token is plugged in." : `${count.result} tokens are plugged in.`;

  const ids = ((await opalgate.getIDs({ signal })).result || []).filter((id) => id);
  const tokens = [];
  for (const id of ids) {
    const cn = await opalgate.getCN(id, { signal });
    const until = await opalgate.getNotAfter(id, { signal });
    const attempts = await opalgate.getPinInfoBySN(id, { signal });
    const certificate = cn.hr === "S_OK" ? `${cn.result} (until ${readableStamp(until.result)})` : "none";
    tokens.push([id, certificate, attemptsText(attempts.result)]);
  }
  fillTable("tokens", tokens, "No token");

  const names = (await opalgate.getAllCertCn({ signal })).result || "";
  const certs = [];
  // A name shared by two certificates (a signing and an exchange one) is
  // looked up as one: the by-name methods answer for one of them.
  for (const name of new Set(names ? names.split("|") : [])) {
    const serial = await opalgate.HCOMGetCertSerial(name, { signal });
    const from = await opalgate.HCOMGetSTime(name, { signal });
    const until = await opalgate.HCOMGetETime(name, { signal });
    certs.push([name, serial.result || "", readableTime(from.result), readableTime(until.result)]);
  }
  fillTable("certs", certs, "No certificate");
  return certs.map((c) => c[0]);
}

async function refresh() {
  if (loading) loading.abort();
  const controller = new AbortController();
  loading = controller;
  document.body.dataset.state = "loading";
  showProblem(null);
  let names = [];
  try {
    names = await listTokens(controller.signal);
  } catch (e) {
    if (controller.signal.aborted) return;
    $("status").textContent = "The token could not be read.";
    showProblem(e);
  }
  if (loading !== controller) return;
  const select = $("pin-cert");
  const chosen = select.value;
  select.replaceChildren(...names.map((n) => new Option(n, n, false, n === chosen)));
  $("pin-check").disabled = names.length === 0;
  document.body.dataset.state = "ready";
}

function showResult(id, ok, text) {
  const p = $(id);
  p.className = "result " + (ok ? "ok" : "bad");
  p.textContent = text;
  p.dataset.state = "done";
}

function startResult(id) {
  const p = $(id);
  p.className = "result";
  p.textContent = "Checking…";
  p.dataset.state = "busy";
}

// The control's PIN window: the answer says only right or not, and
// getErrorCode why.
async function checkPinInDialog() {
  const button = $("pin-dialog");
  button.disabled = true;
  startResult("dialog-result");
  try {
    const answer = await opalgate.LoginTokenUI({ timeout: 0 });
    if (answer.hr === "S_OK" && answer.result === 0) {
      showResult("dialog-result", true, "PIN accepted.");
    } else {
      const code = (await opalgate.getErrorCode()).result;
      showResult("dialog-result", false, REASONS[code] || "The PIN could not be checked.");
    }
  } catch (e) {
    showResult("dialog-result", false, problemText(e));
  } finally {
    button.disabled = false;
  }
}

// A PIN typed into the page: checked against the token that holds the
// chosen certificate; the field is emptied whatever the outcome.
async function checkPinFromField(event) {
  event.preventDefault();
  const field = $("pin");
  const pin = field.value;
  const cn = $("pin-cert").value;
  field.value = "";
  if (!cn || !pin) return;
  $("pin-check").disabled = true;
  startResult("field-result");
  try {
    const answer = await opalgate.VerifyPin(cn, pin);
    if (answer.hr === "S_OK" && answer.result === 0) {
      showResult("field-result", true, "PIN accepted.");
    } else {
      const left = (await opalgate.getPinInfoByCN(cn)).result;
      showResult("field-result", false, left === 0 ? REASONS[1005]
        : left > 0 ? `Wrong PIN. ${left} attempt${left === 1 ? "" : "s"} left.` : "The PIN could not be checked.");
    }
  } catch (e) {
    showResult("field-result", false, problemText(e));
  } finally {
    $("pin-check").disabled = false;
  }
  refresh();
}

function base64(bytes) {
  let text = "";
  for (const b of new Uint8Array(bytes)) text += String.fromCharCode(b);
  return btoa(text);
}

// A bank's server issues the challenge; this sample has none, so the page
// makes one the same way (32 random bytes) and shows the token the server
// would check (docs/page-authentication.md).
async function logIn() {
  const button = $("login");
  button.disabled = true;
  startResult("login-result");
  $("login-token").hidden = true;
  try {
    const nonce = base64(crypto.getRandomValues(new Uint8Array(32)));
    const token = await opalgate.authenticate(nonce, { timeout: 120000 });
    showResult("login-result", true, "Logged in. Your bank's server checks this token:");
    $("login-token").textContent = JSON.stringify(token, null, 2);
    $("login-token").hidden = false;
  } catch (e) {
    showResult("login-result", false, problemText(e));
  } finally {
    button.disabled = false;
  }
}

// The payment's text is hashed here and the holder signs the hash, which
// the token's window shows.
async function signPayment() {
  const button = $("sign");
  button.disabled = true;
  startResult("sign-result");
  $("sign-signature").hidden = true;
  try {
    const { certificate } = await opalgate.getSigningCertificate({ timeout: 120000 });
    const hash = await crypto.subtle.digest("SHA-256", new TextEncoder().encode($("payment").textContent));
    const { signature, signatureAlgorithm } = await opalgate.sign(certificate, base64(hash), "SHA-256", { timeout: 120000 });
    showResult("sign-result", true, `Signed (${signatureAlgorithm.cryptoAlgorithm} ${signatureAlgorithm.hashFunction}).`);
    $("sign-signature").textContent = signature;
    $("sign-signature").hidden = false;
  } catch (e) {
    showResult("sign-result", false, problemText(e));
  } finally {
    button.disabled = false;
  }
}

$("refresh").addEventListener("click", refresh);
$("login").addEventListener("click", logIn);
$("sign").addEventListener("click", signPayment);
$("pin-dialog").addEventListener("click", checkPinInDialog);
$("pin-form").addEventListener("submit", checkPinFromField);
refresh();
