// The page kit's own calls in the bridge (authenticate, getSigningCertificate,
// sign, status) with a fake control: what reaches the control, what is
// signed, the PIN rules, aborts, and the answers' shapes.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge_session.h"
#include "opalgate_web.h"
#include "platform/cert.h"
#include "platform/digest.h"
#include "web_calls.h"

namespace {

namespace bridge = opalgate::bridge;
namespace digest = plat::digest;
using nlohmann::json;

// A nonce of 48 Base64 characters and what an RS256 token over it signs for
// https://bank.example: SHA-256(origin) ‖ SHA-256(nonce), from Python's hashlib.
constexpr const char* kNonce = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlq";
// The 128 hex digits are 64 bytes: two 32-byte SHA-256 digests back to back. The test below
// compares AuthenticationValue's lowercase hex with this text as it stands.
constexpr const char* kSignedValueHex =
    "132902b8a08edf4a44394436c8effad7b223d06fd90b9a00368dcf34cfb3360b"
    "741d992fb9b7933180d87d6f5826e8ea41b037f1f186cda0b7d263e674026228";

// Binary mode keeps the DER bytes unchanged. A file that cannot be opened reads as nothing, so the
// result is then empty.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The fixture's DER certificate, read from the path the KS_TEST_CERT macro names, in the Base64
// form the answers carry. FakeWeb's default choice returns this same string, so expectations can
// compare with it directly.
std::string certificateBase64() {
  const std::string der = readFile(KS_TEST_CERT);
  return plat::cert::Base64Encode(reinterpret_cast<const uint8_t*>(der.data()), der.size());
}

// CheckNonce returns an empty string to accept and an error text to refuse. The cases bound it on
// both sides: 44 characters pass and 43 fail, one padding character passes and four fail, and 2000
// characters fail.
TEST(WebCalls, NonceMustBeLongBase64) {
  const struct {
    std::string nonce;
    bool accepted;
  } cases[] = {
      {kNonce, true},
      {std::string(44, 'A'), true},
      {std::string(40, 'A') + "AAA=", true},
      {std::string(43, 'A'), false},           // under 256 bits
      {std::string(44, 'A') + "====", false},  // padding beyond the rules
      {std::string(43, 'A') + "-", false},     // URL alphabet
      {std::string(20, 'A') + " " + std::string(23, 'A'), false},
      {std::string(44, 'A') + "\n", false},
      {std::string(2000, 'A'), false},  // longer than any server's
  };
  // The streamed CheckNonce text shows why a case was refused when the acceptance does not match.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nonce);
    EXPECT_EQ(bridge::CheckNonce(c.nonce).empty(), c.accepted) << bridge::CheckNonce(c.nonce);
  }
}

TEST(WebCalls, SignedValueIsTheTwoHashesOfTheTexts) {
  const std::vector<uint8_t> value =
      bridge::AuthenticationValue(digest::Hash::Sha256, "https://bank.example", kNonce);
  EXPECT_EQ(plat::cert::HexLower(value.data(), value.size()), kSignedValueHex);
  // Another origin or nonce signs something else; each half keeps its place.
  EXPECT_NE(bridge::AuthenticationValue(digest::Hash::Sha256, "https://bank.example.evil", kNonce),
            value);
  // SHA-384 makes two 48-byte digests, so the value is 96 bytes. Only the size is checked here.
  EXPECT_EQ(
      bridge::AuthenticationValue(digest::Hash::Sha384, "https://bank.example", kNonce).size(),
      96u);
}

// For each key kind, AuthenticationScheme gives the JOSE name or nothing, and
// SupportedSignatureAlgorithms lists the signing options. KeyKind::Other gets neither.
TEST(WebCalls, SchemesFollowTheKey) {
  using digest::KeyKind;
  const struct {
    KeyKind kind;
    const char* auth;  // "" none
    size_t signWays;
  } cases[] = {
      {KeyKind::Rsa, "RS256", 3},
      {KeyKind::EcP256, "ES256", 3},
      {KeyKind::EcP384, "ES384", 3},
      {KeyKind::Other, "", 0},
  };
  for (const auto& c : cases) {
    const digest::PublicKeyFacts key{c.kind, 0};
    const auto scheme = bridge::AuthenticationScheme(key);
    // A missing scheme is compared as "", which is what the Other case expects.
    EXPECT_EQ(scheme ? scheme->jose : "", c.auth);
    EXPECT_EQ(bridge::SupportedSignatureAlgorithms(key).size(), c.signWays);
  }
  // A padding the key cannot use is refused.
  EXPECT_FALSE(bridge::SignScheme({KeyKind::EcP256, 256}, digest::Hash::Sha256, "PKCS1.5"));
  // RSA refuses "NONE" as a padding, while PSS with SHA-512 maps to PS512.
  EXPECT_FALSE(bridge::SignScheme({KeyKind::Rsa, 2048}, digest::Hash::Sha256, "NONE"));
  EXPECT_EQ(bridge::SignScheme({KeyKind::Rsa, 2048}, digest::Hash::Sha512, "PSS")->jose, "PS512");
}

// Base64Decode returns no value to refuse. Empty text is accepted and decodes to no bytes. The
// refused cases cover a wrong padding length, data after padding, the URL alphabet and a space.
TEST(WebCalls, Base64IsReadStrictly) {
  const struct {
    const char* text;
    const char* hex;  // nullptr: refused
  } cases[] = {
      {"", ""},          {"AQID", "010203"},    {"AQI=", "0102"},  {"AQ==", "01"},
      {"AR==", nullptr},  // bits the padding leaves must be zero
      {"AQ=", nullptr},  {"AQ==AQID", nullptr}, {"A_ID", nullptr}, {"AQ I", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto bytes = digest::Base64Decode(c.text);
    ASSERT_EQ(bytes.has_value(), c.hex != nullptr);
    if (bytes) {
      EXPECT_EQ(plat::cert::HexLower(bytes->data(), bytes->size()), c.hex);
    }
  }
}

// The control's web side, scripted: what it was asked, and what it answers.
struct FakeWeb final : bridge::WebControl {
  // Each method appends its name here, "lang <tag>" for SetLanguage, so tests can compare the
  // exact order the bridge asked in.
  std::vector<std::string> asked;
  // By default the choice succeeds with the fixture certificate, and -1 means no retry count.
  Outcome chosen{opalgate::kWebOk, certificateBase64(), -1};
  // What RetriesFor reports as PIN attempts left. The default of 6 matches a fresh token in
  // FakeControl.
  int retries = 6;
  // The default Sign result: success with a fixed signature text and 6 attempts left. Tests
  // overwrite it to script failures.
  Outcome signedOutcome{opalgate::kWebOk, "c2lnbmF0dXJl", 6};
  std::string lastDigest, lastHash, lastPadding;
  long lastPurpose = -1;
  // Runs inside Sign, where messages arriving while a dialog is open are simulated.
  std::function<void()> duringSign;
  // Counts Abort calls, so tests can see whether a running dialog was told to close.
  int aborts = 0;

  void SetLanguage(const std::string& tag) override { asked.push_back("lang " + tag); }
  Outcome ChooseCertificate() override {
    asked.push_back("choose");
    return chosen;
  }
  Outcome RetriesFor(const std::string&) override {
    asked.push_back("retries");
    return {opalgate::kWebOk, "", retries};
  }
  Outcome Sign(const std::string&, const std::string& hash, const std::string& padding,
               const std::string& d, long purpose) override {
    asked.push_back("sign");
    lastHash = hash;
    lastPadding = padding;
    lastDigest = d;
    lastPurpose = purpose;
    if (duringSign) duringSign();
    return signedOutcome;
  }
  void Abort() override { ++aborts; }
};

struct WebControlStub final : bridge::BridgeControl {
  explicit WebControlStub(FakeWeb& web) : web_(web) {}
  // Generic method calls just return S_OK; every web call goes through Web() to the shared
  // FakeWeb.
  opalgate::client::CallResult Call(const opalgate::MethodInfo&,
                                    const std::vector<opalgate::client::Arg>&) override {
    opalgate::client::CallResult r;
    r.hr = S_OK;
    return r;
  }
  bridge::WebControl* Web() override { return &web_; }
  // What the control's PIN gate reports of the comparison the signature made.
  bridge::PinReport TakePinReport() override {
    bridge::PinReport r;
    // A report is given only when the last thing asked was a sign. Otherwise the default report is
    // returned, so choosing a certificate counts as no PIN comparison.
    if (web_.asked.empty() || web_.asked.back() != "sign") return r;
    // Only kWebOk counts as right and only kWebPinWrong as wrong; other statuses such as cancel
    // report neither.
    r.right = web_.signedOutcome.status == opalgate::kWebOk;
    r.wrong = web_.signedOutcome.status == opalgate::kWebPinWrong;
    return r;
  }
  FakeWeb& web_;
};

struct Maker final : bridge::ControlMaker {
  FakeWeb web;
  // Every created control wraps the same FakeWeb, so a reopened connection keeps the script and
  // the record of what was asked.
  std::unique_ptr<bridge::BridgeControl> Create(const std::string&, std::string*) override {
    return std::make_unique<WebControlStub>(web);
  }
};

class BridgeWebCalls : public ::testing::Test {
 protected:
  Maker maker;
  std::vector<json> sent;
  // The time the PIN guard reads through GuardPins. Tests move it forward to let a wait run out.
  int64_t clock = 1000;
  bridge::Session session{maker, [] { return bridge::OriginPolicy("https://bank.example", false); },
                          [this](const std::string& m) { sent.push_back(json::parse(m)); }};

  // After SetUp, conn 1 is open for an allowed origin and conn 2 for an origin the policy refuses.
  // The hello and opened answers are cleared.
  void SetUp() override {
    session.GuardPins({}, [this] { return clock; });
    receive({{"type", "hello"}, {"version", 1}});
    receive({{"type", "open"}, {"conn", 1}, {"origin", "https://bank.example"}});
    receive({{"type", "open"}, {"conn", 2}, {"origin", "https://other.example"}});
    sent.clear();
  }
  void receive(const json& m) { session.Receive({bridge::Frame::Kind::Message, m.dump(), 0}); }
  // One call, run, and its one answer.
  json run(const std::string& method, json args, int conn = 1, json extra = json::object()) {
    json m{{"type", "call"}, {"conn", conn}, {"id", 7}, {"method", method}, {"args", args}};
    m.update(extra);
    receive(m);
    session.RunPending();
    EXPECT_EQ(sent.size(), 1u);
    json answer = sent.empty() ? json() : sent.back();
    sent.clear();
    return answer;
  }
  FakeWeb& web() { return maker.web; }
};

TEST_F(BridgeWebCalls, AuthenticateSignsTheTwoHashesAndAnswersAWebEidToken) {
  // The "lang" field reaches the control as SetLanguage before anything else.
  const json answer = run("authenticate", {kNonce}, 1, {{"lang", "zh-CN"}});
  ASSERT_EQ(answer.value("type", ""), "result") << answer;
  const json token = answer["result"];
  EXPECT_EQ(token["format"], "web-eid:1.0");
  EXPECT_EQ(token["algorithm"], "RS256");  // the fixture's key is RSA
  EXPECT_EQ(token["unverifiedCertificate"], certificateBase64());
  EXPECT_EQ(token["signature"], "c2lnbmF0dXJl");
  EXPECT_EQ(token["appVersion"].get<std::string>().find("https://"), 0u);
  // The chip is given SHA-256 of the signed value (RS256 hashes what it signs).
  const std::string hex = kSignedValueHex;
  // Parses the hex two digits at a time back into the 64 signed bytes.
  std::vector<uint8_t> signedValue;
  for (size_t i = 0; i < hex.size(); i += 2)
    signedValue.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  const auto expected =
      digest::Compute(digest::Hash::Sha256, signedValue.data(), signedValue.size());
  EXPECT_EQ(web().lastDigest, plat::cert::Base64Encode(expected.data(), expected.size()));
  EXPECT_EQ(web().lastHash, "SHA-256");
  EXPECT_EQ(web().lastPadding, "PKCS1.5");
  EXPECT_EQ(web().lastPurpose, opalgate::kWebPurposeLogin);
  // Language first, then the certificate, then the PIN guard's retry check, and only then the
  // signature.
  EXPECT_EQ(web().asked, (std::vector<std::string>{"lang zh-CN", "choose", "retries", "sign"}));
}

TEST_F(BridgeWebCalls, MalformedCallsNeverReachTheControl) {
  // Base64 of 32 and 48 bytes, the digest sizes of SHA-256 and SHA-384. Pairing a size with the
  // other hash's name must be refused.
  const std::string hash32 = plat::cert::Base64Encode(std::vector<uint8_t>(32, 1).data(), 32);
  const std::string hash48 = plat::cert::Base64Encode(std::vector<uint8_t>(48, 1).data(), 48);
  const struct {
    const char* method;
    json args;
  } cases[] = {
      {"authenticate", json::array({std::string(43, 'A')})},
      {"authenticate", json::array()},
      {"authenticate", json::array({44})},
      {"sign", json::array({certificateBase64(), hash48, "SHA-256"})},  // length of another hash
      {"sign", json::array({certificateBase64(), hash32, "MD5"})},
      {"sign", json::array({certificateBase64(), "not base64!", "SHA-256"})},
      {"sign", json::array({"%%%", hash32, "SHA-256"})},
      {"getSigningCertificate", json::array({1})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const json answer = run(c.method, c.args);
    EXPECT_EQ(answer.value("error", ""), "bad-message") << answer;
  }
  // No case got as far as the control; even the language was never set.
  EXPECT_TRUE(web().asked.empty());
}

TEST_F(BridgeWebCalls, SignAndGetSigningCertificateAnswerTheirShapes) {
  const json cert = run("getSigningCertificate", json::array());
  ASSERT_EQ(cert.value("type", ""), "result") << cert;
  EXPECT_EQ(cert["result"]["certificate"], certificateBase64());
  EXPECT_EQ(
      cert["result"]["supportedSignatureAlgorithms"][0],
      json(
          {{"cryptoAlgorithm", "RSA"}, {"hashFunction", "SHA-256"}, {"paddingScheme", "PKCS1.5"}}));
  // getSigningCertificate asks no PIN.
  EXPECT_EQ(std::count(web().asked.begin(), web().asked.end(), "sign"), 0);

  // 48 bytes is SHA-384's size, so this hash passes the length check for "SHA-384".
  const std::vector<uint8_t> hash(48, 7);
  const json answer =
      run("sign", {certificateBase64(), plat::cert::Base64Encode(hash.data(), 48), "SHA-384"});
  ASSERT_EQ(answer.value("type", ""), "result") << answer;
  EXPECT_EQ(answer["result"]["signature"], "c2lnbmF0dXJl");
  EXPECT_EQ(answer["result"]["signatureAlgorithm"], json({{"cryptoAlgorithm", "RSA"},
                                                          {"hashFunction", "SHA-384"},
                                                          {"paddingScheme", "PKCS1.5"}}));
  // The page's hash goes to the chip as it is, and the dialog shows it.
  EXPECT_EQ(web().lastDigest, plat::cert::Base64Encode(hash.data(), 48));
  EXPECT_EQ(web().lastPurpose, opalgate::kWebPurposeSign);
}

TEST_F(BridgeWebCalls, ControlOutcomesBecomeTheirErrorCodes) {
  const struct {
    long status;
    int retriesLeft;
    const char* error;
  } cases[] = {
      {opalgate::kWebCancelled, -1, "user-cancelled"},
      {opalgate::kWebPinLocked, 0, "pin-locked"},
      {opalgate::kWebNoToken, -1, "no-token"},
      {opalgate::kWebTokenError, -1, "token-error"},
      {opalgate::kWebAborted, -1, "aborted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Each scripted Sign status, with its attempts left, must come back as the matching error
    // name.
    web().signedOutcome = {c.status, "", c.retriesLeft};
    EXPECT_EQ(run("authenticate", {kNonce}).value("error", ""), c.error);
  }
  web().chosen = {opalgate::kWebNoCertificate, "", -1};
  EXPECT_EQ(run("getSigningCertificate", json::array()).value("error", ""), "no-certificate");
}

TEST_F(BridgeWebCalls, WrongPinMakesTheOriginWaitWithTheWaitAsANumber) {
  // One wrong PIN, leaving 5 attempts, is reported with that count.
  web().signedOutcome = {opalgate::kWebPinWrong, "", 5};
  const json wrong = run("authenticate", {kNonce});
  EXPECT_EQ(wrong.value("error", ""), "pin-wrong");
  EXPECT_EQ(wrong.value("retriesLeft", -1), 5);
  // The token now reports 5 left, as it would after the wrong try. The guard answers pin-wait
  // without signing.
  web().retries = 5;
  const json wait = run("authenticate", {kNonce});
  EXPECT_EQ(wait.value("error", ""), "pin-wait");
  ASSERT_TRUE(wait.contains("wait") && wait["wait"].is_number_integer()) << wait;
  // Trace: the wrong try was at clock 1000, and the wait ends at 2000. At 1000 the answer is a
  // wait of 1000, at 1400 it is 600, and at 2000 the call runs.
  EXPECT_EQ(wait["wait"].get<int64_t>(), 1000);
  clock += 400;
  EXPECT_EQ(run("authenticate", {kNonce}).value("wait", 0), 600);
  clock += 600;
  web().signedOutcome = {opalgate::kWebOk, "c2ln", 6};
  EXPECT_EQ(run("authenticate", {kNonce}).value("type", ""), "result");
}

TEST_F(BridgeWebCalls, LastAttemptIsTheHolders) {
  // With one attempt left, the guard refuses before Sign. It reports the origin and count through
  // the third GuardPins argument.
  web().retries = 1;
  std::vector<std::string> told;
  session.GuardPins(
      {}, [this] { return clock; },
      [&](const std::string& origin, int left) {
        told.push_back(origin + " " + std::to_string(left));
      });
  EXPECT_EQ(run("sign", {certificateBase64(),
                         plat::cert::Base64Encode(std::vector<uint8_t>(32).data(), 32), "SHA-256"})
                .value("error", ""),
            "pin-last-attempt");
  EXPECT_EQ(std::count(web().asked.begin(), web().asked.end(), "sign"), 0);
  EXPECT_EQ(told, std::vector<std::string>{"https://bank.example 1"});
}

TEST_F(BridgeWebCalls, StatusAnswersEvenARefusedOriginAndAsksNoControl) {
  for (const auto& [conn, allowed] : {std::pair{1, true}, std::pair{2, false}}) {
    receive({{"type", "call"},
             {"conn", conn},
             {"id", 3},
             {"method", "status"},
             {"args", json::array()}});
    // Status is answered as soon as it is received, with no RunPending, and says whether the
    // origin is allowed.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["result"]["allowed"], allowed);
    EXPECT_EQ(sent[0]["result"]["host"], bridge::HostVersion());
    sent.clear();
  }
  // The refused page's own calls stay refused.
  EXPECT_EQ(run("authenticate", {kNonce}, 2).value("error", ""), "origin-refused");
  EXPECT_TRUE(web().asked.empty());
}

TEST_F(BridgeWebCalls, AbortClosesTheRunningDialogAndDropsAWaitingCall) {
  // While call 7 shows its dialog, the page gives up on it and on call 8.
  web().duringSign = [&] {
    // Call 8 only waits while call 7 runs. Aborting it drops it without touching the dialog, so
    // aborts stays 0.
    receive(
        {{"type", "call"}, {"conn", 1}, {"id", 8}, {"method", "authenticate"}, {"args", {kNonce}}});
    receive({{"type", "abort"}, {"conn", 1}, {"id", 8}});
    EXPECT_EQ(web().aborts, 0);
    // Aborting the running call asks the control to close its dialog once. The script then makes
    // Sign return kWebAborted.
    receive({{"type", "abort"}, {"conn", 1}, {"id", 7}});
    EXPECT_EQ(web().aborts, 1);
    web().signedOutcome = {opalgate::kWebAborted, "", -1};
  };
  receive(
      {{"type", "call"}, {"conn", 1}, {"id", 7}, {"method", "authenticate"}, {"args", {kNonce}}});
  session.RunPending();
  ASSERT_EQ(sent.size(), 1u) << "call 8 must never run";
  EXPECT_EQ(sent[0].value("error", ""), "aborted");
  EXPECT_EQ(std::count(web().asked.begin(), web().asked.end(), "sign"), 1);

  // A page that closes, and a browser that ends, close the dialog too.
  for (bool pageCloses : {true, false}) {
    // First the page closes conn 1 during the sign; then the whole session aborts the running
    // call.
    web().duringSign = [&] {
      if (pageCloses)
        receive({{"type", "close"}, {"conn", 1}});
      else
        session.AbortRunning();
    };
    const int before = web().aborts;
    // The first pass closed conn 1, so the second pass opens it again before calling.
    if (!pageCloses) receive({{"type", "open"}, {"conn", 1}, {"origin", "https://bank.example"}});
    receive(
        {{"type", "call"}, {"conn", 1}, {"id", 9}, {"method", "authenticate"}, {"args", {kNonce}}});
    session.RunPending();
    // Either way, Abort reaches the control exactly once more.
    EXPECT_EQ(web().aborts, before + 1) << pageCloses;
    sent.clear();
  }
}

}  // namespace
