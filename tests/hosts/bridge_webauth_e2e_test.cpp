// Logging in and signing from pages through the real extension and bridge
// in headless Chromium, against a software token whose certificate a test
// CA (made with openssl) issued. The token of authenticate() passes the
// Python reference checker for its origin and nonce only; sign()'s signature
// verifies with openssl; cancel, wrong PIN, locked PIN, no token and a
// time-out (its dialog closed) give their codes; two pages of two origins
// never see each other's last error, selection or PIN.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge_e2e_support.h"
#include "chromium_devtools.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using kse2e::Chromium;
using kse2e::ReadFile;

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kExtensionId = "ehhibkoigjohflkjpbjiombbnnmhjcod";
constexpr const char* kPin = kse2e::Machine::kUserPin;
constexpr const char* kNonce = "c2VydmVyLWlzc3VlZC1ub25jZS0wMDAwMDAwMDAwMDAwMDAwMDAwMDAx";
constexpr const char* kPayment = "Pay 120.00 EUR to Example Supplies Ltd, reference 2024-0042.";

// Each call of `calls` ([["method", arg...], ...]) in turn, awaited; its
// value or {error, wait?, retriesLeft?}.
const char* kPage = R"(<!doctype html>
<meta charset="utf-8"><title>opalgate web authentication test</title>
<script src="/opalgate.js"></script>
<script>
window.hashOf = async (text) => {
  const h = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(text));
  return btoa(String.fromCharCode(...new Uint8Array(h)));
};
window.runCalls = async (calls) => {
  const out = [];
  for (const [method, ...args] of calls) {
    try {
      out.push(await opalgate[method](...args));
    } catch (e) {
      const r = {error: e.code ?? String(e)};
      if (e.wait !== undefined) r.wait = e.wait;
      if (e.retriesLeft !== undefined) r.retriesLeft = e.retriesLeft;
      out.push(r);
    }
  }
  return JSON.stringify(out);
};
</script>
)";

int run(const std::string& command, std::string* out = nullptr) {
  const auto r = kstest::RunProcess({"/bin/sh", "-c", command + " 2>&1"});
  if (out) *out = r.out;
  return r.exitCode;
}

class BridgeWebAuthEndToEnd : public ::testing::Test {
 protected:
  struct Shared {
    kse2e::Machine machine;
    kse2e::PageServer server;
    Chromium browser;
    fs::path top, browserOutput;
    std::string setupError;
    std::vector<std::string> tabs;
  };
  static inline std::unique_ptr<Shared> shared;
  static inline bool failed = false;

  static void SetUpTestSuite() {
    if (access(kChromium, X_OK) != 0 || !kstest::SoftTokenModulesBuilt()) return;
    shared = std::make_unique<Shared>();
    shared->setupError = prepare(*shared);
  }
  static void TearDownTestSuite() {
    if (shared) {
      shared->browser.Stop();
      if (failed)
        std::cerr << "browser output (tail):\n"
                  << kse2e::Tail(ReadFile(shared->browserOutput), 8000) << "\nbridge log:\n"
                  << ReadFile(shared->machine.log);
    }
    shared.reset();
  }
  void SetUp() override {
    if (access(kChromium, X_OK) != 0) GTEST_SKIP() << kChromium << " is not installed";
    if (!shared) GTEST_SKIP() << "the software token's modules are not built";
    ASSERT_EQ(shared->setupError, "");
  }
  void TearDown() override {
    failed = failed || HasFailure();
    for (const std::string& target : shared->tabs)
      shared->browser.Call("Target.closeTarget", {{"targetId", target}});
    shared->tabs.clear();
  }

  // A CA and the holder's certificate it issues, the holder's key on the
  // token; the dialogs' answers in the order the tests below ask.
  static std::string prepare(Shared& s) {
    s.top = s.machine.root.path();
    const std::string dir = s.top.string();
    std::string out;
    if (run("cd '" + dir +
                "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem "
                "-subj '/CN=Bank Test CA' -days 3650 && "
                "openssl req -newkey rsa:2048 -nodes -keyout holder.key -out holder.csr "
                "-subj '/CN=Web Holder/O=Bank/C=CN' && "
                "openssl x509 -req -in holder.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                "-out holder.pem -days 365",
            &out) != 0)
      return "openssl: " + out;
    s.machine.containers = {
        {{"name", "web"},
         {"exchange",
          {{"pem", ReadFile(s.top / "holder.pem")}, {"keyPem", ReadFile(s.top / "holder.key")}}}}};
    const int port = s.server.Port();
    s.machine.extraOrigins = ";http://localhost:" + std::to_string(port);
    if (std::string error = s.machine.Prepare(port); !error.empty()) return error;

    const fs::path built = kstest::BuildOut();
    s.server.Add("/opalgate.js", "text/javascript", ReadFile(built / "web" / "opalgate.js"));
    s.server.Add("/page.html", "text/html; charset=utf-8", kPage);
    const fs::path profile = s.top / "chromium-profile";
    const auto r = kstest::RunProcess({OPALGATE_BRIDGE, "install-manifests", "--into",
                                       (profile / "NativeMessagingHosts").string(), "--host",
                                       OPALGATE_BRIDGE});
    if (r.exitCode != 0) return "install-manifests: " + r.out;
    s.browserOutput = s.top / "chromium.out";
    const std::vector<std::string> args{
        kChromium,
        "--headless=new",
        "--no-sandbox",
        "--disable-gpu",
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--user-data-dir=" + profile.string(),
        "--remote-debugging-pipe",
        "--load-extension=" + (built / "extension" / "chromium").string(),
        "about:blank"};
    if (!s.browser.Start(args, s.browserOutput)) return "Chromium did not start";
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    const std::string worker = std::string("chrome-extension://") + kExtensionId + "/";
    while (Clock::now() < deadline) {
      const json targets = s.browser.Call("Target.getTargets");
      if (targets.is_object())
        for (const json& t : targets.value("targetInfos", json::array()))
          if (t.value("type", "") == "service_worker" && t.value("url", "").rfind(worker, 0) == 0)
            return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "the extension's service worker did not start";
  }

  // Each test's dialogs answered from its own list: the running host (which
  // read the file when it started) goes, and the next call starts one that
  // reads `answers`. Ready once status() answers from the new host.
  static void freshHost(const std::string& session, const json& answers) {
    kstest::TempRoot::Touch(shared->machine.answers, answers.dump());
    std::map<std::string, bool> running;  // pid -> still running
    for (const std::string& line : shared->machine.LogLines()) {
      std::istringstream in(line);
      std::string stamp, tag, word;
      if (!(in >> stamp >> tag >> word) || tag.size() < 3) continue;
      const std::string pid = tag.substr(1, tag.size() - 2);
      if (word.rfind("start", 0) == 0) running[pid] = true;
      if (word == "end") running[pid] = false;
    }
    for (const auto& [pid, alive] : running) {
      std::error_code ec;
      if (!alive ||
          !fs::equivalent(fs::read_symlink("/proc/" + pid + "/exe", ec), OPALGATE_BRIDGE, ec))
        continue;
      kill(std::stoi(pid), SIGKILL);
      while (fs::exists("/proc/" + pid + "/exe"))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
      const json status = runCalls(session, {{"status"}});
      if (status.is_array() && !status.empty() && status[0].value("host", json()).is_string())
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "no new host answered";
  }

  static std::string origin(const char* host) {
    return std::string("http://") + host + ":" + std::to_string(shared->server.Port());
  }

  static std::string openPage(const char* host) {
    const std::string url = origin(host) + "/page.html";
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
      if (evaluate(session, "document.readyState === 'complete' && location.href") == json(url))
        return session;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
  }

  static json evaluate(const std::string& session, const std::string& expression) {
    const json r = shared->browser.Call(
        "Runtime.evaluate",
        {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}}, session,
        std::chrono::seconds(40));
    if (!r.is_object() || r.contains("exceptionDetails")) return nullptr;
    return r["result"].value("value", json());
  }

  static json runCalls(const std::string& session, const json& calls) {
    const json text = evaluate(session, "runCalls(" + calls.dump() + ")");
    return text.is_string() ? json::parse(text.get<std::string>(), nullptr, false) : json();
  }

  static void insertToken(unsigned retries) {
    std::string error;
    auto image = shared->machine.BuildToken(retries, &error);
    ASSERT_TRUE(image) << error;
    ASSERT_TRUE(
        softcard::SaveImageFile(softcard::ReaderImagePath(kse2e::Machine::kReader), *image, &error))
        << error;
  }

  // The reference checker's verdict on `token` for `nonce` and `origin`.
  static std::string check(const json& token, const std::string& nonce, const std::string& at) {
    const fs::path file = shared->top / "token.json";
    std::ofstream(file) << token.dump();
    std::string out;
    run("python3 '" KS_SOURCE_DIR "/tests/hosts/web/check_auth_token.py' '" + file.string() +
            "' --nonce '" + nonce + "' --origin '" + at + "' --ca '" +
            (shared->top / "ca.pem").string() + "'",
        &out);
    return out.substr(0, out.find('\n'));
  }
};

TEST_F(BridgeWebAuthEndToEnd, TwoPagesOfTwoOriginsNeverSeeEachOthersState) {
  // The first page is of the origin the later tests do not use: its failed
  // PIN-bearing call makes only that origin wait.
  const std::string first = openPage("localhost");
  const std::string second = openPage("127.0.0.1");
  ASSERT_NE(first, "");
  ASSERT_NE(second, "");
  // The first page chooses the certificate, logs in (its PIN is remembered)
  // and fails (1009).
  const json serial =
      runCalls(first, json::array({json::array({"HCOMGetCertSerial", "Web Holder"})}));
  ASSERT_TRUE(serial.is_array() && serial[0].value("hr", "") == "S_OK") << serial;
  const json firstCalls = runCalls(first, {{"HWSelectCertBySN", serial[0]["result"]},
                                           {"getCertInfo"},
                                           {"LoginToken", kPin},
                                           {"changePassword", nullptr, nullptr, nullptr},
                                           {"getErrorCode"},
                                           {"GetDeviceCount"},
                                           {"getErrorCode"}});
  ASSERT_EQ(firstCalls.size(), 7u) << firstCalls;
  EXPECT_EQ(firstCalls[1], json({{"hr", "S_OK"}, {"result", "Web Holder"}}));
  EXPECT_EQ(firstCalls[2]["result"], 0);
  EXPECT_EQ(firstCalls[4], json({{"hr", "S_OK"}, {"result", 1009}}));
  EXPECT_EQ(firstCalls[6]["result"], 1009);  // a success clears nothing within the page

  // The second page, at the same time: no error, no chosen certificate, no PIN.
  const json secondCalls = runCalls(
      second,
      {{"getErrorCode"}, {"GetLastErrorString", 0}, {"getCertInfo"}, {"ChangeLable", "Stolen"}});
  ASSERT_EQ(secondCalls.size(), 4u) << secondCalls;
  EXPECT_EQ(secondCalls[0], json({{"hr", "S_OK"}, {"result", 0}}));
  EXPECT_EQ(secondCalls[1], json({{"hr", "S_OK"}, {"result", ""}}));
  EXPECT_EQ(secondCalls[2], json({{"hr", "S_OK"}, {"result", ""}}));
  EXPECT_EQ(secondCalls[3]["result"], "306") << "the first page's PIN served another origin";
  // status() tells each page whether it may call.
  EXPECT_EQ(runCalls(second, {{"status"}})[0]["allowed"], true);
}

TEST_F(BridgeWebAuthEndToEnd, AuthenticateGivesATokenTheCheckerAcceptsAndSignVerifies) {
  insertToken(6);
  const std::string page = openPage("127.0.0.1");
  ASSERT_NE(page, "");
  freshHost(page, {{"pin", {kPin, kPin}}});
  const json got = runCalls(page, {{"authenticate", kNonce}, {"getSigningCertificate"}});
  ASSERT_EQ(got.size(), 2u) << got;
  const json& token = got[0];
  ASSERT_EQ(token.value("format", ""), "web-eid:1.0") << token;
  EXPECT_EQ(token.value("algorithm", ""), "RS256");
  const std::string verdict = check(token, kNonce, origin("127.0.0.1"));
  EXPECT_EQ(verdict.rfind("ok ", 0), 0u) << verdict;
  EXPECT_NE(verdict.find("CN=Web Holder"), std::string::npos) << verdict;
  EXPECT_EQ(check(token, kNonce, origin("localhost")).rfind("refused", 0), 0u);
  std::string otherNonce = kNonce;
  otherNonce[0] = 'd';
  EXPECT_EQ(check(token, otherNonce, origin("127.0.0.1")).rfind("refused", 0), 0u);

  // sign(): the page's SHA-256 of the payment, verified by openssl over the text.
  const std::string cert = got[1].value("certificate", "");
  ASSERT_EQ(cert, token["unverifiedCertificate"]);
  const json hash = evaluate(page, std::string("hashOf(") + json(kPayment).dump() + ")");
  ASSERT_TRUE(hash.is_string());
  const json signedAnswer = runCalls(page, {{"sign", cert, hash, "SHA-256"}})[0];
  ASSERT_TRUE(signedAnswer.contains("signature")) << signedAnswer;
  EXPECT_EQ(signedAnswer["signatureAlgorithm"], json({{"cryptoAlgorithm", "RSA"},
                                                      {"hashFunction", "SHA-256"},
                                                      {"paddingScheme", "PKCS1.5"}}));
  const std::string dir = shared->top.string();
  std::ofstream(shared->top / "payment.txt") << kPayment;
  std::ofstream(shared->top / "sig.b64") << signedAnswer["signature"].get<std::string>() << "\n";
  std::ofstream(shared->top / "cert.b64") << cert << "\n";
  std::string out;
  EXPECT_EQ(run("cd '" + dir +
                    "' && openssl base64 -d -A -in sig.b64 -out sig.bin && openssl base64 -d -A "
                    "-in cert.b64 -out cert.der && openssl x509 -inform DER -in cert.der -pubkey "
                    "-noout > pub.pem && openssl dgst -sha256 -verify pub.pem -signature sig.bin "
                    "payment.txt",
                &out),
            0)
      << out;
}

TEST_F(BridgeWebAuthEndToEnd, CancelWrongLockedNoTokenAndTimeOutGiveTheirErrors) {
  insertToken(6);
  const std::string page = openPage("127.0.0.1");
  ASSERT_NE(page, "");
  // The last answer leaves the real dialog open.
  freshHost(page, {{"pin", {nullptr, kse2e::Machine::kWrongPin, true}}});
  // Cancelled, then a wrong PIN, then at once another try: paced.
  const json authenticate = json::array({"authenticate", kNonce});
  json got = runCalls(page, json::array({authenticate, authenticate, authenticate}));
  ASSERT_EQ(got.size(), 3u) << got;
  EXPECT_EQ(got[0], json({{"error", "user-cancelled"}}));
  EXPECT_EQ(got[1], json({{"error", "pin-wrong"}, {"retriesLeft", 5}}));
  EXPECT_EQ(got[2].value("error", ""), "pin-wait");
  ASSERT_TRUE(got[2].contains("wait") && got[2]["wait"].is_number()) << got[2];
  EXPECT_GT(got[2]["wait"].get<int>(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(got[2]["wait"].get<int>() + 100));

  // A locked token is never asked (no answer of the file is used), and no token is no token.
  insertToken(0);
  EXPECT_EQ(runCalls(page, json::array({authenticate})), json::array({{{"error", "pin-locked"}}}));
  fs::remove(softcard::ReaderImagePath(kse2e::Machine::kReader));
  EXPECT_EQ(runCalls(page, json::array({authenticate})), json::array({{{"error", "no-token"}}}));

  // The real PIN dialog stays open until the page's time-out closes it; the
  // host is free for the next call at once.
  insertToken(6);
  const auto started = Clock::now();
  got = runCalls(page, {{"authenticate", kNonce, {{"timeout", 1500}}}, {"GetDeviceCount"}});
  ASSERT_EQ(got.size(), 2u) << got;
  EXPECT_EQ(got[0], json({{"error", "timeout"}}));
  EXPECT_EQ(got[1], json({{"hr", "S_OK"}, {"result", 1}}));
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
  const std::string log = ReadFile(shared->machine.log);
  EXPECT_NE(log.find("dialogs closed"), std::string::npos) << log;
  EXPECT_NE(log.find("call authenticate signature: aborted"), std::string::npos) << log;
}

}  // namespace
