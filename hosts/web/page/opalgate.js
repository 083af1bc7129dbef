/*
 * opalgate.js: calls the Opalgate token control from a web page through the
 * Opalgate bridge extension and the opalgate-bridge host (docs/web-bridge.md).
 *
 *   <script src="opalgate.js"></script>
 *   const { hr, result } = await opalgate.GetDeviceCount();
 *
 * Every method of IHOpalgate is here under its own name and returns a
 * Promise of {hr, result}: hr is "S_OK", "S_FALSE" or "0x8XXXXXXX" and result
 * the method's value (absent for the two methods without one). Trailing
 * optional arguments may be left out. A call that cannot be made rejects
 * with an opalgate.Error whose `code` is one of ERROR_CODES below. pin-wait
 * and pin-last-attempt come only from calls that check a PIN: pin-wait after
 * a wrong PIN from this site (`error.wait`: the milliseconds to wait),
 * pin-last-attempt when the token has only its last attempt left (the holder
 * has been told; the page cannot use it).
 *
 * Beside the methods, the holder proves who they are and signs, typing the
 * PIN only in the token software's own dialog, which names this site:
 *   opalgate.authenticate(challengeNonce) -> Web eID token "web-eid:1.0"
 *   opalgate.getSigningCertificate()      -> {certificate, supportedSignatureAlgorithms}
 *   opalgate.sign(certificate, hash, hashFunction) -> {signature, signatureAlgorithm}
 *   opalgate.status()                     -> versions and whether this site is allowed
 *
 * A plain object after the arguments holds the call's options:
 *   await opalgate.VerifyPin(cn, pin, { timeout: 5000, signal: controller.signal });
 * `timeout` (milliseconds, 0 for none) rejects the call with code "timeout"
 * when no answer came in time; `signal` (an AbortSignal) rejects it with
 * code "aborted" as soon as it fires. A call without `timeout` uses the
 * library-wide default, opalgate.configure({ timeout }) (0 at first: a call
 * that shows a dialog may rightly wait for the user). A cancelled call's
 * answer is dropped when it comes; the token operation itself still runs to
 * its end in the host, and calls made after it wait for it there.
 *
 * It sets the global `opalgate`, loaded as a classic script or as a module
 * (`<script type="module" src="opalgate.js">`, `import "./opalgate.js"`).
 */
(function () {
  "use strict";

  // Loaded twice (two widgets of one page), the first copy serves both:
  // two would number their calls alike and take each other's answers.
  if (globalThis.opalgate && globalThis.opalgate.methods) return;

  const PAGE_CHANNEL = "opalgate-page";
  const EXTENSION_CHANNEL = "opalgate-extension";
  const PROTOCOL_VERSION = 1;
  // The kit's own version (semantic versioning; see CHANGELOG.md).
  const LIBRARY_VERSION = "2.1.0";
  const PING_TIMEOUT_MS = 1000;
  const MIN_NONCE_LENGTH = 44;

  // Each row: [name, input parameter names, how many of them are required].
  // Written from the control's method list by opalgate-pagekit-gen (target
  // opalgate_pagekit_files); never edit the rows by hand.
  const METHODS = /* BEGIN IHOpalgate METHODS */ [
    ["GetDeviceCount", [], 0],
    ["HCOMGetKeyLabel", ["pbReaderName"], 0],
    ["getHardId", ["pbCN"], 0],
    ["HCOMGetKeySerial", ["pbCN"], 0],
    ["HWGetCspName", [], 0],
    ["initKey", ["pbReaderName"], 0],
    ["getCertInfo", [], 0],
    ["HWSelectCert", [], 0],
    ["HWSSLClear", [], 0],
    ["HCOMGetSTime", ["certCN"], 0],
    ["HCOMGetETime", ["certCN"], 0],
    ["HWSelectKey", [], 0],
    ["HCOMGetKeySerialForKey", ["pbReaderName"], 0],
    ["getHardIdForKey", ["pbReaderName"], 0],
    ["HCOMGetCertSerial", ["pbCertCN"], 0],
    ["getAllCertNum", [], 0],
    ["getAllCertCn", [], 0],
    ["getUsbkeySN", [], 0],
    ["getPinInfo", [], 0],
    ["VerifyPin", ["pbCN", "pbPassWord"], 2],
    ["getPinInfoBySN", ["pbSN"], 1],
    ["GetCertDN", ["pbCertCN"], 0],
    ["listUsbkeyNumber", [], 0],
    ["GetUsbkeyState", [], 0],
    ["getPinInfoByCN", ["pbCN"], 1],
    ["GetCertBeginDate", [], 0],
    ["GetCertEndDate", [], 0],
    ["InitUsbkey", ["bstrSN", "bstrUserpin", "bstrRetryNum"], 3],
    ["getUSBKeyName", [], 0],
    ["getCSPName", [], 0],
    ["getKeyId", [], 0],
    ["OpenToken", [], 0],
    ["CloseToken", [], 0],
    ["LoginToken", ["strUserPIN"], 1],
    ["GetCertModulus", ["pbCN"], 0],
    ["GetSerialNum", [], 0],
    ["GetSlotCount", [], 0],
    ["ResetPIN", [], 0],
    ["GetCertSN", ["pbCertCN"], 0],
    ["GetCertNotAfter", ["pbCertCN"], 0],
    ["GetCertNotBefore", ["pbCertCN"], 0],
    ["GetCertDetail", ["pbCertCN"], 0],
    ["GetLastErrorString", ["nErrNum"], 0],
    ["GetCertVer", [], 0],
    ["LoginTokenUI", [], 0],
    ["getIDs", [], 0],
    ["getNotBefore", ["bstrDevID"], 1],
    ["getNotAfter", ["bstrDevID"], 1],
    ["getCN", ["bstrDevID"], 1],
    ["getDN", ["bstrDevID"], 1],
    ["changePassword", ["bstrDevID", "bstrOldPsw", "bstrNewPsw"], 3],
    ["restoreKey", ["bstrDevID", "bstrNewPsw"], 2],
    ["getErrorCode", [], 0],
    ["GetDevSN", [], 0],
    ["opalgate", [], 0],
    ["CheckUserPin", ["pbUserPin"], 1],
    ["CheckInstallNew", [], 0],
    ["InitToken", [], 0],
    ["HWGetKeyType", ["strCertCN"], 0],
    ["HWSelectCertBySN", ["strCertSN"], 1],
    ["GetMediaID", [], 0],
    ["InitCard", ["strUserPIN"], 1],
    ["Login", ["strUserPIN"], 1],
    ["ChangeLable", ["strKeyLableName"], 1],
    ["CheckKeyWorkStatus", [], 0],
    ["HWReadSection", [], 0],
    ["getSerialNumber", ["strCertDN"], 0],
    ["getCertCN", [], 0],
    ["getSTime", ["bstrCertDN"], 1],
    ["getETime", ["bstrCertDN"], 1],
    ["GetPessKeyTypeValue", [], 0],
    ["InitKeyWithPin", ["strNewPin", "strNewPinAck"], 2],
    ["VerifyUserInitPin", [], 0],
    ["Initialize", [], 0],
    ["Finalize", [], 0],
    ["CheckToken", [], 0],
    ["GetSN", [], 0],
    ["GetCertNA", [], 0],
    ["VerifyUserPin", ["bstrUserpin", "bstrParam"], 2],
    ["SotrePIN", ["bstrUserpin"], 1],
    ["ChangeUserPin", ["bstrOldPin", "bstrNewPin"], 2],
    ["GetCntlVersion", [], 0],
    ["ChangePin", [], 0],
    ["ChangeUserLabel", ["pbInputUserLabel"], 1],
    ["GetUserLabel", [], 0],
    ["GetDriveVersion", [], 0],
    ["GetDevSN_Process", [], 0]
  ] /* END IHOpalgate METHODS */;

  class OpalgateError extends Error {
    constructor(code, message, details) {
      super(message || MESSAGES[code] || code);
      this.name = "OpalgateError";
      this.code = code;
      // pin-wait: milliseconds until the next PIN may be given.
      if (details && typeof details.wait === "number") this.wait = details.wait;
      // pin-wrong: attempts left before the token locks.
      if (details && typeof details.retriesLeft === "number") this.retriesLeft = details.retriesLeft;
    }
  }

  const MESSAGES = {
    "no-extension": "The Opalgate bridge extension is not installed or not enabled in this browser.",
    "no-host": "The Opalgate bridge program (opalgate-bridge) is not installed or has stopped.",
    "version": "The Opalgate bridge extension and program do not match this page's version.",
    "origin-refused": "This site is not allowed to use the token (see [WebBridge] AllowedOrigins).",
    "bad-message": "The call was malformed.",
    "busy": "Too many token operations are waiting; try again later.",
    "control": "The Opalgate control could not be loaded.",
    "pin-wait": "A wrong PIN was given from this site; wait a moment before the next attempt.",
    "pin-last-attempt": "The token has only its last PIN attempt left; the holder must use it outside this page.",
    "timeout": "The token did not answer in time.",
    "aborted": "The call was cancelled.",
    "user-cancelled": "The holder cancelled in the token's dialog.",
    "pin-wrong": "The token refused the PIN.",
    "pin-locked": "The token's PIN is locked; the holder must unlock it with the bank.",
    "no-token": "No token is inserted (or none holds the certificate).",
    "no-certificate": "The token holds no certificate that can sign.",
    "token-error": "The token could not sign.",
  };
  // Every code an opalgate.Error can carry; stable within a major version.
  const ERROR_CODES = Object.freeze(Object.keys(MESSAGES));

  // Page-side ids; answers carry them back.
  let nextId = 1;
  const waiting = new Map();  // id -> {resolve, reject}
  let ready = null;           // the Promise of the extension's pong

  window.addEventListener("message", (event) => {
    if (event.source !== window || event.origin !== location.origin) return;
    const m = event.data;
    if (!m || typeof m !== "object" || m.channel !== EXTENSION_CHANNEL) return;
    const w = waiting.get(m.id);
    if (!w) return;
    waiting.delete(m.id);
    if (m.type === "pong") w.resolve(m);
    else if (m.type === "result") w.resolve(m.result === undefined ? { hr: m.hr } : { hr: m.hr, result: m.result });
    else if (m.type === "error") w.reject(new OpalgateError(m.error, m.message || MESSAGES[m.error], m));
  });

  // Posts one message; `settle` gets the answer of the same id. Returns the
  // id, whose entry the caller removes to drop a late answer.
  function send(message, settle) {
    const id = nextId++;
    waiting.set(id, settle);
    window.postMessage({ channel: PAGE_CHANNEL, id, ...message }, location.origin);
    return id;
  }

  // Posts one message; its promise settles with the answer of the same id,
  // or with no-extension when `timeoutMs` passes without one.
  function post(message, timeoutMs) {
    let id = 0;
    return new Promise((resolve, reject) => {
      id = send(message, { resolve, reject });
      if (timeoutMs) setTimeout(() => reject(new OpalgateError("no-extension")), timeoutMs);
    }).finally(() => waiting.delete(id));
  }

  // Resolves once the extension answered a ping; a missing extension never
  // answers, so the wait is bounded. A failed ping is tried again on the
  // next call (the extension may have been enabled since).
  let extensionVersion = null;  // from the extension's pong

  function extensionReady() {
    if (location.origin === "null") {
      return Promise.reject(new OpalgateError("origin-refused",
        "A page without an origin (a local file or a sandboxed frame) cannot use the token."));
    }
    if (!ready) {
      ready = post({ type: "ping" }, PING_TIMEOUT_MS).then((pong) => {
        if (pong.version !== PROTOCOL_VERSION) throw new OpalgateError("version");
        extensionVersion = typeof pong.extension === "string" ? pong.extension : null;
      }).catch((e) => {
        ready = null;
        throw e;
      });
    }
    return ready;
  }

  // Library-wide call options; see opalgate.configure.
  let defaultTimeout = 0;

  function checkTimeout(value) {
    if (typeof value !== "number" || !(value >= 0) || value === Infinity) {
      throw new TypeError("opalgate: timeout must be a number of milliseconds, 0 or more.");
    }
    return value;
  }

  function abortedError(signal) {
    const e = new OpalgateError("aborted");
    if (signal.reason !== undefined) e.cause = signal.reason;
    return e;
  }

  // One call; `timeout` counts from here and covers the wait for the
  // extension too. Once the call is settled its id leaves `waiting`, so an
  // answer that still comes is dropped by the listener.
  function call(method, args, options) {
    for (const key of Object.keys(options)) {
      if (key !== "timeout" && key !== "signal" && key !== "lang") throw new TypeError("opalgate: unknown call option " + key + ".");
    }
    if (options.lang !== undefined && (typeof options.lang !== "string" || options.lang.length > 35)) {
      throw new TypeError("opalgate: lang must be a language tag such as \"en\" or \"zh-CN\".");
    }
    const timeout = options.timeout === undefined ? defaultTimeout : checkTimeout(options.timeout);
    const signal = options.signal;
    if (signal !== undefined && !(signal && typeof signal.aborted === "boolean" && signal.addEventListener)) {
      throw new TypeError("opalgate: signal must be an AbortSignal.");
    }
    return new Promise((resolve, reject) => {
      if (signal && signal.aborted) {
        reject(abortedError(signal));
        return;
      }
      let id = 0;
      let settled = false;
      let timer = 0;
      const onAbort = () => giveUp(abortedError(signal));
      function finish(how, value) {
        if (settled) return;
        settled = true;
        if (timer) clearTimeout(timer);
        if (signal) signal.removeEventListener("abort", onAbort);
        if (id) waiting.delete(id);
        how(value);
      }
      // Given up before the answer: the dialog it shows on the machine closes.
      function giveUp(error) {
        if (settled) return;
        if (id) window.postMessage({ channel: PAGE_CHANNEL, type: "abort", id }, location.origin);
        finish(reject, error);
      }
      if (timeout > 0) timer = setTimeout(() => giveUp(new OpalgateError("timeout")), timeout);
      if (signal) signal.addEventListener("abort", onAbort, { once: true });
      extensionReady().then(() => {
        // Cancelled while the extension was asked: the call is never sent.
        if (settled) return;
        const message = { type: "call", method, args };
        if (options.lang !== undefined) message.lang = options.lang;
        id = send(message,
          { resolve: (v) => finish(resolve, v), reject: (e) => finish(reject, e) });
      }, (e) => finish(reject, e));
    });
  }

  // The trailing options object of a method call, if any.
  function isOptions(value) {
    return value !== null && typeof value === "object" && !Array.isArray(value);
  }

  const opalgate = {
    Error: OpalgateError, version: PROTOCOL_VERSION, libraryVersion: LIBRARY_VERSION,
    errorCodes: ERROR_CODES, methods: {},
  };

  for (const [name, params, required] of METHODS) {
    opalgate.methods[name] = { params: params.slice(), required };
    opalgate[name] = function (...args) {
      const options = args.length > 0 && isOptions(args[args.length - 1]) ? args.pop() : {};
      // Arguments left out at the end are omitted, not sent as null.
      while (args.length > 0 && args[args.length - 1] === undefined) args.pop();
      if (args.length < required || args.length > params.length) {
        const wants = required === params.length ? String(required) : required + " to " + params.length;
        return Promise.reject(new OpalgateError("bad-message",
          name + " takes " + wants + " argument" + (params.length === 1 ? "" : "s") + ", not " + args.length + "."));
      }
      try {
        return call(name, args.map((a) => (a === undefined ? null : a)), options);
      } catch (e) {
        return Promise.reject(e);
      }
    };
  }

  function badArgument(text) {
    return Promise.reject(new OpalgateError("bad-message", text));
  }

  function optionsOf(value) {
    if (value === undefined) return {};
    if (!isOptions(value)) throw new TypeError("opalgate: the options must be an object.");
    return value;
  }

  // The holder proves who they are to this site's server: the token signs
  // hash(origin) ‖ hash(challengeNonce) after the PIN was typed in the token
  // software's dialog. Resolves with the Web eID token ("web-eid:1.0").
  opalgate.authenticate = (challengeNonce, options) => {
    if (typeof challengeNonce !== "string" || challengeNonce.length < MIN_NONCE_LENGTH ||
        !/^[A-Za-z0-9+/]+={0,2}$/.test(challengeNonce) || challengeNonce.length % 4 !== 0) {
      return badArgument("The challenge nonce must be at least " + MIN_NONCE_LENGTH + " characters of Base64.");
    }
    try {
      return call("authenticate", [challengeNonce], optionsOf(options)).then((a) => a.result);
    } catch (e) {
      return Promise.reject(e);
    }
  };

  // The certificate the holder chooses for signing, and how its key signs.
  opalgate.getSigningCertificate = (options) => {
    try {
      return call("getSigningCertificate", [], optionsOf(options)).then((a) => a.result);
    } catch (e) {
      return Promise.reject(e);
    }
  };

  // The holder signs `hash` (Base64 of the hash bytes) made with
  // `hashFunction` ("SHA-256", "SHA-384", "SHA-512"), seeing it in the dialog.
  opalgate.sign = (certificate, hash, hashFunction, options) => {
    if (typeof certificate !== "string" || typeof hash !== "string" || typeof hashFunction !== "string") {
      return badArgument("sign takes the certificate, the hash and the hash function, all strings.");
    }
    try {
      return call("sign", [certificate, hash, hashFunction], optionsOf(options)).then((a) => a.result);
    } catch (e) {
      return Promise.reject(e);
    }
  };

  // What is installed and whether this site may use the token; never rejects.
  opalgate.status = async () => {
    const out = { library: LIBRARY_VERSION, extension: null, host: null, protocol: PROTOCOL_VERSION, allowed: false };
    try {
      await extensionReady();
      out.extension = extensionVersion;
      const answer = await call("status", [], { timeout: 5000 });
      out.host = answer.result.host;
      out.allowed = answer.result.allowed === true;
    } catch (e) {
      out.error = e.code || String(e);
    }
    return out;
  };

  // Sets library-wide defaults for later calls and gives back the current
  // ones: { timeout } in milliseconds, 0 for none.
  opalgate.configure = (settings) => {
    if (settings && settings.timeout !== undefined) defaultTimeout = checkTimeout(settings.timeout);
    return { timeout: defaultTimeout };
  };

  // Resolves when the extension is present; rejects with no-extension else.
  opalgate.ready = () => extensionReady().then(() => true);

  Object.freeze(opalgate.methods);
  globalThis.opalgate = Object.freeze(opalgate);
})();
