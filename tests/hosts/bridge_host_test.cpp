// opalgate-bridge as the browser runs it: its manifests, the check of the
// extension that starts it, and framed sessions over pipes on a fake machine
// with the bank package and virtual tokens: compared with `opalgate session`,
// and keeping the last PIN attempts per token across processes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "plain_token.h"
#include "platform/pin_lock.h"
#include "platform/profile.h"
#include "run_process.h"
#include "softcard/reader_folder.h"
#include "softcard/token_image.h"
#include "test_root.h"

namespace {

namespace fs = std::filesystem;
using kstest::RunProcess;
using nlohmann::json;

// Frames written here, independently of the host's own encoder: a
// little-endian 32-bit length (x86-64), then the bytes.
std::string rawFrame(const std::string& body) {
  const uint32_t n = static_cast<uint32_t>(body.size());
  std::string out = {static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                     static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 24) & 0xFF)};
  return out + body;
}
std::string frame(const json& message) { return rawFrame(message.dump()); }

std::vector<json> unframe(const std::string& out) {
  std::vector<json> messages;
  size_t at = 0;
  while (at + 4 <= out.size()) {
    const auto* p = reinterpret_cast<const unsigned char*>(out.data() + at);
    const size_t n = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<size_t>(p[3]) << 24);
    if (at + 4 + n > out.size()) break;
    messages.push_back(json::parse(out.substr(at + 4, n), nullptr, false));
    at += 4 + n;
  }
  EXPECT_EQ(at, out.size()) << "standard output holds something besides whole frames";
  return messages;
}

json readJson(const fs::path& file) {
  std::ifstream in(file);
  return json::parse(in, nullptr, false);
}

kstest::ProcessResult withStderr(std::vector<std::string> argv, const std::string& input = "") {
  argv.insert(argv.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"});
  return RunProcess(argv, input);
}

TEST(BridgeManifests, SystemUserAndProfileFolders) {
  kstest::TempRoot root;
  const fs::path staged = root.path() / "stage";
  const std::string host = "/usr/bin/opalgate-bridge";
  const json chromium = {
      {"name", "com.kestrand.opalgate"},
      {"path", host},
      {"type", "stdio"},
      {"allowed_origins", {"chrome-extension://ehhibkoigjohflkjpbjiombbnnmhjcod/"}}};
  const json firefox = {{"name", "com.kestrand.opalgate"},
                        {"path", host},
                        {"type", "stdio"},
                        {"allowed_extensions", {"opalgate-bridge@kestrand"}}};
  auto same = [](json manifest, const json& expected) {
    EXPECT_TRUE(manifest["description"].is_string() &&
                !manifest["description"].get<std::string>().empty());
    manifest.erase("description");
    EXPECT_EQ(manifest, expected);
  };

  auto r = RunProcess({OPALGATE_BRIDGE, "install-manifests", "--system", "--root", staged.string(),
                       "--host", host});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  const std::map<std::string, const json*> system = {
      {"etc/chromium/native-messaging-hosts/com.kestrand.opalgate.json", &chromium},
      {"etc/opt/chrome/native-messaging-hosts/com.kestrand.opalgate.json", &chromium},
      {"usr/lib/mozilla/native-messaging-hosts/com.kestrand.opalgate.json", &firefox},
  };
  for (const auto& [file, expected] : system) {
    SCOPED_TRACE(file);
    same(readJson(staged / file), *expected);
    EXPECT_EQ(fs::status(staged / file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);
  }
  r = RunProcess({OPALGATE_BRIDGE, "uninstall-manifests", "--system", "--root", staged.string()});
  EXPECT_EQ(r.exitCode, 0);
  for (const auto& [file, expected] : system) EXPECT_FALSE(fs::exists(staged / file)) << file;

  // The user's folders, with the program's own path by default.
  const char* oldHome = std::getenv("HOME");
  const std::string savedHome = oldHome ? oldHome : "";
  setenv("HOME", (root.path() / "home").c_str(), 1);
  r = RunProcess({OPALGATE_BRIDGE, "install-manifests", "--user"});
  setenv("HOME", savedHome.c_str(), 1);
  ASSERT_EQ(r.exitCode, 0) << r.out;
  const std::string self = fs::canonical(OPALGATE_BRIDGE).string();
  json chromiumSelf = chromium, firefoxSelf = firefox;
  chromiumSelf["path"] = firefoxSelf["path"] = self;
  same(readJson(root.path() /
                "home/.config/chromium/NativeMessagingHosts/com.kestrand.opalgate.json"),
       chromiumSelf);
  same(readJson(root.path() /
                "home/.config/google-chrome/NativeMessagingHosts/com.kestrand.opalgate.json"),
       chromiumSelf);
  same(readJson(root.path() / "home/.mozilla/native-messaging-hosts/com.kestrand.opalgate.json"),
       firefoxSelf);

  // --into: a test profile's folder gets the Chromium form alone; a relative
  // host path is made absolute.
  const fs::path profile = root.path() / "profile" / "NativeMessagingHosts";
  r = RunProcess(
      {OPALGATE_BRIDGE, "install-manifests", "--into", profile.string(), "--host", host});
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(std::distance(fs::directory_iterator(profile), fs::directory_iterator()), 1);
  same(readJson(profile / "com.kestrand.opalgate.json"), chromium);

  r = RunProcess({OPALGATE_BRIDGE, "install-manifests", "--bogus"});
  EXPECT_EQ(r.exitCode, 2);
}

TEST(BridgeCaller, OnlyOurExtensionMayStartTheHost) {
  kstest::TempRoot root;
  const std::string settings = (root.path() / "none.ini").string();
  const struct {
    std::vector<std::string> callers;
    int exitCode;
  } cases[] = {
      {{}, 0},
      {{"chrome-extension://ehhibkoigjohflkjpbjiombbnnmhjcod/"}, 0},
      {{"chrome-extension://ehhibkoigjohflkjpbjiombbnnmhjcod/", "--parent-window=0"}, 0},
      {{"/usr/lib/mozilla/native-messaging-hosts/com.kestrand.opalgate.json",
        "opalgate-bridge@kestrand"},
       0},
      {{"chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/"}, 1},
      {{"chrome-extension://ehhibkoigjohflkjpbjiombbnnmhjcodx/"}, 1},
      {{"/usr/lib/mozilla/native-messaging-hosts/com.kestrand.opalgate.json", "other@example.org"},
       1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {OPALGATE_BRIDGE, "--settings", settings};
    argv.insert(argv.end(), c.callers.begin(), c.callers.end());
    SCOPED_TRACE(c.callers.empty() ? "no caller" : c.callers.back());
    auto r = withStderr(argv, frame(json{{"type", "hello"}, {"version", 1}}));
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out;
    if (c.exitCode == 1) {
      EXPECT_NE(r.out.find("opalgate-bridge: refusing to serve"), std::string::npos) << r.out;
    }
  }
}

class BridgeHost : public ::testing::Test {
 protected:
  kstest::TempRoot root;
  fs::path module = root.path() / "browser" / "Opalgate20961.so";
  fs::path log = root.path() / "bridge.log";

  void SetUp() override {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    fs::create_directories(module.parent_path());
    fs::copy_file(OPALGATE_MODULE, module);
  }

  kstest::ProcessResult bridge(const std::string& input, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {OPALGATE_BRIDGE, "--module", module.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return RunProcess(argv, input);
  }
};

TEST_F(BridgeHost, HandshakeAndBadInput) {
  const fs::path settings = root.path() / "settings.ini";
  kstest::TempRoot::Touch(settings, "[WebBridge]\nAllowedOrigins=https://bank.example\n");
  const std::string oversized = rawFrame(std::string(65537, ' '));
  // Not JSON before the greeting, then the greeting, an oversized frame, a
  // non-UTF-8 one, and input that ends inside a frame.
  auto r =
      bridge(rawFrame("{\"type\":") + frame(json{{"type", "hello"}, {"version", 1}}) + oversized +
                 rawFrame("\"\xff\"") +
                 frame(json{{"type", "open"}, {"conn", 1}, {"origin", "https://bank.example"}}) +
                 std::string("\x10\x00\x00\x00{\"ty", 8),
             {"--settings", settings.string()});
  EXPECT_EQ(r.exitCode, 0);
  auto replies = unframe(r.out);
  ASSERT_EQ(replies.size(), 6u);
  EXPECT_EQ(replies[0]["error"], "bad-message");
  EXPECT_EQ(replies[1], json::parse(R"({"type":"hello","version":1,"host":"opalgate-bridge"})"));
  for (int i : {2, 3, 5}) {
    EXPECT_EQ(replies[i]["error"], "bad-message") << i;
    EXPECT_FALSE(replies[i].contains("conn"));
  }
  EXPECT_EQ(replies[4], json::parse(R"({"type":"opened","conn":1})"));

  // Another version: answered, and the host ends without reading on.
  r = bridge(frame(json{{"type", "hello"}, {"version", 2}}) +
             frame(json{{"type", "hello"}, {"version", 1}}));
  EXPECT_EQ(r.exitCode, 1);
  replies = unframe(r.out);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["error"], "version");
}

// The same calls through the bridge and through `opalgate session` give the
// same codes and values; the token chooser's answer comes from the scripted
// answers, as the control's dialogs would.
TEST_F(BridgeHost, CallsMatchTheCommandLineSession) {
  if (!kstest::SoftTokenModulesBuilt())
    GTEST_SKIP() << "the software token's modules are not built";
  // The deployment's settings, copied into the package's RUControl.ini.
  const fs::path deployment = root.path() / "deployment.ini";
  kstest::TempRoot::Touch(
      deployment,
      "[WebBridge]\r\nAllowedOrigins = https://bank.example, https://pay.example:8443\r\n"
      "AllowLocalHttp=1\r\nLogFile=" +
          log.string() + "\r\n");
  auto r = RunProcess({INSTALL_BANK_PACKAGE, "--from", kstest::BuildOut().string(), "--settings",
                       deployment.string()});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  const std::string ini =
      (root.programFiles() / "RUCSP20961" / "RUCSP20961" / "RUControl.ini").string();
  char value[256];
  plat::GetProfileString("WebBridge", "AllowedOrigins", "", value, sizeof value, ini);
  EXPECT_STREQ(value, "https://bank.example, https://pay.example:8443");
  EXPECT_EQ(plat::GetProfileInt("WebBridge", "AllowLocalHttp", 0, ini), 1u);
  plat::GetProfileString("WebBridge", "LogFile", "", value, sizeof value, ini);
  EXPECT_EQ(value, log.string());

  ASSERT_TRUE(
      kstest::InsertPlainToken("Reader A", "KSA0001", "0011223344556677", "Alpha", "11111111"));

  const fs::path answers = root.path() / "answers.json";
  kstest::TempRoot::Touch(answers, R"({"token": ["Reader A"]})");

  const std::vector<json> calls = {
      json::array({"GetDeviceCount"}),
      json::array({"getAllCertCn"}),
      json::array({"HWSelectKey"}),
      json::array({"HCOMGetKeySerial"}),
      json::array({"GetLastErrorString", 1006}),
      json::array({"getErrorCode"}),
      // Arguments are converted as VariantChangeType converts them, the same in both hosts.
      json::array({"GetLastErrorString", "1006"}),
      json::array({"GetLastErrorString", 1005.6}),
      json::array({"GetLastErrorString", "Alice"}),
      json::array({"GetLastErrorString", 1e10}),
      json::array({"GetLastErrorString", true}),
      json::array({"HCOMGetCertSerial", 123456}),
  };
  std::string sessionInput;
  for (const json& c : calls) sessionInput += c.dump() + "\n";
  r = RunProcess(
      {OPALGATE_HOST, "--module", module.string(), "--answers", answers.string(), "session"},
      sessionInput);
  ASSERT_EQ(r.exitCode, 0);
  std::vector<json> expected;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) expected.push_back(json::parse(line));
  ASSERT_EQ(expected.size(), calls.size()) << r.out;
  EXPECT_EQ(expected[0]["result"], 1);  // the one virtual token
  EXPECT_EQ(expected[2]["result"], 0);  // HWSelectKey: the scripted choice of Reader A
  EXPECT_EQ(expected[6]["result"], "UKey SOPIN Error");  // "1006"
  EXPECT_EQ(expected[7]["result"], "UKey SOPIN Error");  // 1005.6 rounds to 1006
  EXPECT_EQ(expected[8]["hr"], "0x80020005");  // text that is no number: DISP_E_TYPEMISMATCH
  EXPECT_EQ(expected[9]["hr"], "0x8002000A");  // beyond 32 bits: DISP_E_OVERFLOW
  EXPECT_EQ(expected[10]["hr"], "S_OK");       // true is -1
  EXPECT_EQ(expected[11]["hr"], "S_FALSE");    // a number as a certificate name: no such name

  std::string input =
      frame(json{{"type", "hello"}, {"version", 1}}) +
      frame(json{{"type", "open"}, {"conn", 1}, {"origin", "https://bank.example"}}) +
      frame(json{{"type", "open"}, {"conn", 2}, {"origin", "https://evil.example"}});
  for (size_t i = 0; i < calls.size(); ++i) {
    json args = calls[i];
    args.erase(0);
    input += frame(json{
        {"type", "call"}, {"conn", 1}, {"id", 100 + i}, {"method", calls[i][0]}, {"args", args}});
  }
  input += frame(json{{"type", "call"}, {"conn", 2}, {"id", 7}, {"method", "GetDeviceCount"}});
  // No close: it would drop the calls still waiting, and here they all arrive at once.
  setenv("KS_OPALGATE_ANSWERS", answers.c_str(), 1);
  r = bridge(input);
  unsetenv("KS_OPALGATE_ANSWERS");
  EXPECT_EQ(r.exitCode, 0);

  std::map<int, json> results;  // by id; the refusals may come between results
  std::vector<json> others;
  const std::vector<json> replies = unframe(r.out);
  ASSERT_EQ(replies.size(), 3 + calls.size() + 1) << json(replies).dump();
  for (const json& m : replies) {
    if (m.contains("id")) {
      results[m["id"].get<int>()] = m;
    } else {
      others.push_back(m);
    }
  }
  ASSERT_EQ(others.size(), 3u);
  EXPECT_EQ(others[0]["type"], "hello");
  EXPECT_EQ(others[1], json::parse(R"({"type":"opened","conn":1})"));
  EXPECT_EQ(others[2]["error"], "origin-refused");
  EXPECT_EQ(others[2]["conn"], 2);
  EXPECT_EQ(results[7]["error"], "origin-refused");
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(calls[i].dump());
    const json& got = results[static_cast<int>(100 + i)];
    EXPECT_EQ(got["type"], "result");
    EXPECT_EQ(got["conn"], 1);
    EXPECT_EQ(got["hr"], expected[i]["hr"]);
    EXPECT_EQ(got.contains("result"), expected[i].contains("result"));
    if (expected[i].contains("result")) {
      EXPECT_EQ(got["result"], expected[i]["result"]);
    }
  }

  // The log names the events, methods and codes from the package's settings.
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const char* line :
       {"conn 1 open https://bank.example allowed", "conn 2 open https://evil.example refused",
        "conn 1 call GetDeviceCount hr=S_OK", "conn 1 call HWSelectKey hr="})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  // ...and which settings file it read: the one the control reads.
  EXPECT_NE(text.find("start, settings " + ini + "\n"), std::string::npos) << text;
}

// The answer to the call with `id`: its hr, or the bridge's error code.
std::string outcome(const std::vector<json>& replies, int id) {
  for (const json& m : replies)
    if (m.value("id", -1) == id)
      return m["type"] == "error" ? m["error"].get<std::string>() : m["hr"].get<std::string>();
  return "no answer";
}

// The attempts a page must leave to the holder hold per token, through the
// real bridge and control: whichever token the holder picks in the chooser,
// and however many bridge processes (one per browser) ask at once.
class BridgePinLock : public BridgeHost {
 protected:
  void SetUp() override {
    if (!kstest::SoftTokenModulesBuilt()) GTEST_SKIP() << "the software token is not built";
    BridgeHost::SetUp();
    std::string origins;
    for (int i = 1; i <= 8; ++i) origins += (i > 1 ? ", " : "") + origin(i);
    const fs::path deployment = root.path() / "deployment.ini";
    kstest::TempRoot::Touch(deployment, "[WebBridge]\nAllowedOrigins=" + origins +
                                            "\nPinKeepAttempts=1\nPinDelay=100\n");
    const auto r = RunProcess({INSTALL_BANK_PACKAGE, "--from", kstest::BuildOut().string(),
                               "--settings", deployment.string()});
    ASSERT_EQ(r.exitCode, 0) << r.out;
  }
  void TearDown() override { unsetenv("KS_OPALGATE_ANSWERS"); }

  static std::string origin(int i) { return "https://page" + std::to_string(i) + ".example"; }

  // A token whose user PIN has `left` of its 6 attempts left.
  static void InsertToken(const std::string& reader, const std::string& keySerial,
                          const std::string& hwSerial, int left) {
    ASSERT_TRUE(kstest::InsertPlainToken(reader, keySerial, hwSerial, keySerial, "11111111"));
    SetAttemptsLeft(reader, left);
  }
  static void SetAttemptsLeft(const std::string& reader, int left) {
    softcard::TokenImage image;
    const fs::path file = softcard::ReaderImagePath(reader);
    ASSERT_EQ(softcard::LoadImageFile(file, image), softcard::LoadStatus::Ok);
    image.userPin.retries = static_cast<uint8_t>(left);
    std::string error;
    ASSERT_TRUE(softcard::SaveImageFile(file, image, &error)) << error;
  }
  static int AttemptsLeft(const std::string& reader) {
    softcard::TokenImage image;
    EXPECT_EQ(softcard::LoadImageFile(softcard::ReaderImagePath(reader), image),
              softcard::LoadStatus::Ok);
    return image.userPin.retries;
  }

  // One bridge process: each call from a page of its own origin (so no
  // page waits for another's wrong PIN), in order.
  std::vector<json> Bridge(const std::vector<std::pair<int, json>>& calls) {
    std::string input = frame({{"type", "hello"}, {"version", 1}});
    int page = 0;
    for (const auto& [id, call] : calls) {
      input += frame({{"type", "open"}, {"conn", id}, {"origin", origin(++page)}});
      json args = call;
      args.erase(0);
      input +=
          frame({{"type", "call"}, {"conn", id}, {"id", id}, {"method", call[0]}, {"args", args}});
    }
    const auto r = bridge(input);
    EXPECT_EQ(r.exitCode, 0);
    return unframe(r.out);
  }
};

// Two tokens with two attempts each: whichever the holder picks, a page may
// spend one attempt of it, never the last.
TEST_F(BridgePinLock, TheLastAttemptIsKeptOnTheTokenTheHolderPicks) {
  InsertToken("Reader A", "KSA0001", "0011223344556601", 2);
  InsertToken("Reader B", "KSB0002", "0011223344556602", 2);
  const fs::path answers = root.path() / "answers.json";
  kstest::TempRoot::Touch(answers,
                          R"({"token": ["Reader B", "Reader B", "Reader A", "Reader A"]})");
  setenv("KS_OPALGATE_ANSWERS", answers.c_str(), 1);
  const json login = json::array({"LoginToken", "00000000"});
  const std::vector<json> replies = Bridge({{1, login}, {2, login}, {3, login}, {4, login}});
  EXPECT_EQ(outcome(replies, 1), "S_FALSE");
  EXPECT_EQ(outcome(replies, 2), "pin-last-attempt");
  EXPECT_EQ(outcome(replies, 3), "S_FALSE");
  EXPECT_EQ(outcome(replies, 4), "pin-last-attempt");
  EXPECT_EQ(AttemptsLeft("Reader A"), 1);
  EXPECT_EQ(AttemptsLeft("Reader B"), 1);
}

// A bridge process whose input stays open, so that several can be brought
// to the same point before each is given its next calls.
class LiveBridge {
 public:
  LiveBridge(const std::string& program, const std::string& module) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execl(program.c_str(), program.c_str(), "--module", module.c_str(), nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~LiveBridge() { Finish(); }
  pid_t Pid() const { return pid_; }
  // Whether output is waiting, after at most `ms` milliseconds.
  bool Answered(int ms) {
    if (!unframe(buffer_).empty()) return true;
    pollfd p{out_, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
  }
  void Send(const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t n = write(in_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  // The next `count` messages (fewer when the bridge ended first).
  std::vector<json> Read(size_t count) {
    for (;;) {
      std::vector<json> messages = unframe(buffer_);
      if (messages.size() >= count) {
        buffer_.clear();
        return messages;
      }
      char chunk[4096];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return messages;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  void Finish() {
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    in_ = out_ = -1;
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
};

// Whether process `pid` has `file` open.
bool HasOpen(pid_t pid, const fs::path& file) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec))
    if (fs::read_symlink(it->path(), ec) == file) return true;
  return false;
}

// The count a bridge decides on is the count its comparison spends: while
// another process holds the token's PIN lock (and spends an attempt under
// it), the bridge waits, then finds the last attempt kept.
TEST_F(BridgePinLock, TheDecisionWaitsForTheTokensPinLock) {
  InsertToken("Reader A", "KSA0001", "0011223344556601", 2);
  LiveBridge bridge(OPALGATE_BRIDGE, module.string());
  bridge.Send(frame({{"type", "hello"}, {"version", 1}}) +
              frame({{"type", "open"}, {"conn", 1}, {"origin", origin(1)}}) +
              frame({{"type", "call"}, {"conn", 1}, {"id", 0}, {"method", "GetDeviceCount"}}));
  ASSERT_EQ(bridge.Read(3).size(), 3u);

  std::optional<plat::TokenPinLock> other = plat::TokenPinLock::Acquire("KSA0001");
  ASSERT_TRUE(other);
  bridge.Send(frame({{"type", "call"},
                     {"conn", 1},
                     {"id", 1},
                     {"method", "LoginToken"},
                     {"args", {"00000000"}}}));
  const fs::path lock = plat::TokenPinLockPath("KSA0001");
  while (!HasOpen(bridge.Pid(), lock))
    ASSERT_FALSE(bridge.Answered(10)) << "the bridge answered without taking the token's PIN lock";
  // The holder of the lock spends an attempt meanwhile.
  SetAttemptsLeft("Reader A", 1);
  other.reset();
  EXPECT_EQ(outcome(bridge.Read(1), 1), "pin-last-attempt");
  EXPECT_EQ(AttemptsLeft("Reader A"), 1);
}

// Eight bridge processes, four pages each, ask at the same moment on a token
// with four attempts left: three wrong answers are spent, one after the
// other, and the last attempt stays the holder's.
TEST_F(BridgePinLock, ConcurrentBridgesCannotTakeTheLastAttempt) {
  InsertToken("Reader A", "KSA0001", "0011223344556601", 4);
  constexpr int kBridges = 8, kPages = 4;
  std::vector<std::unique_ptr<LiveBridge>> bridges;
  for (int b = 0; b < kBridges; ++b) {
    bridges.push_back(std::make_unique<LiveBridge>(OPALGATE_BRIDGE, module.string()));
    std::string start = frame({{"type", "hello"}, {"version", 1}});
    for (int p = 1; p <= kPages; ++p)
      start += frame({{"type", "open"}, {"conn", p}, {"origin", origin(p)}});
    // Loads the control and lists the token, so that what follows is the PIN alone.
    start += frame({{"type", "call"}, {"conn", 1}, {"id", 0}, {"method", "GetDeviceCount"}});
    bridges.back()->Send(start);
  }
  for (auto& bridge : bridges) ASSERT_EQ(bridge->Read(2 + kPages).size(), 2u + kPages);
  std::string calls;
  for (int p = 1; p <= kPages; ++p)
    calls += frame({{"type", "call"},
                    {"conn", p},
                    {"id", p},
                    {"method", "VerifyUserPin"},
                    {"args", {"00000000", ""}}});
  for (auto& bridge : bridges) bridge->Send(calls);
  std::map<std::string, int> outcomes;
  for (auto& bridge : bridges) {
    const std::vector<json> replies = bridge->Read(kPages);
    for (int p = 1; p <= kPages; ++p) ++outcomes[outcome(replies, p)];
    bridge->Finish();
  }
  EXPECT_EQ(outcomes["S_FALSE"], 3);
  EXPECT_EQ(outcomes["pin-last-attempt"], kBridges * kPages - 3);
  EXPECT_EQ(AttemptsLeft("Reader A"), 1);
}

}  // namespace
