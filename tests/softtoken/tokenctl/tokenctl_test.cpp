// tokenctl as a user runs it: a separate process on a fake machine root.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "softcard/derive_card_key.h"
#include "softcard/token_image.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Result {
  int code = -1;
  std::string out;
  std::string err;
};

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class TokenctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ks-tokenctl-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    root = tmpl;
    ::setenv("KS_ROOT", tmpl, 1);
    ::unsetenv("KS_READERS_DIR");
    ::unsetenv("KS_RUCONTROL_INI");
  }
  void TearDown() override {
    ::unsetenv("KS_RUCONTROL_INI");
    fs::remove_all(root);
  }

  Result Run(std::vector<std::string> args) {
    args.insert(args.begin(), KS_TOKENCTL);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string outPath = (root / "stdout").string(), errPath = (root / "stderr").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    Result r;
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
      int status = 0;
      if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.code = WEXITSTATUS(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    r.out = ReadAll(outPath);
    r.err = ReadAll(errPath);
    return r;
  }

  fs::path Write(const std::string& name, const std::string& text) {
    const fs::path p = root / name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

  softcard::TokenImage Load(const fs::path& p) {
    softcard::TokenImage im;
    std::string error;
    EXPECT_EQ(softcard::LoadImageFile(p, im, &error), softcard::LoadStatus::Ok) << error;
    return im;
  }

  static bool KeyMatches(const softcard::Credential& c, const std::string& text) {
    uint8_t key[6];
    softcard::DeriveCardKeyBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size(), key);
    return c.Matches(key, 6);
  }

  fs::path root;
};

const char* const kMinimal =
    R"({"userPin": {"value": "123456"}, "soPin": {"value": "SoPin-123456"}})";

TEST_F(TokenctlTest, CreateInsertShowPressRemove) {
  const fs::path description = Write("d.json", R"({
    "keySerial": "KS77", "hwSerial": "0011223344556677", "label": "Round trip",
    "cosVersion": "0x42", "pressKeyType": 3, "encMac": true, "totalSize": 8192,
    "userPin": {"value": "123456", "retries": 4, "max": 6},
    "soPin": {"value": "SoPin-123456", "retries": 9},
    "pinTag": "31",
    "containers": [
      {"name": "main",
       "exchange": {"subject": "CN=Alice,OU=Retail,O=Bank\\, Ltd,C=CN",
                    "issuer": "CN=Throwaway CA,O=Bank",
                    "notBefore": "2025-01-01", "notAfter": "2027-12-31T23:59:59Z",
                    "serialHex": "1A2B", "keyBits": 1024},
       "signature": {"keyOnly": true}},
      {"name": "broken", "inUse": false, "exchange": {"derHex": "3082ffff00"}}
    ],
    "button": {"required": true, "autoPressAfterMs": 1500}
  })");
  const fs::path image = root / "t.img";
  Result r = Run({"create", description.string(), "--out", image.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(Run({"insert", image.string(), "--reader", "Reader 1"}).code, 0);

  r = Run({"show", "--reader", "Reader 1", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  const json j = json::parse(r.out);
  EXPECT_EQ(j["keySerial"], "KS77");
  EXPECT_EQ(j["hwSerial"], "0011223344556677");
  EXPECT_EQ(j["cosVersion"], 0x42);
  EXPECT_EQ(j["userPin"], json({{"retries", 4}, {"max", 6}}));
  EXPECT_EQ(j["soPin"], json({{"retries", 9}, {"max", 9}}));
  EXPECT_EQ(j["adminKey"], nullptr);  // no factory seed given
  EXPECT_EQ(j["pinTag"], "31");
  EXPECT_EQ(j["bankRecord"], false);
  const json& main = j["containers"][0];
  EXPECT_EQ(main["keyFlags"], 3);
  EXPECT_EQ(main["exchange"]["subject"], "CN=Alice,OU=Retail,O=Bank\\, Ltd,C=CN");
  EXPECT_EQ(main["exchange"]["issuer"], "CN=Throwaway CA,O=Bank");
  EXPECT_EQ(main["exchange"]["serialHex"], "1A2B");
  EXPECT_EQ(main["exchange"]["notBefore"], "2025-01-01T00:00:00Z");
  EXPECT_EQ(main["exchange"]["notAfter"], "2027-12-31T23:59:59Z");
  EXPECT_FALSE(main.contains("signature"));  // key pair without a certificate
  const json& broken = j["containers"][1];
  EXPECT_EQ(broken["inUse"], false);
  EXPECT_EQ(broken["exchange"]["bytes"], 5);
  EXPECT_FALSE(broken["exchange"].contains("subject"));
  EXPECT_EQ(j["button"]["autoPressAfterMs"], 1500);
  EXPECT_EQ(j["freeSize"], 8192 - 1 - main["exchange"]["bytes"].get<int>() - 5);

  r = Run({"show", image.string()});
  ASSERT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("label:            Round trip"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("123456"), std::string::npos);  // never a PIN

  EXPECT_EQ(Run({"add-reader", "Empty"}).code, 0);
  EXPECT_EQ(Run({"list"}).out, "Empty\tempty\nReader 1\ttoken\n");
  ASSERT_EQ(Run({"press", "--reader", "Reader 1"}).code, 0);
  EXPECT_EQ(json::parse(Run({"show", "--reader", "Reader 1", "--json"}).out)["button"]["pressed"],
            true);
  EXPECT_EQ(Run({"insert", image.string(), "--reader", "Reader 1"}).code, 1);  // occupied
  EXPECT_EQ(Run({"insert", image.string(), "--reader", "Reader 1", "--replace"}).code, 0);
  ASSERT_EQ(Run({"remove", "--reader", "Reader 1"}).code, 0);
  EXPECT_EQ(Run({"list"}).out, "Empty\tempty\nReader 1\tempty\n");
  r = Run({"remove", "--reader", "Reader 1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("no token in reader Reader 1"), std::string::npos);
  EXPECT_EQ(Run({"press", "--reader", "Reader 1"}).code, 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "readers" / "Reader 1"),
                          fs::directory_iterator()),
            0);  // no temporary or marker files left behind
}

TEST_F(TokenctlTest, BankRecordFollowsTheBankFormat) {
  const fs::path description = Write("d.json", R"({
    "userPin": {"value": "123456", "max": 6}, "soPin": {"value": "SO1234", "retries": 15},
    "bankRecord": {"web": "ab", "soRetries": 15, "userRetries": 6}})");
  ASSERT_EQ(Run({"create", description.string(), "--out", (root / "t.img").string()}).code, 0);
  const softcard::TokenImage im = Load(root / "t.img");
  const auto* ef = im.FindEF(softcard::kFidBankDF, softcard::kFidBankRecord);
  ASSERT_NE(ef, nullptr);
  // 20 = 6 + 2 + 6 + 6; then "ab", "SO1234", 15, "123456", 6
  EXPECT_EQ(softcard::ToHex(ef->data),
            "1402616206534f313233340f06313233343536"
            "06");
  EXPECT_EQ(ef->readAccess, softcard::kAccessAdmin);
  EXPECT_EQ(im.FindEF(softcard::kFidMiddlewareDF, softcard::kFidMiddlewareBase), nullptr);
  EXPECT_TRUE(KeyMatches(im.soKey, "SO1234"));
}

TEST_F(TokenctlTest, FactorySeedComesFromTheSettingsFileFirst) {
  const fs::path description = Write("d.json", R"({"userPin": {"value": "123456"},
    "soPin": {"value": "SoPin-123456"}, "factorySeed": "seed from the description"})");
  const fs::path ini = Write("RUControl.ini",
                             "[Other]\nFactorySeed=wrong\n[ rucontrol ]\n"
                             // "seed from settings", scrambled as the bank package keeps it
                             " factoryseed = KS1:18C5B06E1F12DBB17E680ED7936838E8DC83 \n");
  ASSERT_EQ(Run({"create", description.string(), "--out", (root / "a.img").string()}).code, 0);
  EXPECT_TRUE(KeyMatches(Load(root / "a.img").adminKey, "seed from the description"));
  ASSERT_EQ(Run({"create", description.string(), "--out", (root / "b.img").string(), "--settings",
                 ini.string()})
                .code,
            0);
  EXPECT_TRUE(KeyMatches(Load(root / "b.img").adminKey, "seed from settings"));
  ::setenv("KS_RUCONTROL_INI", ini.c_str(), 1);
  ASSERT_EQ(Run({"create", description.string(), "--out", (root / "c.img").string()}).code, 0);
  EXPECT_TRUE(KeyMatches(Load(root / "c.img").adminKey, "seed from settings"));
  ::setenv("KS_RUCONTROL_INI", (root / "missing.ini").c_str(), 1);
  EXPECT_EQ(Run({"create", description.string(), "--out", (root / "d.img").string()}).code, 1);
  // The seed is stored only as a key hash.
  EXPECT_EQ(ReadAll(root / "b.img").find("seed"), std::string::npos);
}

TEST_F(TokenctlTest, BadDescriptionsFailClearlyAndWriteNothing) {
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  } cases[] = {
      {"not JSON", "{", "not valid JSON"},
      {"unknown field", R"({"userPin": {"value": "1"}, "soPin": {"value": "2"}, "lable": "x"})",
       "unknown field \"lable\""},
      {"no user PIN", R"({"soPin": {"value": "2"}})", "missing field \"userPin\""},
      {"PIN without value", R"({"userPin": {}, "soPin": {"value": "2"}})",
       "missing field \"value\""},
      {"short serial", std::string(kMinimal).insert(1, "\"hwSerial\": \"0011\","), "16 hex digits"},
      {"long label",
       std::string(kMinimal).insert(1, "\"label\": \"" + std::string(33, 'x') + "\","),
       "longer than 32"},
      {"COS not a number", std::string(kMinimal).insert(1, "\"cosVersion\": \"x43\","),
       "not a number"},
      {"retries above max",
       R"({"userPin": {"value": "1", "retries": 7, "max": 6}, "soPin": {"value": "2"}})",
       "above its max"},
      {"four containers",
       std::string(kMinimal).insert(
           1, R"("containers": [{"name":"a"},{"name":"b"},{"name":"c"},{"name":"d"}],)"),
       "at most 3"},
      {"twice the same name",
       std::string(kMinimal).insert(1, R"("containers": [{"name":"a"},{"name":"a"}],)"),
       "used twice"},
      {"bad date",
       std::string(kMinimal).insert(
           1,
           R"("containers": [{"name":"a","exchange":{"subject":"CN=x","notAfter":"2027-13-01","keyBits":1024}}],)"),
       "notAfter is not an ISO-8601 date"},
      {"bad subject",
       std::string(kMinimal).insert(
           1, R"("containers": [{"name":"a","exchange":{"subject":"CN","keyBits":1024}}],)"),
       "without '='"},
      {"garbage PEM",
       std::string(kMinimal).insert(
           1, R"("containers": [{"name":"a","signature":{"pem":"-----BEGIN"}}],)"),
       "not a PEM certificate"},
      {"bad derHex",
       std::string(kMinimal).insert(1,
                                    R"("containers": [{"name":"a","signature":{"derHex":"3g"}}],)"),
       "not hex"},
      {"long bank record",
       std::string(kMinimal).insert(
           1, "\"bankRecord\": {\"web\": \"" + std::string(250, 'w') + "\"},"),
       "longer than 255"},
      {"button flag", std::string(kMinimal).insert(1, R"("button": {"required": "yes"},)"),
       "true or false"},
      {"NUL in the user PIN",
       R"({"userPin": {"value": "123456\u0000zz"}, "soPin": {"value": "2"}})",
       "\"value\" must not contain a NUL"},
      {"NUL in the SO PIN", R"({"userPin": {"value": "1"}, "soPin": {"value": "12\u000034"}})",
       "\"value\" must not contain a NUL"},
      {"NUL in the label", std::string(kMinimal).insert(1, R"("label": "Bank\u0000Key",)"),
       "\"label\" must not contain a NUL"},
      {"short user PIN", R"({"userPin": {"value": "12345"}, "soPin": {"value": "2"}})",
       "\"userPin\" must be a PIN of 6 to 16 characters"},
      {"long user PIN", R"({"userPin": {"value": "12345678901234567"}, "soPin": {"value": "2"}})",
       "\"userPin\" must be a PIN of 6 to 16 characters"},
      {"short bank record user PIN",
       std::string(kMinimal).insert(1, R"("bankRecord": {"userPin": "12345"},)"),
       "\"bankRecord userPin\" must be a PIN of 6 to 16 characters"},
      {"NUL in the bank record PIN",
       std::string(kMinimal).insert(1, R"("bankRecord": {"userPin": "1234\u000056"},)"),
       "\"userPin\" must not contain a NUL"},
  };
  for (const Case& c : cases) {
    const fs::path out = root / "never.img";
    const Result r = Run({"create", Write("bad.json", c.text).string(), "--out", out.string()});
    EXPECT_EQ(r.code, 1) << c.name;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
    EXPECT_FALSE(fs::exists(out)) << c.name;
  }
}

TEST_F(TokenctlTest, RefusesBadArgumentsReaderNamesAndDamagedImages) {
  EXPECT_EQ(Run({}).code, 2);
  EXPECT_EQ(Run({"frobnicate"}).code, 2);
  EXPECT_EQ(Run({"create", "x.json"}).code, 2);  // no --out
  EXPECT_EQ(Run({"show", "--reader"}).code, 2);
  EXPECT_EQ(Run({"add-reader", "../outside"}).code, 1);
  EXPECT_EQ(Run({"add-reader", ".hidden"}).code, 1);
  EXPECT_FALSE(fs::exists(root / "outside"));
  ASSERT_EQ(
      Run({"create", Write("d.json", kMinimal).string(), "--out", (root / "t.img").string()}).code,
      0);
  std::string bytes = ReadAll(root / "t.img");
  bytes[bytes.size() / 3] ^= 0x04;
  Write("bad.img", bytes);
  Result r = Run({"insert", (root / "bad.img").string(), "--reader", "R"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("checksum"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(root / "readers" / "R" / "token.img"));
  // Deliberately damaged tokens can still be inserted for robustness tests.
  EXPECT_EQ(Run({"insert", (root / "bad.img").string(), "--reader", "R", "--unchecked"}).code, 0);
  r = Run({"show", "--reader", "R"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("checksum"), std::string::npos) << r.err;
}

TEST_F(TokenctlTest, DemoTokenDescriptionBuilds) {
  const Result r = Run({"create", KS_DEMO_TOKEN, "--out", (root / "demo.img").string()});
  ASSERT_EQ(r.code, 0) << r.err;
  const softcard::TokenImage im = Load(root / "demo.img");
  EXPECT_NE(im.FindEF(softcard::kFidBankDF, softcard::kFidBankRecord), nullptr);
  EXPECT_EQ(im.FindEF(softcard::kFidMiddlewareDF, softcard::kFidMiddlewareBase), nullptr);
  EXPECT_TRUE(im.containers[0].inUse && im.containers[1].inUse);
}

}  // namespace
