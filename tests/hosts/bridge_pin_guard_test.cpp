// Pages and PINs through the bridge: a wrong answer makes the origin wait
// longer each time, and a page never spends the token's last attempt.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge_session.h"

namespace {

namespace bridge = opalgate::bridge;
using nlohmann::json;
using opalgate::client::Arg;
using opalgate::client::CallResult;

// One software token as the control's PIN services see it, with the
// control's gate: before each comparison it asks the bridge's rule with the
// attempts left, and reports how the comparison went.
struct FakeToken {
  std::string pin = "246810";
  int retries = 6;
  int maxRetries = 6;
  int tokens = 1;                  // tokens inserted
  int keep = 0;                    // what the bridge told the control
  int compared = 0;                // PINs the token compared
  bool failAll = false;            // every method fails without comparing
  bridge::PinReport report;        // since the bridge last asked
  std::vector<std::string> calls;  // every method the control was asked

  CallResult number(long n, HRESULT hr = S_OK) {
    CallResult r;
    r.hr = hr;
    r.hasResult = true;
    r.result = n;
    return r;
  }
  CallResult text(const std::string& t, HRESULT hr) {
    CallResult r;
    r.hr = hr;
    r.hasResult = true;
    r.result = t;
    return r;
  }
  // Checks a PIN as a chip does: a locked PIN spends nothing.
  bool verify(const Arg& given) {
    if (!bridge::PagesMaySpend(retries, keep)) {
      report.keptWith = retries;
      return false;
    }
    if (retries == 0) return false;
    ++compared;
    if (std::string(given.text.data(), given.text.size()) == pin) {
      retries = maxRetries;
      report.right = true;
      return true;
    }
    --retries;
    report.wrong = true;
    return false;
  }
  CallResult Call(const std::string& method, const std::vector<Arg>& args) {
    calls.push_back(method);
    if (failAll) return number(-1, S_FALSE);
    if (method == "GetDeviceCount") return number(tokens);
    if (method == "getPinInfo" || method == "getPinInfoByCN" || method == "getPinInfoBySN")
      return tokens == 1 ? number(retries) : number(-1, S_FALSE);
    if (method == "VerifyPin") return verify(args.at(1)) ? number(0) : number(-1, S_FALSE);
    if (method == "changePassword") {
      CallResult r;
      r.hr = verify(args.at(1)) ? S_OK : S_FALSE;
      return r;
    }
    if (method == "Login") {
      if (verify(args.at(0))) return text("0", S_OK);
      return text(retries == 0 ? "221" : std::to_string(200 + retries), S_FALSE);
    }
    if (method == "LoginToken" || method == "CheckUserPin" || method == "VerifyUserPin")
      return verify(args.at(0)) ? number(0) : number(-1, S_FALSE);
    return number(0);
  }
};

class TokenControl final : public bridge::BridgeControl {
 public:
  explicit TokenControl(FakeToken& token) : token_(token) {}
  CallResult Call(const opalgate::MethodInfo& method, const std::vector<Arg>& args) override {
    return token_.Call(method.name, args);
  }
  void KeepPinAttempts(int attempts) override { token_.keep = attempts; }
  bridge::PinReport TakePinReport() override { return std::exchange(token_.report, {}); }

 private:
  FakeToken& token_;
};

struct TokenMaker : bridge::ControlMaker {
  FakeToken token;
  std::unique_ptr<bridge::BridgeControl> Create(const std::string&, std::string*) override {
    return std::make_unique<TokenControl>(token);
  }
};

class BridgePins : public ::testing::Test {
 protected:
  void SetUp() override {
    session.GuardPins(
        bridge::PinGuardSettings{}, [this] { return nowMs; },
        [this](const std::string& origin, int left) {
          notices.push_back(origin + " " + std::to_string(left));
        });
    receive({{"type", "hello"}, {"version", 1}});
    open(1, "https://bank.example");
    open(2, "https://pay.example");
    sent.clear();
  }
  void receive(const json& message) {
    session.Receive({bridge::Frame::Kind::Message, message.dump(), 0});
  }
  void open(int conn, const std::string& origin) {
    receive({{"type", "open"}, {"conn", conn}, {"origin", origin}});
  }
  // One call, run at once; its answer.
  json call(int conn, const std::string& method, json args) {
    sent.clear();
    receive(
        {{"type", "call"}, {"conn", conn}, {"id", ++lastId}, {"method", method}, {"args", args}});
    session.RunPending();
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? json() : sent.back();
  }
  json verify(int conn, const std::string& pin) { return call(conn, "VerifyPin", {"Alice", pin}); }
  static std::string outcome(const json& reply) {
    return reply["type"] == "error" ? reply["error"].get<std::string>()
                                    : reply["hr"].get<std::string>();
  }

  TokenMaker maker;
  FakeToken& token = maker.token;
  std::vector<json> sent;
  std::vector<std::string> notices;
  int64_t nowMs = 1000000;
  int lastId = 0;
  bridge::Session session{
      maker,
      [] { return bridge::OriginPolicy("https://bank.example, https://pay.example", false); },
      [this](const std::string& m) { sent.push_back(json::parse(m)); }};
};

// A page firing wrong PINs as fast as it can gets one try per growing wait,
// and the token is left with its last attempt for the holder.
TEST_F(BridgePins, AGuessingPageIsPacedAndCannotLockTheToken) {
  std::vector<std::string> outcomes;
  for (int i = 0; i < 40; ++i) {
    outcomes.push_back(outcome(verify(1, "00000" + std::to_string(i % 10))));
    nowMs += 12;  // 40 calls in half a second
  }
  EXPECT_EQ(outcomes[0], "S_FALSE");
  EXPECT_EQ(outcomes[1], "pin-wait");
  EXPECT_EQ(token.retries, 5) << "one wrong answer in half a second";

  // Waiting the doubling delays lets the page go on, until one attempt is left.
  const struct {
    int64_t waitMs;
    const char* outcome;
    int retriesAfter;
  } steps[] = {
      {1000, "S_FALSE", 4},   // the first delay (1 s) is over
      {1999, "pin-wait", 4},  // second delay: 2 s
      {1, "S_FALSE", 3},
      {4000, "S_FALSE", 2},
      {8000, "S_FALSE", 1},
      {16000, "pin-last-attempt", 1},  // the last attempt is the holder's
      {600000, "pin-last-attempt", 1},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.waitMs);
    nowMs += s.waitMs;
    EXPECT_EQ(outcome(verify(1, "999999")), s.outcome);
    EXPECT_EQ(token.retries, s.retriesAfter);
  }
  EXPECT_EQ(notices,
            (std::vector<std::string>{"https://bank.example 1", "https://bank.example 1"}));
  // Even the right PIN: the page cannot know it is right without spending.
  EXPECT_EQ(outcome(verify(1, token.pin)), "pin-last-attempt");
  EXPECT_EQ(token.retries, 1);
}

TEST_F(BridgePins, DelaysAreKeptPerOriginAndClearedByARightPin) {
  EXPECT_EQ(outcome(verify(1, "111111")), "S_FALSE");
  EXPECT_EQ(outcome(verify(1, token.pin)), "pin-wait");
  // Another origin is not held up by the first one's mistake; other methods never wait.
  EXPECT_EQ(outcome(verify(2, token.pin)), "S_OK");
  EXPECT_EQ(outcome(call(1, "GetDeviceCount", json::array())), "S_OK");
  nowMs += 1000;
  EXPECT_EQ(outcome(verify(1, token.pin)), "S_OK");
  // After the right PIN the next mistake starts again from the first delay.
  EXPECT_EQ(outcome(verify(1, "111111")), "S_FALSE");
  nowMs += 1000;
  EXPECT_EQ(outcome(verify(1, "111111")), "S_FALSE");
  nowMs += 1999;
  EXPECT_EQ(outcome(verify(1, "111111")), "pin-wait");
  const json wait = verify(1, "111111");
  EXPECT_NE(wait["message"].get<std::string>().find("wait 1 ms"), std::string::npos) << wait;
}

// Every method that checks a PIN from the page is guarded, each on the
// token it would use; with the holder's last attempt nothing reaches the PIN check.
TEST_F(BridgePins, EveryPinBearingMethodKeepsTheLastAttempt) {
  const struct {
    const char* method;
    json args;
  } methods[] = {
      {"VerifyPin", {"Alice", "999999"}}, {"changePassword", {"KS0001", "999999", "13579135"}},
      {"LoginToken", {"999999"}},         {"CheckUserPin", {"999999"}},
      {"VerifyUserPin", {"999999", ""}},  {"Login", {"999999"}},
  };
  for (const auto& m : methods) {
    SCOPED_TRACE(m.method);
    token.retries = 2;
    nowMs += 600000;
    EXPECT_EQ(outcome(call(1, m.method, m.args)), "S_FALSE");
    EXPECT_EQ(token.retries, 1);
    nowMs += 600000;
    const int compared = token.compared;
    EXPECT_EQ(outcome(call(1, m.method, m.args)), "pin-last-attempt");
    EXPECT_EQ(token.retries, 1);
    EXPECT_EQ(token.compared, compared);
  }
  // A locked token spends nothing: the page gets the control's own answer.
  token.retries = 0;
  nowMs += 600000;
  EXPECT_EQ(call(1, "Login", {"999999"})["result"], "221");
}

// The bridge asks the control nothing of its own around a call (with several
// tokens that would show the chooser): the control asks it back, on the token
// the holder chose. A failure the control reports nothing about is paced.
TEST_F(BridgePins, TheBridgeMakesNoCallsOfItsOwn) {
  token.tokens = 2;
  token.calls.clear();
  EXPECT_EQ(outcome(call(1, "LoginToken", {"999999"})), "S_FALSE");
  EXPECT_EQ(token.calls, (std::vector<std::string>{"LoginToken"}));
  EXPECT_EQ(outcome(call(1, "LoginToken", {"999999"})), "pin-wait");
  token.failAll = true;
  EXPECT_EQ(outcome(call(2, "LoginToken", {"999999"})), "S_FALSE");
  EXPECT_EQ(outcome(call(2, "LoginToken", {"999999"})), "pin-wait");
}

// Every method whose row in the list says it can make the token compare a PIN
// is paced after a failure; the others never wait.
TEST_F(BridgePins, PacingFollowsTheMethodList) {
  token.failAll = true;
  for (const opalgate::MethodInfo& m : opalgate::Methods()) {
    SCOPED_TRACE(m.name);
    nowMs += 600000;
    json args = json::array();
    for (size_t i = 0; i < m.RequiredInputCount(); ++i) args.push_back("999999");
    call(1, m.name, args);
    EXPECT_EQ(outcome(call(1, m.name, args)) == "pin-wait", m.ComparesPin());
  }
}

TEST(BridgePinSettings, ReadFromWebBridgeWithFloors) {
  char dir[] = "/tmp/ks-bridge-pins-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  const std::string ini = std::string(dir) + "/RUControl.ini";
  const struct {
    const char* section;
    int64_t delay, delayMax;
    int keep;
  } cases[] = {
      {"", 1000, 60000, 1},
      {"PinDelay=250\nPinDelayMax=5000\nPinKeepAttempts=2\n", 250, 5000, 2},
      {"PinDelay=0\nPinDelayMax=-5\nPinKeepAttempts=0\n", 100, 100, 1},
      {"PinDelay=3000\nPinDelayMax=10\n", 3000, 3000, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.section);
    std::ofstream(ini) << "[WebBridge]\nAllowedOrigins=https://bank.example\n" << c.section;
    const bridge::PinGuardSettings s = bridge::ReadBridgeSettings(ini).pins;
    EXPECT_EQ(s.delayMs, c.delay);
    EXPECT_EQ(s.delayMaxMs, c.delayMax);
    EXPECT_EQ(s.keepAttempts, c.keep);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
