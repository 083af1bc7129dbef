#!/usr/bin/env bash
# Tries the web bridge in one command: builds, makes a fake machine with the
# demo token and the bank package, a throw-away Chromium profile with the
# extension and the host's manifest, serves the sample page from 127.0.0.1
# with that origin allowed, and opens it.
#
#   scripts/bridge-demo.sh            with a display: Chromium shows the sample
#                                     page until you close it; without one:
#                                     headless, writes a screenshot and exits
#   scripts/bridge-demo.sh --shot     the screenshot even when a display is present
#
# Headless, it fails (exit 1) unless the page lists the demo token and its
# certificates; the screenshot shows what the page showed either way.
#
# Environment:
#   KS_BUILD_DIR        the build folder (default ./build, shared with
#                       scripts/test.sh and scripts/demo.sh); a new one is
#                       configured without the tests, one already configured
#                       is kept as it is
#   KS_DEMO_SKIP_BUILD  set: use the build folder as it is, build nothing
#   CHROMIUM            the browser (default /usr/bin/chromium)
#   KS_OPALGATE_ANSWERS an answers file (absolute path; the format of
#                       `opalgate --answers`, README "Dialogs"): the host the
#                       browser starts inherits it, and its control answers
#                       every dialog (token choice, PIN, ...) from the file
#                       instead of showing it, e.g.
#                         echo '{"pin": ["123456"]}' > /tmp/answers.json
#                         KS_OPALGATE_ANSWERS=/tmp/answers.json scripts/bridge-demo.sh
#
# Folders it makes (removed and made afresh on each run):
#   KS_ROOT        ./bridge-demo-root    the fake machine and the browser profile;
#                                        the bridge reads its [WebBridge] settings
#                                        from this machine's bank package and logs
#                                        to bridge.log here
#   KS_DEMO_SHOTS  ./bridge-demo-shots   sample-page.png (and the browser's chromium.log)
# The demo token's user PIN is 123456.
#
# Firefox instead, by hand, in a throw-away profile and home (Firefox finds
# native-messaging hosts in the home, not in the profile), after a run above
# made the fake machine and the build:
#   P=$(mktemp -d); mkdir -p "$P/profile/extensions" "$P/home"
#   cp build/out/extension/opalgate-bridge@kestrand.xpi "$P/profile/extensions/"
#   printf 'user_pref("%s", %s);\n' xpinstall.signatures.required false \
#     extensions.autoDisableScopes 0 > "$P/profile/user.js"    # the unsigned build's extension
#   HOME="$P/home" build/out/opalgate-bridge install-manifests --user --host "$PWD/build/out/opalgate-bridge"
#   HOME="$P/home" KS_ROOT="$PWD/bridge-demo-root" firefox-esr --no-remote --profile "$P/profile" URL
# with URL the page the run printed (its server ended with it: serve build/out/web
# again on that port, `python3 -m http.server PORT --bind 127.0.0.1 --directory build/out/web`).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD="${KS_BUILD_DIR:-build}"
if [ -z "${KS_DEMO_SKIP_BUILD:-}" ]; then
  scripts/install-deps.sh
  if [ ! -f "$BUILD/CMakeCache.txt" ]; then
    cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKS_BUILD_TESTS=OFF >/dev/null
  fi
  cmake --build "$BUILD" -j"$(nproc)" --target opalgate-bridge opalgate_control opalgate_web tokenctl \
    ks-install-bank-package
fi

OUT="$(cd "$BUILD/out" && pwd)"
export KS_ROOT="${KS_ROOT:-$PWD/bridge-demo-root}"
SHOTS="${KS_DEMO_SHOTS:-$PWD/bridge-demo-shots}"
READER="Kestrand Virtual Reader 0"
CHROMIUM="${CHROMIUM:-/usr/bin/chromium}"
rm -rf "$KS_ROOT"
mkdir -p "$KS_ROOT"

# The bank package, and the demo token in a virtual reader.
"$OUT/ks-install-bank-package" --from "$OUT" >/dev/null
"$OUT/tokenctl" create resources/demo-token.json --out "$KS_ROOT/demo-token.img"
"$OUT/tokenctl" insert "$KS_ROOT/demo-token.img" --reader "$READER"

# A free port on 127.0.0.1 for the page, and that origin allowed.
PORT="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
ORIGIN="http://127.0.0.1:$PORT"
cat >> "$KS_ROOT/programfiles/RUCSP20961/RUCSP20961/RUControl.ini" <<EOF

[WebBridge]
AllowedOrigins=$ORIGIN
AllowLocalHttp=1
LogFile=$KS_ROOT/bridge.log
EOF

# The profile finds the host through its own NativeMessagingHosts folder.
PROFILE="$KS_ROOT/chromium-profile"
"$OUT/opalgate-bridge" install-manifests --into "$PROFILE/NativeMessagingHosts" --host "$OUT/opalgate-bridge" >/dev/null

# The sample page and the library beside it, from the build.
python3 -m http.server "$PORT" --bind 127.0.0.1 --directory "$OUT/web" >"$KS_ROOT/http.log" 2>&1 &
SERVER=$!
trap 'kill "$SERVER" 2>/dev/null || true' EXIT
URL="$ORIGIN/sample/index.html"
for _ in $(seq 50); do
  python3 -c "import urllib.request; urllib.request.urlopen('$URL')" 2>/dev/null && break
  sleep 0.1
done

ARGS=(--no-first-run --no-default-browser-check --disable-background-networking --disable-component-update
      --disable-sync "--user-data-dir=$PROFILE" "--load-extension=$OUT/extension/chromium")

if [ -n "${DISPLAY:-}" ] && [ "${1:-}" != "--shot" ]; then
  echo "The sample page: $URL (the demo token's PIN is 123456). Close the browser to end."
  "$CHROMIUM" "${ARGS[@]}" "$URL" >"$KS_ROOT/chromium.log" 2>&1
  exit 0
fi

# Headless: the host started by the browser shows no windows, and the
# screenshot is taken once the page has read the token.
export QT_QPA_PLATFORM=offscreen
rm -rf "$SHOTS"
mkdir -p "$SHOTS"
python3 - "$CHROMIUM" "$URL" "$SHOTS/sample-page.png" resources/demo-token.json "${ARGS[@]}" <<'PY'
import base64, json, os, re, subprocess, sys, time

chromium, url, shot, token_file, args = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:]
# What the page must list: the demo token by its serial, and the common name
# of each of its certificates.
with open(token_file) as f:
    token = json.load(f)
want_serial = token["keySerial"]
want_names = sorted({re.search(r"CN=([^,]+)", c[kind]["subject"]).group(1)
                     for c in token["containers"] for kind in ("exchange", "signature") if kind in c})
log = open(os.path.join(os.path.dirname(shot), "chromium.log"), "wb")
# DevTools over a pipe: the browser reads commands on fd 3, answers on fd 4.
to_browser_r, to_browser_w = os.pipe()
from_browser_r, from_browser_w = os.pipe()
def fds():
    os.dup2(to_browser_r, 3)
    os.dup2(from_browser_w, 4)
browser = subprocess.Popen([chromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--remote-debugging-pipe",
                            "--window-size=1100,1000", *args, "about:blank"],
                           # 3 and 4 stay open past the child's closing of other descriptors
                           # (they are open here too: the first pipe's ends).
                           preexec_fn=fds, pass_fds=(3, 4, to_browser_r, from_browser_w),
                           stdout=log, stderr=log, start_new_session=True)
os.close(to_browser_r)
os.close(from_browser_w)
inbox = b""
next_id = 0
failed = False
def call(method, params=None, session=None):
    global inbox, next_id
    next_id += 1
    message = {"id": next_id, "method": method, "params": params or {}}
    if session:
        message["sessionId"] = session
    os.write(to_browser_w, json.dumps(message).encode() + b"\0")
    while True:
        while b"\0" in inbox:
            text, inbox = inbox.split(b"\0", 1)
            reply = json.loads(text)
            if reply.get("id") == next_id:
                if "error" in reply:
                    raise RuntimeError(f"{method}: {reply['error']}")
                return reply["result"]
        chunk = os.read(from_browser_r, 65536)
        if not chunk:
            raise RuntimeError("the browser ended")
        inbox += chunk
def evaluate(session, expression):
    r = call("Runtime.evaluate", {"expression": expression, "returnByValue": True}, session)
    return r.get("result", {}).get("value")
try:
    # The extension's worker first, then the page.
    deadline = time.time() + 60
    while time.time() < deadline:
        if any(t["type"] == "service_worker" and t["url"].startswith("chrome-extension://")
               for t in call("Target.getTargets")["targetInfos"]):
            break
        time.sleep(0.1)
    target = call("Target.createTarget", {"url": url})["targetId"]
    session = call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
    # Generous limits: they only bound a run that went wrong, and CI runs
    # this on a busy machine.
    deadline = time.time() + 60
    while time.time() < deadline and evaluate(session, "document.body && document.body.dataset.state") != "ready":
        time.sleep(0.1)
    page = json.loads(evaluate(session, """JSON.stringify({
        status: document.getElementById('status').textContent,
        problem: document.getElementById('problem').hidden ? '' : document.getElementById('problem').textContent,
        rows: Object.fromEntries(['tokens', 'certs'].map(id => [id,
            [...document.querySelectorAll('#' + id + ' tbody tr')].map(r => [...r.cells].map(c => c.textContent))]))
    })"""))
    data = call("Page.captureScreenshot", {"format": "png", "captureBeyondViewport": True}, session)["data"]
    with open(shot, "wb") as f:
        f.write(base64.b64decode(data))
    print(page["status"])
    serials = [row[0] for row in page["rows"]["tokens"]]
    names = sorted(row[0] for row in page["rows"]["certs"])
    if serials != [want_serial] or names != want_names:
        print(f"bridge-demo: the page does not show the demo token: it lists tokens {serials} and "
              f"certificates {names}, expected [{want_serial!r}] and {want_names}"
              + (f"; it says: {page['problem']}" if page["problem"] else ""), file=sys.stderr)
        failed = True
finally:
    try:
        call("Browser.close")
    except Exception:
        pass
    try:
        browser.wait(5)
    except subprocess.TimeoutExpired:
        os.killpg(browser.pid, 9)
        browser.wait()
sys.exit(1 if failed else 0)
PY
echo "Screenshot: $SHOTS/sample-page.png"
