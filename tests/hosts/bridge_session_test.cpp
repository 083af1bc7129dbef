// The bridge's session with a fake control: the handshake, origins, the
// lazy object per connection and its release, and the waiting calls.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge_session.h"
#include "dispatch_control.h"

namespace {

namespace bridge = opalgate::bridge;
using nlohmann::json;

struct FakeWorld;

// Answers every method with its own name and the call's arguments' count,
// and may run a hook inside the call (a dialog's event loop would).
class FakeControl final : public bridge::BridgeControl {
 public:
  FakeControl(FakeWorld& world, std::string origin) : world_(world), origin_(std::move(origin)) {}
  ~FakeControl() override;
  opalgate::client::CallResult Call(const opalgate::MethodInfo& method,
                                    const std::vector<opalgate::client::Arg>& args) override;

 private:
  FakeWorld& world_;
  std::string origin_;
};

struct FakeWorld : bridge::ControlMaker {
  std::vector<std::string> created;  // the origins the objects were made for
  std::vector<std::string> released;
  std::vector<std::string> calls;  // "origin method"
  std::function<void(const std::string& method)> duringCall;
  bool failCreate = false;

  std::unique_ptr<bridge::BridgeControl> Create(const std::string& origin,
                                                std::string* error) override {
    if (failCreate) {
      *error = "cannot load /nowhere/Opalgate20961.so";
      return nullptr;
    }
    created.push_back(origin);
    return std::make_unique<FakeControl>(*this, origin);
  }
};

FakeControl::~FakeControl() { world_.released.push_back(origin_); }

opalgate::client::CallResult FakeControl::Call(const opalgate::MethodInfo& method,
                                               const std::vector<opalgate::client::Arg>& args) {
  opalgate::client::CallResult r;
  r.hr = S_OK;
  r.hasResult = true;
  // The PIN guard's questions about the token: a fresh one, all attempts left.
  if (std::string_view(method.name).rfind("getPinInfo", 0) == 0) {
    r.result = 6;
    return r;
  }
  world_.calls.push_back(origin_ + " " + method.name);
  if (world_.duringCall) world_.duringCall(method.name);
  r.result = static_cast<int>(args.size());
  return r;
}

class BridgeSession : public ::testing::Test {
 protected:
  FakeWorld world;
  std::vector<json> sent;
  bridge::Session session{
      world,
      [] { return bridge::OriginPolicy("https://bank.example, https://pay.example", false); },
      [this](const std::string& m) { sent.push_back(json::parse(m)); }};

  void receive(const json& message) {
    session.Receive({bridge::Frame::Kind::Message, message.dump(), 0});
  }
  void hello() {
    receive({{"type", "hello"}, {"version", 1}});
    sent.clear();
  }
  void open(int conn, const std::string& origin) {
    receive({{"type", "open"}, {"conn", conn}, {"origin", origin}});
  }
  void call(int conn, int id, const std::string& method, json args = json::array()) {
    receive({{"type", "call"}, {"conn", conn}, {"id", id}, {"method", method}, {"args", args}});
  }
  void close(int conn) { receive({{"type", "close"}, {"conn", conn}}); }
  json takeOne() {
    EXPECT_EQ(sent.size(), 1u);
    json m = sent.empty() ? json() : sent.front();
    sent.clear();
    return m;
  }
};

TEST_F(BridgeSession, HandshakeComesFirst) {
  const struct {
    json first;
    const char* reply;
    bool ended;
  } cases[] = {
      {{{"type", "hello"}, {"version", 1}},
       R"({"host":"opalgate-bridge","type":"hello","version":1})",
       false},
      {{{"type", "hello"}, {"version", 2}}, "version", true},
      {{{"type", "hello"}}, "version", true},
      {{{"type", "open"}, {"conn", 1}, {"origin", "https://bank.example"}}, "version", true},
      {{{"type", "call"}, {"conn", 1}, {"id", 1}, {"method", "GetDeviceCount"}}, "version", true},
      {{{"type", "open"}}, "version", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first.dump());
    FakeWorld w;
    std::vector<json> out;
    bridge::Session s(
        w, [] { return bridge::OriginPolicy("https://bank.example", false); },
        [&](const std::string& m) { out.push_back(json::parse(m)); });
    s.Receive({bridge::Frame::Kind::Message, c.first.dump(), 0});
    ASSERT_EQ(out.size(), 1u);
    if (c.ended)
      EXPECT_EQ(out[0]["error"], c.reply);
    else
      EXPECT_EQ(out[0].dump(), c.reply);
    EXPECT_EQ(s.Ended(), c.ended);
    // Once ended, nothing more is answered or run.
    s.Receive({bridge::Frame::Kind::Message, R"({"type":"hello","version":1})", 0});
    s.RunPending();
    EXPECT_EQ(out.size(), c.ended ? 1u : 2u);
    EXPECT_TRUE(w.created.empty());
  }
}

// Input that is no message at all is answered before the handshake too,
// without ending the host; the first real message must still be hello.
TEST_F(BridgeSession, BadInputIsAnsweredWithoutConnOrId) {
  session.Receive({bridge::Frame::Kind::Message, "{\"type\":", 0});
  session.Receive({bridge::Frame::Kind::Oversized, "", 70000});
  session.Receive({bridge::Frame::Kind::BadUtf8, "", 3});
  ASSERT_EQ(sent.size(), 3u);
  for (const json& m : sent) {
    EXPECT_EQ(m["type"], "error");
    EXPECT_EQ(m["error"], "bad-message");
    EXPECT_FALSE(m.contains("conn"));
    EXPECT_FALSE(m.contains("id"));
  }
  EXPECT_FALSE(session.Ended());
  sent.clear();
  hello();
  session.Receive({bridge::Frame::Kind::Truncated, "", 0});
  EXPECT_EQ(takeOne()["error"], "bad-message");
  EXPECT_FALSE(session.Ended());
}

TEST_F(BridgeSession, RefusedOriginNeverCreatesTheControl) {
  hello();
  for (const char* origin :
       {"https://evil.example", "https://bank.example/", "http://bank.example", "null"}) {
    SCOPED_TRACE(origin);
    open(3, origin);
    json m = takeOne();
    EXPECT_EQ(m["error"], "origin-refused");
    EXPECT_EQ(m["conn"], 3);
    EXPECT_FALSE(m.contains("id"));
    call(3, 1, "GetDeviceCount");
    call(3, 2, "getAllCertCn");
    session.RunPending();
    ASSERT_EQ(sent.size(), 2u);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(sent[i]["error"], "origin-refused");
      EXPECT_EQ(sent[i]["conn"], 3);
      EXPECT_EQ(sent[i]["id"], i + 1);
    }
    sent.clear();
    close(3);
    session.RunPending();
  }
  EXPECT_TRUE(world.created.empty());
  EXPECT_TRUE(world.calls.empty());
}

TEST_F(BridgeSession, OneObjectPerConnectionCreatedLazilyAndReleasedOnClose) {
  hello();
  open(1, "https://bank.example");
  open(2, "https://PAY.example:443");
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], json::parse(R"({"type":"opened","conn":1})"));
  sent.clear();
  session.RunPending();
  EXPECT_TRUE(world.created.empty());  // nothing is created before a call

  call(1, 10, "GetDeviceCount");
  call(2, 20, "GetCertDN", {"Alice"});
  call(1, 11, "getallcertcn");
  EXPECT_TRUE(sent.empty());  // the calls wait for the GUI thread
  session.RunPending();
  // The site answers the origin the browser reported for the page.
  EXPECT_EQ(world.created,
            (std::vector<std::string>{"https://bank.example", "https://PAY.example:443"}));
  EXPECT_EQ(world.calls, (std::vector<std::string>{"https://bank.example GetDeviceCount",
                                                   "https://PAY.example:443 GetCertDN",
                                                   "https://bank.example getAllCertCn"}));
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].dump(), R"({"conn":1,"hr":"S_OK","id":10,"result":0,"type":"result"})");
  EXPECT_EQ(sent[1]["result"], 1);
  EXPECT_EQ(sent[2]["id"], 11);
  sent.clear();

  close(1);
  EXPECT_TRUE(world.released.empty());  // released on the GUI thread, not the reader's
  session.RunPending();
  EXPECT_EQ(world.released, (std::vector<std::string>{"https://bank.example"}));
  EXPECT_TRUE(sent.empty());  // close has no answer

  // The number is free again; a new connection gets a new object.
  open(1, "https://bank.example");
  call(1, 12, "GetDeviceCount");
  call(9, 13, "GetDeviceCount");  // never opened
  session.RunPending();
  EXPECT_EQ(world.created.size(), 3u);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1]["error"], "bad-message");
  EXPECT_EQ(sent[1]["id"], 13);
  EXPECT_EQ(sent[2]["id"], 12);
}

TEST_F(BridgeSession, CloseDuringACallReleasesAfterIt) {
  hello();
  open(1, "https://bank.example");
  sent.clear();
  world.duringCall = [&](const std::string& method) {
    if (method != "HWSelectKey") return;
    // What a dialog's event loop delivers meanwhile.
    call(1, 2, "GetDeviceCount");
    close(1);
    session.RunPending();  // re-entered: returns at once
    EXPECT_TRUE(world.released.empty());
  };
  call(1, 1, "HWSelectKey");
  session.RunPending();
  EXPECT_EQ(world.released.size(), 1u);
  EXPECT_EQ(world.calls, (std::vector<std::string>{
                             "https://bank.example HWSelectKey"}));  // the waiting one was dropped
  EXPECT_EQ(takeOne()["id"], 1);
}

TEST_F(BridgeSession, MoreThan32WaitingCallsAreBusy) {
  hello();
  open(1, "https://bank.example");
  open(2, "https://pay.example");
  sent.clear();
  world.duringCall = [&](const std::string& method) {
    if (method != "HWSelectKey") return;
    // While the first call shows its dialog, 33 more arrive from two pages.
    for (int i = 0; i < 33; ++i) call(1 + i % 2, 100 + i, "GetDeviceCount");
    session.RunPending();
    EXPECT_EQ(session.Waiting(), 32u);
  };
  call(1, 1, "HWSelectKey");
  session.RunPending();
  ASSERT_EQ(sent.size(), 34u);
  EXPECT_EQ(
      sent[0].dump(),
      R"({"conn":1,"error":"busy","id":132,"message":"32 calls are already waiting","type":"error"})");
  EXPECT_EQ(sent[1]["id"], 1);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(sent[2 + i]["id"], 100 + i);  // in arrival order
  EXPECT_EQ(world.calls.size(), 33u);
  EXPECT_EQ(session.Waiting(), 0u);

  // Waiting is counted when a call arrives, running or not.
  sent.clear();
  world.duringCall = nullptr;
  for (int i = 0; i < 33; ++i) call(1, 200 + i, "GetDeviceCount");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["error"], "busy");
  session.RunPending();
  EXPECT_EQ(sent.size(), 33u);
}

TEST_F(BridgeSession, ControlThatCannotBeCreatedAnswersControl) {
  hello();
  open(1, "https://bank.example");
  sent.clear();
  world.failCreate = true;
  call(1, 5, "GetDeviceCount");
  session.RunPending();
  json m = takeOne();
  EXPECT_EQ(m["error"], "control");
  EXPECT_EQ(m["id"], 5);
  // The next call tries again.
  world.failCreate = false;
  call(1, 6, "GetDeviceCount");
  session.RunPending();
  EXPECT_EQ(takeOne()["hr"], "S_OK");
}

TEST_F(BridgeSession, CallsThatBreakARuleNeverReachTheControl) {
  hello();
  open(1, "https://bank.example");
  sent.clear();
  call(1, 1, "VerifyPin", {"CN"});
  call(1, 2, "NoSuchMethod");
  call(1, 3, "GetLastErrorString",
       json::array({json::array({1006})}));  // no script value converts an array
  open(1, "https://bank.example");           // already open
  session.RunPending();
  ASSERT_EQ(sent.size(), 4u);
  for (const json& m : sent) EXPECT_EQ(m["error"], "bad-message");
  EXPECT_EQ(sent[2]["id"], 3);
  EXPECT_TRUE(world.created.empty());
}

// The log holds events, method names and codes; never arguments or results.
TEST(BridgeSessionLog, LogsEventsButNoValues) {
  char dir[] = "/tmp/ks-bridge-log-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  const std::string path = std::string(dir) + "/bridge.log";
  {
    FakeWorld world;
    bridge::BridgeLog log(path);
    bridge::Session s(
        world, [] { return bridge::OriginPolicy("https://bank.example", false); },
        [](const std::string&) {}, &log);
    for (const char* m :
         {R"({"type":"hello","version":1})",
          R"({"type":"open","conn":4,"origin":"https://bank.example"})",
          R"({"type":"open","conn":5,"origin":"https://evil.example"})",
          R"({"type":"call","conn":4,"id":1,"method":"VerifyPin","args":["Alice","SECRET98"]})",
          R"({"type":"call","conn":4,"id":2,"method":"SECRET97"})"})
      s.Receive({bridge::Frame::Kind::Message, m, 0});
    s.RunPending();
    s.Receive({bridge::Frame::Kind::Message, R"({"type":"close","conn":4})", 0});
    s.RunPending();
  }
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const char* expected :
       {"conn 4 open https://bank.example allowed", "conn 5 open https://evil.example refused",
        "conn 4 call VerifyPin hr=S_OK", "conn 4 close"})
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  for (const char* secret : {"SECRET98", "SECRET97", "Alice"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  std::filesystem::remove_all(dir);

  // No file named: nothing written anywhere.
  bridge::BridgeLog off("");
  EXPECT_FALSE(off.Enabled());
}

// Whatever an origin or a method name holds, one event stays one line.
TEST(BridgeSessionLog, ControlCharactersCannotForgeRecords) {
  char dir[] = "/tmp/ks-bridge-log-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  const std::string path = std::string(dir) + "/bridge.log";
  {
    FakeWorld world;
    bridge::BridgeLog log(path);
    bridge::Session s(
        world, [] { return bridge::OriginPolicy("https://bank.example", false); },
        [](const std::string&) {}, &log);
    s.Receive({bridge::Frame::Kind::Message, R"({"type":"hello","version":1})", 0});
    const json open = {{"type", "open"},
                       {"conn", 4},
                       {"origin",
                        "https://x.example\n2026-01-01T00:00:00Z [1] conn 9 open "
                        "https://bank.example allowed\r\x1b[2K"}};
    s.Receive({bridge::Frame::Kind::Message, open.dump(), 0});
    log.Write("tab\there back\\slash");
  }
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[1].find("https://x.example\\x0a2026-01-01T00:00:00Z [1] conn 9 open "
                          "https://bank.example allowed\\x0d\\x1b[2K refused"),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find("tab\\x09here back\\\\slash"), std::string::npos) << lines[2];
  for (const std::string& line : lines) EXPECT_EQ(line.find('\r'), std::string::npos);
  std::filesystem::remove_all(dir);
}

// Characters a log viewer splits lines on, reorders text by or hides are
// escaped; other text, Chinese included, is written as it is.
TEST(BridgeSessionLog, EscapesEveryNonPrintingAndBidirectionalCharacter) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain https://bank.example", "plain https://bank.example"},
      {"中文 é", "中文 é"},
      {"a\nb\x7f", "a\\x0ab\\x7f"},
      {"a\u0085b", "a\\u{0085}b"},      // NEL: a line break to some viewers
      {"a\u009b2Kb", "a\\u{009B}2Kb"},  // CSI
      {"a\u2028b\u2029c", "a\\u{2028}b\\u{2029}c"},
      {"x\u202Eevil\u202C", "x\\u{202E}evil\\u{202C}"},
      {"\u202A\u202B\u202D", "\\u{202A}\\u{202B}\\u{202D}"},
      {"\u2066\u2067\u2068\u2069", "\\u{2066}\\u{2067}\\u{2068}\\u{2069}"},
      {"\u200E\u200F\u061C\u200B\uFEFF", "\\u{200E}\\u{200F}\\u{061C}\\u{200B}\\u{FEFF}"},
      {"\U000E0041", "\\u{E0041}"},
      {"bad \xC2 \xED\xA0\x80", "bad \\xc2 \\xed\\xa0\\x80"},  // not UTF-8
      {"back\\slash", "back\\\\slash"},
  };
  for (const auto& c : cases) EXPECT_EQ(bridge::BridgeLog::Escape(c.in), c.out) << c.in;
}

// The log path comes from a settings file: a link, a FIFO, a folder or a file
// of another user is refused, and nothing is written through it.
TEST(BridgeSessionLog, RefusesAnythingButOurOwnRegularFile) {
  namespace fs = std::filesystem;
  char dir[] = "/tmp/ks-bridge-log-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  const fs::path base(dir);
  const fs::path target = base / "target";
  { std::ofstream(target) << "keep\n"; }
  fs::create_symlink(target, base / "link");
  fs::create_symlink(base / "absent", base / "dangling");
  ASSERT_EQ(mkfifo((base / "fifo").c_str(), 0600), 0);
  fs::create_directory(base / "folder");
  { std::ofstream(base / "foreign") << ""; }
  const bool canChown = chown((base / "foreign").c_str(), geteuid() + 1, getegid()) == 0;

  // A second name of another file, and a link in place of a folder.
  { std::ofstream(base / "other") << "keep\n"; }
  fs::create_hard_link(base / "other", base / "hard");
  fs::create_directory(base / "real");
  fs::create_directory_symlink(base / "real", base / "linked");

  for (const char* name :
       {"link", "dangling", "fifo", "folder", "foreign", "hard", "linked/new.log"}) {
    SCOPED_TRACE(name);
    if (std::string(name) == "foreign" && !canChown) continue;
    bridge::BridgeLog log((base / name).string());
    EXPECT_FALSE(log.Enabled());
    log.Write("event");
  }
  std::ifstream in(target);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "keep\n");
  EXPECT_FALSE(fs::exists(base / "absent"));
  EXPECT_EQ(fs::file_size(base / "other"), 5u);
  EXPECT_FALSE(fs::exists(base / "real" / "new.log"));

  // Our own regular file, new or existing, is used.
  bridge::BridgeLog fresh((base / "fresh.log").string());
  EXPECT_TRUE(fresh.Enabled());
  bridge::BridgeLog existing(target.string());
  EXPECT_TRUE(existing.Enabled());
  bridge::BridgeLog inFolder((base / "real" / "in.log").string());
  EXPECT_TRUE(inFolder.Enabled());
  fs::remove_all(base);
}

// The site object the real control reads the origin from.
TEST(BridgeSite, AnswersTheOriginThroughIHostPage) {
  IUnknown* site = bridge::NewHostPageSite("https://bank.example");
  IHostPage* page = nullptr;
  ASSERT_EQ(site->QueryInterface(IID_IHostPage, reinterpret_cast<void**>(&page)), S_OK);
  BSTR origin = nullptr;
  EXPECT_EQ(page->GetOrigin(&origin), S_OK);
  EXPECT_EQ(com::Utf8FromBstr(origin), "https://bank.example");
  SysFreeString(origin);
  void* other = reinterpret_cast<void*>(1);
  EXPECT_EQ(site->QueryInterface(IID_IDispatch, &other), E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(page->Release(), 1u);
  EXPECT_EQ(site->Release(), 0u);
}

}  // namespace
