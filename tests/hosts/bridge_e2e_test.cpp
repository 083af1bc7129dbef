// The web bridge end to end: headless Chromium with the extension loaded
// and opalgate-bridge registered in its profile, pages served from a small
// HTTP server on 127.0.0.1, a fake machine with one virtual token. A page of
// the allowed origin gets exactly what the command-line host gives for the
// same calls; a page of another origin, and a foreign frame forging the
// page's messages, reach nothing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge_e2e_support.h"
#include "chromium_devtools.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kExtensionId = "ehhibkoigjohflkjpbjiombbnnmhjcod";

using kse2e::Chromium;
using kse2e::PageServer;
using kse2e::ReadFile;
using kse2e::WithPort;

// The pages. The test page runs a list of calls through opalgate.js and
// gives back each answer or error code; the parent page holds a frame of the
// refused origin that posts the page's messages to it, and collects any
// answer to them.
const char* kTestPage = R"(<!doctype html>
<meta charset="utf-8"><title>opalgate bridge test</title>
<script src="/opalgate.js"></script>
<script>
window.runCalls = async (calls) => {
  const out = [];
  for (const [method, ...args] of calls) {
    try {
      out.push(await opalgate[method](...args));
    } catch (e) {
      out.push({error: e.code ?? String(e)});
    }
  }
  return JSON.stringify(out);
};
</script>
)";

const char* kForgingFrame = R"(<!doctype html>
<meta charset="utf-8"><title>foreign frame</title>
<script>
for (const target of ["*", "http://127.0.0.1:PORT"]) {
  parent.postMessage({channel: "opalgate-page", type: "ping", id: "forged-ping"}, target);
  parent.postMessage({channel: "opalgate-page", type: "call", id: "forged-call", method: "GetCntlVersion"}, target);
  parent.postMessage({channel: "opalgate-page", type: "call", id: 1, method: "GetCntlVersion", args: []}, target);
}
parent.postMessage({channel: "test", posted: true}, "*");
</script>
)";

const char* kParentPage = R"(<!doctype html>
<meta charset="utf-8"><title>parent of a foreign frame</title>
<script>
// Listening before opalgate.js does, so every answer is seen before the
// call it settles returns.
window.answers = [];
window.posted = false;
addEventListener("message", (e) => {
  if (e.data && e.data.channel === "opalgate-extension") window.answers.push(e.data);
  if (e.data && e.data.channel === "test" && e.data.posted) window.posted = true;
});
</script>
<script src="/opalgate.js"></script>
<script>
window.forge = () => new Promise((resolve) => {
  const frame = document.createElement("iframe");
  frame.src = "http://localhost:PORT/forge.html";
  frame.onload = () => setTimeout(async () => {
    // The page's own call still works beside the forgery.
    let own;
    try { own = await opalgate.GetDeviceCount(); } catch (e) { own = {error: e.code}; }
    resolve(JSON.stringify({posted: window.posted, answers: window.answers, own}));
  }, 1000);
  document.body.appendChild(frame);
});
</script>
<body></body>
)";

// One browser, one server and one fake machine for the whole suite: starting
// Chromium is the slow part.
class BridgeEndToEnd : public ::testing::Test {
 protected:
  static constexpr const char* kCn = kse2e::Machine::kCn;
  static constexpr const char* kUserPin = kse2e::Machine::kUserPin;

  struct Shared {
    kse2e::Machine machine;
    PageServer server;
    Chromium browser;
    fs::path browserOutput, hostManifest;
    std::string setupError;
    std::vector<std::string> tabs;  // the targets the current test opened
  };
  static inline std::unique_ptr<Shared> shared;

  static void SetUpTestSuite() {
    if (access(kChromium, X_OK) != 0 || !kstest::SoftTokenModulesBuilt()) return;
    shared = std::make_unique<Shared>();
    std::string error = prepare(*shared);
    if (!error.empty()) shared->setupError = error;
  }
  static void TearDownTestSuite() {
    if (shared) {
      shared->browser.Stop();
      // The host writes its complaints to the browser's output.
      if (failed)
        std::cerr << "browser output (tail):\n"
                  << kse2e::Tail(ReadFile(shared->browserOutput), 8000);
    }
    shared.reset();
  }
  static inline bool failed = false;

  void SetUp() override {
    if (access(kChromium, X_OK) != 0) GTEST_SKIP() << kChromium << " is not installed";
    if (!shared) GTEST_SKIP() << "the software token's modules are not built";
    ASSERT_EQ(shared->setupError, "") << "browser output:\n" << ReadFile(shared->browserOutput);
  }
  void TearDown() override {
    failed = failed || HasFailure();
    closeTabs();
  }

  // Closing the test's tabs ends their pages' connections.
  static void closeTabs() {
    if (!shared) return;
    for (const std::string& target : shared->tabs)
      shared->browser.Call("Target.closeTarget", {{"targetId", target}});
    shared->tabs.clear();
  }

  static std::string prepare(Shared& s) {
    const fs::path top = s.machine.root.path();
    const fs::path out = kstest::BuildOut();
    const int port = s.server.Port();
    const std::string error = s.machine.Prepare(port);
    if (!error.empty()) return error;

    s.server.Add("/opalgate.js", "text/javascript", ReadFile(out / "web" / "opalgate.js"));
    s.server.Add("/page.html", "text/html; charset=utf-8", kTestPage);
    s.server.Add("/parent.html", "text/html; charset=utf-8", WithPort(kParentPage, port));
    s.server.Add("/forge.html", "text/html; charset=utf-8", WithPort(kForgingFrame, port));
    // The sample page as built, beside the library's module build.
    s.server.Add("/opalgate.mjs", "text/javascript", ReadFile(out / "web" / "opalgate.mjs"));
    s.server.Add("/sample/index.html", "text/html; charset=utf-8",
                 ReadFile(out / "web" / "sample" / "index.html"));
    s.server.Add("/sample/sample.js", "text/javascript",
                 ReadFile(out / "web" / "sample" / "sample.js"));
    s.server.Add("/sample/sample.css", "text/css", ReadFile(out / "web" / "sample" / "sample.css"));

    // The profile finds the host through its own NativeMessagingHosts folder.
    const fs::path profile = top / "chromium-profile";
    const auto r = kstest::RunProcess({OPALGATE_BRIDGE, "install-manifests", "--into",
                                       (profile / "NativeMessagingHosts").string(), "--host",
                                       OPALGATE_BRIDGE});
    if (r.exitCode != 0) return "install-manifests: " + r.out;
    s.hostManifest = profile / "NativeMessagingHosts" / "com.kestrand.opalgate.json";
    if (!fs::is_regular_file(s.hostManifest))
      return "install-manifests wrote no " + s.hostManifest.string();

    s.browserOutput = top / "chromium.out";
    const std::vector<std::string> args{
        kChromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
        "--no-default-browser-check", "--disable-background-networking",
        "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile.string(),
        "--remote-debugging-pipe", "--load-extension=" + (out / "extension" / "chromium").string(),
        // A name the content script does not run on, served by the same server.
        "--host-resolver-rules=MAP plain.test 127.0.0.1", "about:blank"};
    if (!s.browser.Start(args, s.browserOutput)) return "Chromium did not start";

    // The extension is ready once its worker runs.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    const std::string workerPrefix = std::string("chrome-extension://") + kExtensionId + "/";
    while (Clock::now() < deadline) {
      const json targets = s.browser.Call("Target.getTargets");
      if (targets.is_null() && !s.browser.LastError().empty())
        return "Target.getTargets: " + s.browser.LastError();
      if (targets.is_object())
        for (const json& t : targets.value("targetInfos", json::array()))
          if (t.value("type", "") == "service_worker" &&
              t.value("url", "").rfind(workerPrefix, 0) == 0)
            return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "the extension's service worker did not start";
  }

  // Opens `url` in a new tab and waits until it has loaded; returns the
  // session to evaluate in.
  static std::string openPage(const std::string& url) {
    Chromium& b = shared->browser;
    const json created = b.Call("Target.createTarget", {{"url", url}});
    if (!created.is_object()) return "";
    shared->tabs.push_back(created.value("targetId", ""));
    const json attached =
        b.Call("Target.attachToTarget", {{"targetId", created["targetId"]}, {"flatten", true}});
    if (!attached.is_object()) return "";
    const std::string session = attached.value("sessionId", "");
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
      const json ready = evaluate(session, "document.readyState === 'complete' && location.href");
      if (ready.is_string() && ready.get<std::string>() == url) return session;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
  }

  // The value of `expression` (awaited when it is a promise), or null.
  static json evaluate(const std::string& session, const std::string& expression) {
    const json r = shared->browser.Call(
        "Runtime.evaluate",
        {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}}, session);
    if (!r.is_object() || r.contains("exceptionDetails")) return nullptr;
    return r["result"].value("value", json());
  }

  // The page's answers to `calls` ([["METHOD", arg...], ...]) as a JSON array.
  static json runCalls(const std::string& session, const json& calls) {
    const json text = evaluate(session, "runCalls(" + calls.dump() + ")");
    return text.is_string() ? json::parse(text.get<std::string>(), nullptr, false) : json();
  }

  static std::string url(const char* host, const char* path) {
    return std::string("http://") + host + ":" + std::to_string(shared->server.Port()) + path;
  }

  static void insertFreshToken() {
    std::string error;
    ASSERT_TRUE(shared->machine.InsertFreshToken(&error)) << error;
  }

  static std::vector<std::string> logLines() { return shared->machine.LogLines(); }
  static std::string connKey(const std::string& line) { return kse2e::ConnKey(line); }
};

TEST_F(BridgeEndToEnd, AllowedPageGetsWhatTheCommandLineHostGives) {
  const json calls = {{"GetDeviceCount"},
                      {"getAllCertCn"},
                      {"GetCertDN", kCn},
                      {"HCOMGetCertSerial", kCn},
                      {"HCOMGetETime", kCn},
                      // The right PIN first: after a wrong one the bridge makes the page wait.
                      {"VerifyPin", kCn, kUserPin},
                      {"getPinInfoByCN", kCn},
                      {"VerifyPin", kCn, "11112222"},
                      {"getPinInfoByCN", kCn}};

  // What the command-line host gives on a fresh token.
  insertFreshToken();
  json expected;
  const std::string error = shared->machine.SessionAnswers(calls, &expected);
  ASSERT_EQ(error, "");
  // The token was seen and its certificate read; the right PIN passed where
  // the wrong one failed.
  EXPECT_EQ(expected[0], json({{"hr", "S_OK"}, {"result", 1}}));
  EXPECT_NE(expected[1].value("result", "").find(kCn), std::string::npos) << expected[1];
  EXPECT_NE(expected[2].value("result", "").find(kCn), std::string::npos) << expected[2];
  EXPECT_EQ(expected[3].value("result", ""), "7e11a5");
  EXPECT_NE(expected[5], expected[7]);
  EXPECT_NE(expected[6], expected[8]);

  // The same calls from the allowed page on the same fresh token.
  insertFreshToken();
  const std::string session = openPage(url("127.0.0.1", "/page.html"));
  ASSERT_NE(session, "") << shared->browser.LastError();
  const json got = runCalls(session, calls);
  EXPECT_EQ(got, expected);

  // The log names the methods and result codes, never the PIN.
  const std::string log = ReadFile(shared->machine.log);
  EXPECT_NE(log.find("call VerifyPin"), std::string::npos) << log;
  EXPECT_EQ(log.find(kUserPin), std::string::npos);
  EXPECT_EQ(log.find("11112222"), std::string::npos);
}

TEST_F(BridgeEndToEnd, PageOfAnotherOriginIsRefused) {
  const std::string session = openPage(url("localhost", "/page.html"));
  ASSERT_NE(session, "") << shared->browser.LastError();
  const json got = runCalls(session, {{"GetDeviceCount"}, {"VerifyPin", kCn, kUserPin}});
  const json refused = {{"error", "origin-refused"}};
  EXPECT_EQ(got, json::array({refused, refused}));

  // The host refused the connection and created no control for it.
  std::set<std::string> refusedConns;
  const std::string opened = " open " + url("localhost", "") + " ";
  for (const std::string& line : logLines())
    if (line.find(opened) != std::string::npos) refusedConns.insert(connKey(line));
  ASSERT_FALSE(refusedConns.empty()) << ReadFile(shared->machine.log);
  for (const std::string& line : logLines()) {
    if (!refusedConns.count(connKey(line))) continue;
    SCOPED_TRACE(line);
    EXPECT_EQ(line.find("control"), std::string::npos);
    EXPECT_EQ(line.find("hr="), std::string::npos);
    if (line.find(opened) != std::string::npos) {
      EXPECT_NE(line.find("refused"), std::string::npos);
    }
  }
}

TEST_F(BridgeEndToEnd, ForeignFrameForgingThePagesMessagesGetsNoAnswer) {
  const std::string session = openPage(url("127.0.0.1", "/parent.html"));
  ASSERT_NE(session, "") << shared->browser.LastError();
  const json text = evaluate(session, "forge()");
  ASSERT_TRUE(text.is_string());
  const json got = json::parse(text.get<std::string>(), nullptr, false);
  ASSERT_TRUE(got.is_object()) << text;
  EXPECT_EQ(got["posted"], true);  // the frame did post its forgeries
  // Only the parent's own ping and call were answered (opalgate.js numbers
  // them 1 and 2; the frame's forged call 1 would show as a second answer 1).
  const json own = {{{"channel", "opalgate-extension"},
                     {"type", "pong"},
                     {"id", 1},
                     {"version", 1},
                     {"extension", KS_PROJECT_VERSION}},
                    {{"channel", "opalgate-extension"},
                     {"type", "result"},
                     {"id", 2},
                     {"hr", "S_OK"},
                     {"result", 1}}};
  EXPECT_EQ(got["answers"], own) << text;
  EXPECT_EQ(got["own"], json({{"hr", "S_OK"}, {"result", 1}}));
  EXPECT_EQ(ReadFile(shared->machine.log).find("GetCntlVersion"), std::string::npos);
}

TEST_F(BridgeEndToEnd, ClosingThePageClosesItsConnection) {
  const std::string session = openPage(url("127.0.0.1", "/page.html"));
  ASSERT_NE(session, "") << shared->browser.LastError();
  ASSERT_EQ(runCalls(session, {{"GetDeviceCount"}}),
            json::array({{{"hr", "S_OK"}, {"result", 1}}}));
  std::string conn;
  for (const std::string& line : logLines())
    if (line.find(" open " + url("127.0.0.1", "") + " allowed") != std::string::npos)
      conn = connKey(line);
  ASSERT_FALSE(conn.empty()) << ReadFile(shared->machine.log);

  closeTabs();
  bool closed = false;
  for (int i = 0; i < 100 && !closed; ++i) {
    for (const std::string& line : logLines())
      closed = closed || (connKey(line) == conn && line.ends_with(" close"));
    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(closed) << conn << "\n" << ReadFile(shared->machine.log);
}

// Malformed calls are refused where they are first seen (the library, the
// worker, the host) and leave the page's connection working.
TEST_F(BridgeEndToEnd, MalformedCallsGetBadMessage) {
  const std::string session = openPage(url("127.0.0.1", "/page.html"));
  ASSERT_NE(session, "") << shared->browser.LastError();
  const json badMessage = {{"error", "bad-message"}};
  const json got =
      runCalls(session, {{"VerifyPin", kCn},                        // a required argument left out
                         {"GetCertDN", std::string(70000, 'x')},    // more than 64 KiB
                         {"GetLastErrorString", json::array({1})},  // no VARIANT holds an array
                         {"GetLastErrorString"}});                  // the optional one left out
  ASSERT_TRUE(got.is_array() && got.size() == 4) << got;
  EXPECT_EQ(got[0], badMessage);
  EXPECT_EQ(got[1], badMessage);
  EXPECT_EQ(got[2], badMessage);
  EXPECT_EQ(got[3], json({{"hr", "S_OK"}, {"result", ""}}));
}

// A second copy of the library leaves the first in charge, so the two never
// take each other's answers.
TEST_F(BridgeEndToEnd, LibraryLoadedTwiceKeepsOneInstance) {
  const std::string session = openPage(url("127.0.0.1", "/page.html"));
  ASSERT_NE(session, "") << shared->browser.LastError();
  const json same = evaluate(session, R"((async () => {
    const first = opalgate;
    const again = document.createElement("script");
    again.src = "/opalgate.js?again";
    await new Promise((loaded) => { again.onload = loaded; document.head.appendChild(again); });
    return opalgate === first;
  })())");
  EXPECT_EQ(same, true);
  EXPECT_EQ(runCalls(session, {{"GetDeviceCount"}, {"GetDeviceCount"}}),
            json::array({{{"hr", "S_OK"}, {"result", 1}}, {{"hr", "S_OK"}, {"result", 1}}}));
}

TEST_F(BridgeEndToEnd, PageWithoutTheExtensionGetsNoExtension) {
  const std::string session = openPage(url("plain.test", "/page.html"));
  ASSERT_NE(session, "") << shared->browser.LastError();
  EXPECT_EQ(runCalls(session, {{"GetDeviceCount"}}), json::array({{{"error", "no-extension"}}}));
}

// A host that ended is reported as no-host, and started again on a later
// call once it can be.
TEST_F(BridgeEndToEnd, HostThatEndedGivesNoHostUntilItCanStartAgain) {
  const std::string session = openPage(url("127.0.0.1", "/page.html"));
  ASSERT_NE(session, "") << shared->browser.LastError();
  const json one = {{"hr", "S_OK"}, {"result", 1}};
  ASSERT_EQ(runCalls(session, {{"GetDeviceCount"}}), json::array({one}));

  // The running host's process id, from its latest log line.
  std::string pid;
  for (const std::string& line : logLines()) {
    std::istringstream in(line);
    std::string stamp, tag;
    if (in >> stamp >> tag && tag.size() > 2 && tag.front() == '[' && tag.back() == ']')
      pid = tag.substr(1, tag.size() - 2);
  }
  ASSERT_FALSE(pid.empty()) << ReadFile(shared->machine.log);
  std::error_code ec;
  ASSERT_TRUE(fs::equivalent(fs::read_symlink("/proc/" + pid + "/exe", ec), OPALGATE_BRIDGE, ec))
      << pid;

  // Not installed any more, and the running one gone.
  const fs::path aside = shared->hostManifest.string() + ".aside";
  fs::rename(shared->hostManifest, aside);
  ASSERT_EQ(kill(std::stoi(pid), SIGKILL), 0);
  const json noHost = {{"error", "no-host"}};
  EXPECT_EQ(runCalls(session, {{"GetDeviceCount"}, {"GetDeviceCount"}}),
            json::array({noHost, noHost}));

  fs::rename(aside, shared->hostManifest);
  EXPECT_EQ(runCalls(session, {{"GetDeviceCount"}}), json::array({one}));
}

// The sample page: what it shows of the token, read from its DOM.
class SamplePage : public BridgeEndToEnd {
 protected:
  // Waits until `expression` is true in the page (false after 15 s).
  static bool waitFor(const std::string& session, const std::string& expression) {
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    while (Clock::now() < deadline) {
      if (evaluate(session, expression) == json(true)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // The texts of the rows of a table's body.
  static json rows(const std::string& session, const std::string& table) {
    const json text =
        evaluate(session, "JSON.stringify([...document.querySelectorAll('#" + table +
                              " tbody tr')].map((r) => [...r.cells].map((c) => c.textContent)))");
    return text.is_string() ? json::parse(text.get<std::string>(), nullptr, false) : json();
  }
  static std::string text(const std::string& session, const std::string& id) {
    return evaluate(session, "document.getElementById('" + id + "').textContent")
        .get<std::string>();
  }
  // Types `pin` into the page's field and submits it; the result line.
  static std::string checkPinInField(const std::string& session, const std::string& pin) {
    evaluate(session, "document.getElementById('pin').value = " + json(pin).dump() +
                          "; document.getElementById('field-result').dataset.state = '';"
                          " document.getElementById('pin-check').click(); true");
    if (!waitFor(session, "document.getElementById('field-result').dataset.state === 'done'"))
      return "(no result)";
    return text(session, "field-result");
  }
  // "2034年2月28日23时59分" -> "2034-02-28 23:59", as the page writes it.
  static std::string readable(const std::string& chinese) {
    std::vector<int> n;
    int value = -1;
    for (char c : chinese + "x") {
      if (c >= '0' && c <= '9') {
        value = (value < 0 ? 0 : value * 10) + (c - '0');
      } else if (value >= 0) {
        n.push_back(value);
        value = -1;
      }
    }
    if (n.size() != 5) return chinese;
    char out[32];
    std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d", n[0], n[1], n[2], n[3], n[4]);
    return out;
  }
};

TEST_F(SamplePage, ShowsTheTokenAndItsCertificateAndChecksPins) {
  // What the page should show, from the command-line host: the dates are
  // local times.
  insertFreshToken();
  json expected;
  // Pairs would make an object, so each call is an explicit array.
  const json calls =
      json::array({json::array({"getNotAfter", "KSE2E0001"}), json::array({"HCOMGetSTime", kCn}),
                   json::array({"HCOMGetETime", kCn})});
  ASSERT_EQ(shared->machine.SessionAnswers(calls, &expected), "");
  const std::string until = expected[0].value("result", "");
  ASSERT_EQ(until.size(), 14u) << expected[0];
  const std::string untilShort = until.substr(0, 4) + "-" + until.substr(4, 2) + "-" +
                                 until.substr(6, 2) + " " + until.substr(8, 2) + ":" +
                                 until.substr(10, 2);

  insertFreshToken();
  const std::string session = openPage(url("127.0.0.1", "/sample/index.html"));
  ASSERT_NE(session, "") << shared->browser.LastError();
  ASSERT_TRUE(waitFor(session, "document.body.dataset.state === 'ready'"))
      << text(session, "problem");
  EXPECT_EQ(text(session, "status"), "One token is plugged in.");
  EXPECT_EQ(evaluate(session, "document.getElementById('problem').hidden"), true)
      << text(session, "problem");
  // One heading per column.
  EXPECT_EQ(evaluate(session, "document.querySelector('#tokens thead tr').cells.length"), 3);
  EXPECT_EQ(rows(session, "tokens"),
            json::array({{"KSE2E0001", std::string(kCn) + " (until " + untilShort + ")", "6"}}));
  EXPECT_EQ(rows(session, "certs"),
            json::array({{kCn, "7e11a5", readable(expected[1].value("result", "")),
                          readable(expected[2].value("result", ""))}}));
  EXPECT_EQ(
      evaluate(session, "[...document.getElementById('pin-cert').options].map((o) => o.value)"),
      json::array({kCn}));

  // The page's own field: a wrong PIN tells the attempts left, the right one
  // passes, and the field never keeps the PIN.
  EXPECT_EQ(checkPinInField(session, kse2e::Machine::kWrongPin), "Wrong PIN. 5 attempts left.");
  EXPECT_EQ(evaluate(session, "document.getElementById('pin').value"), "");
  ASSERT_TRUE(waitFor(session, "document.body.dataset.state === 'ready'"));
  EXPECT_EQ(rows(session, "tokens")[0][2], "5");
  // The bridge holds this site's next PIN back for a moment after a wrong
  // one; the page says so, and the token is not asked meanwhile.
  std::string answer = checkPinInField(session, kUserPin);
  for (int i = 0; i < 40 && answer.find("wait") != std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    answer = checkPinInField(session, kUserPin);
  }
  EXPECT_EQ(answer, "PIN accepted.");

  // The control's own window, cancelled by this machine's answers.
  evaluate(session, "document.getElementById('pin-dialog').click(); true");
  ASSERT_TRUE(
      waitFor(session, "document.getElementById('dialog-result').dataset.state === 'done'"));
  EXPECT_EQ(text(session, "dialog-result"), "You cancelled the PIN window.");
}

TEST_F(SamplePage, TellsTheUserToPlugTheTokenInAndSeesItWhenAskedAgain) {
  std::error_code ec;
  fs::remove(softcard::ReaderImagePath(kse2e::Machine::kReader), ec);
  const std::string session = openPage(url("127.0.0.1", "/sample/index.html"));
  ASSERT_NE(session, "") << shared->browser.LastError();
  // The control hears of the removal from the reader a moment later.
  ASSERT_TRUE(waitFor(session, R"((() => {
    if (document.body.dataset.state !== 'ready') return false;
    if (document.getElementById('status').textContent.startsWith('No token')) return true;
    document.getElementById('refresh').click();
    return false;
  })())"));
  EXPECT_EQ(text(session, "status"), "No token is plugged in. Plug it in and press “Look again”.");
  EXPECT_EQ(rows(session, "certs"), json::array({{"No certificate"}}));
  EXPECT_EQ(evaluate(session, "document.getElementById('problem').hidden"), true);

  insertFreshToken();
  ASSERT_TRUE(waitFor(session, R"((() => {
    if (document.body.dataset.state !== 'ready') return false;
    if (document.getElementById('status').textContent.startsWith('One token')) return true;
    document.getElementById('refresh').click();
    return false;
  })())"));
  EXPECT_EQ(rows(session, "certs")[0][0], kCn);
}

TEST_F(SamplePage, TellsTheUserWhenTheSiteIsNotAllowed) {
  const std::string session = openPage(url("localhost", "/sample/index.html"));
  ASSERT_NE(session, "") << shared->browser.LastError();
  ASSERT_TRUE(waitFor(session, "document.body.dataset.state === 'ready'"));
  EXPECT_EQ(text(session, "status"), "The token could not be read.");
  EXPECT_EQ(evaluate(session, "document.getElementById('problem').hidden"), false);
  EXPECT_EQ(text(session, "problem"),
            "This site is not allowed to use your token. Your bank's set-up adds it to the token "
            "software's list of "
            "sites.");
  EXPECT_EQ(rows(session, "certs"), json::array());
}

// "Log in with the token" and "Sign this payment" reach the token's own PIN
// window (cancelled by this machine's answers) and say so; the page never
// holds a PIN field for them.
TEST_F(SamplePage, LogsInAndSignsThroughTheTokensOwnWindow) {
  insertFreshToken();
  const std::string session = openPage(url("127.0.0.1", "/sample/index.html"));
  ASSERT_NE(session, "") << shared->browser.LastError();
  ASSERT_TRUE(waitFor(session, "document.body.dataset.state === 'ready'"));
  for (const auto& [button, result] :
       {std::pair{"login", "login-result"}, {"sign", "sign-result"}}) {
    SCOPED_TRACE(button);
    EXPECT_EQ(text(session, button),
              std::string(button) == "login" ? "Log in with the token" : "Sign this payment");
    evaluate(session, std::string("document.getElementById('") + button + "').click(); true");
    ASSERT_TRUE(waitFor(session, std::string("document.getElementById('") + result +
                                     "').dataset.state === 'done'"));
    EXPECT_EQ(text(session, result), "You cancelled in the token's window.");
  }
  const std::string log = ReadFile(shared->machine.log);
  EXPECT_NE(log.find("call authenticate signature: cancelled"), std::string::npos) << log;
  EXPECT_NE(log.find("call sign signature: cancelled"), std::string::npos) << log;
}

}  // namespace
