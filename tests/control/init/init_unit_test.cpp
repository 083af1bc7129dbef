// Key initialisation without a token: card keys, DES, the scrambled
// settings, the bank record, the administrator authentication and the
// erase/format flow against a scripted token, and the press-button wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "confirm_port.h"
#include "des_util.h"
#include "fake_token.h"
#include "init_service.h"
#include "init_settings.h"
#include "platform/cardkey.h"
#include "platform/clock.h"
#include "platform/profile.h"
#include "press_button.h"
#include "test_root.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Parses two hex digits per byte. A trailing odd digit is dropped, and a non-hex pair makes
// std::stoul throw, so every table in this file keeps an even count of valid digits.
Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Writes two lowercase digits per byte, high nibble first; for example 0xA5 becomes "a5". That is
// why the expected values are written in lowercase.
std::string Hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}
std::string Hex(const Bytes& b) { return Hex(b.data(), b.size()); }

// Values computed outside the code: Python hashlib (card keys), openssl enc
// (DES) and the scrambling rule written out in Python.
constexpr const char* kFactorySeed = "Kestrand factory seed 2026";
constexpr const char* kFactorySeedScrambled =
    "KS1:20C5A67E4D15C7BA332E1CD1937323FF9B83403FEBE4CB1E51AE";
// The 6-byte card key of kFactorySeed, as 12 hex digits;
// CardKey.AcceptsPinLengthsAndTheConfiguredSeedsOnly derives and checks it.
constexpr const char* kFactoryKey = "331561038796";
// 3DES-EDE2-ECB(331561038796 0000) under 0011223344556677 | A1A2A3A4A5A6A7A8
constexpr const char* kEncryptedVerify = "ec1443c0617283af";

// Only the seed is always set. Settings(false) leaves both default PINs empty, which is how the
// tests reach kInitSettingMissing on the paths that need a default.
opalgate::InitSettings Settings(bool withDefaults = true) {
  opalgate::InitSettings s;
  s.factorySeed = kFactorySeed;
  if (withDefaults) {
    s.defaultUserPin = "123456";
    s.defaultSoPin = "SOPIN-0000000015";
  }
  return s;
}

// Derives with no configured seeds, so only texts that DeriveCardKey accepts as PINs work here. On
// a refusal the EXPECT records a failure and the all-zero key is still returned.
std::string DerivedHex(const std::string& text) {
  uint8_t key[6] = {};
  EXPECT_EQ(plat::DeriveCardKey(text, {}, key), 0) << text;
  return Hex(key, 6);
}

// ------------------------------------------------------------- card keys

TEST(CardKey, DerivesKnownKeys) {
  const struct {
    const char* text;
    const char* key;
  } cases[] = {
      {"123456", "394959565788"},
      {"88888888", "801802095481"},
      {"12345678901234567890", "854542877168"},
      {"abcdef", "501709895058"},
  };
  // Each text has 6 to 20 characters, which is the length range DeriveCardKey accepts without
  // configured seeds.
  for (const auto& c : cases) EXPECT_EQ(DerivedHex(c.text), c.key) << c.text;
}

TEST(CardKey, AcceptsPinLengthsAndTheConfiguredSeedsOnly) {
  // The key is pre-filled so the test can show that refused texts never write to it.
  uint8_t key[6] = {1, 2, 3, 4, 5, 6};
  const plat::CardKeySeeds none{};
  // With no seeds, 5 and 21 characters are both refused, and so is the factory seed, which is
  // longer than 20.
  EXPECT_EQ(plat::DeriveCardKey("12345", none, key), 1);
  EXPECT_EQ(plat::DeriveCardKey("123456789012345678901", none, key), 1);
  EXPECT_EQ(plat::DeriveCardKey(kFactorySeed, none, key), 1);
  EXPECT_EQ(Hex(key, 6), "010203040506") << "a refused text leaves the key alone";

  // Once the seed is listed in CardKeySeeds, the same text is accepted and yields kFactoryKey.
  const plat::CardKeySeeds seeds{kFactorySeed, "0123456789abcdefXYZ"};
  EXPECT_EQ(plat::DeriveCardKey(kFactorySeed, seeds, key), 0);
  EXPECT_EQ(Hex(key, 6), kFactoryKey);
  // The second seed admits any text starting with its first 15 characters.
  EXPECT_EQ(plat::DeriveCardKey("0123456789abcde and more text", seeds, key), 0);
  // The 15th character differs here ('X' where the seed has 'e'), so the prefix rule refuses it.
  EXPECT_EQ(plat::DeriveCardKey("0123456789abcdX and more text", seeds, key), 1);
}

TEST(CardKey, Md5MatchesKnownDigest) {
  uint8_t d[16];
  // The well-known MD5 digest of "abc" checks the hash on its own.
  ASSERT_TRUE(plat::Md5("abc", 3, d));
  EXPECT_EQ(Hex(d, 16), "900150983cd24fb0d6963f7d28e17f72");
}

// ------------------------------------------------------------- scrambled settings

TEST(Scramble, KnownFormsAndRoundTrip) {
  // Scrambled values are "KS1:" followed by two uppercase hex digits per input byte: 6 characters
  // give 12 digits.
  EXPECT_EQ(plat::ScrambleSetting("123456"), "KS1:5A92E63E0A42");
  EXPECT_EQ(plat::ScrambleSetting(kFactorySeed), kFactorySeedScrambled);
  plat::SecureString out;
  ASSERT_TRUE(plat::UnscrambleSetting("KS1:38EF8543715999EE23784D82D72C60B3", out));
  EXPECT_EQ(std::string(out.data(), out.size()), "SOPIN-0000000015");
  // Quotes, brackets, '=' and ';' survive the round trip, so values with these characters can be
  // stored in a profile file.
  ASSERT_TRUE(plat::UnscrambleSetting(plat::ScrambleSetting("x y=z;\"[]"), out));
  EXPECT_EQ(std::string(out.data(), out.size()), "x y=z;\"[]");
}

TEST(Scramble, RefusesOtherForms) {
  // The refused forms are: an unscrambled value, an odd digit count, a non-hex digit, a lowercase
  // prefix, another prefix version, and a value that yields NUL.
  for (const char* bad : {"123456", "KS1:5A92E", "KS1:5A92E63E0A4G", "ks1:5A92E63E0A42",
                          "KS2:5A92E63E0A42", "KS1:6B"})  // 6B unscrambles to NUL
  {
    plat::SecureString out("left over");
    // A refusal must also empty the output, so no partial or earlier secret is left in it.
    EXPECT_FALSE(plat::UnscrambleSetting(bad, out)) << bad;
    EXPECT_TRUE(out.empty()) << bad;
  }
}

TEST(InitSettings, ReadsTheScrambledValuesOfTheFile) {
  kstest::TempRoot root;
  // Every setting is read from the RUControl section of this file.
  const std::string ini = (root.path() / "RUControl.ini").string();
  ASSERT_TRUE(plat::WriteProfileString("RUControl", "DefaultUserPin", "KS1:5A92E63E0A42", ini));
  ASSERT_TRUE(plat::WriteProfileString("RUControl", "DefaultSoPin",
                                       "KS1:38EF8543715999EE23784D82D72C60B3", ini));
  ASSERT_TRUE(plat::WriteProfileString("RUControl", "FactorySeed", kFactorySeedScrambled, ini));
  // SecondSeed is written unscrambled to show that ReadInitSettings takes only values that
  // unscramble.
  ASSERT_TRUE(plat::WriteProfileString("RUControl", "SecondSeed", "in clear", ini));
  const opalgate::InitSettings s = opalgate::ReadInitSettings(ini);
  EXPECT_EQ(std::string_view(s.defaultUserPin), "123456");
  EXPECT_EQ(std::string_view(s.defaultSoPin), "SOPIN-0000000015");
  EXPECT_EQ(std::string_view(s.factorySeed), kFactorySeed);
  EXPECT_TRUE(s.secondSeed.empty()) << "a value in clear is not taken";

  // A file that does not exist yields empty settings instead of an error.
  const opalgate::InitSettings none =
      opalgate::ReadInitSettings((root.path() / "missing.ini").string());
  EXPECT_TRUE(none.defaultUserPin.empty() && none.defaultSoPin.empty() && none.factorySeed.empty());
}

// ------------------------------------------------------------- DES

TEST(Des, KnownAnswers) {
  // Each key is used by length: 8 bytes for single DES, 16 for two-key and 24 for three-key triple
  // DES. The data is a whole number of 8-byte blocks.
  const struct {
    const char* key;
    const char* plain;
    const char* cipher;
  } cases[] = {
      {"0123456789abcdef", "00112233445566778899aabbccddeeff", "cadb6782ee2b4823edd076666f6ae130"},
      {"0011223344556677a1a2a3a4a5a6a7a8", "1234567890120000", "af8dc153349cb678"},
      {"0123456789abcdeffedcba987654321089abcdef01234567", "0011223344556677", "41153ed6ac30654b"},
  };
  for (const auto& c : cases) {
    // Every case is encrypted, compared with the known cipher, then decrypted back to the plain
    // text, so both modes are checked.
    const Bytes key = FromHex(c.key), plain = FromHex(c.plain);
    Bytes out(plain.size()), back(plain.size());
    ASSERT_EQ(opalgate::DesEcb(key.data(), key.size(), plain.data(), plain.size(), out.data(),
                               opalgate::kDesEncrypt),
              0u);
    EXPECT_EQ(Hex(out), c.cipher) << c.key;
    ASSERT_EQ(opalgate::DesEcb(key.data(), key.size(), out.data(), out.size(), back.data(),
                               opalgate::kDesDecrypt),
              0u);
    EXPECT_EQ(back, plain);
  }
}

TEST(Des, BadLengthKeyOrModeIsRefused) {
  // Every call here has exactly one bad argument. Each is refused with 0x88000001, not 0.
  const Bytes key(16, 1), data(16, 2);
  Bytes out(16);
  // 12 data bytes is not a whole number of 8-byte blocks.
  EXPECT_EQ(opalgate::DesEcb(key.data(), 16, data.data(), 12, out.data(), 0), 0x88000001u);
  // A 12-byte key matches none of the accepted lengths.
  EXPECT_EQ(opalgate::DesEcb(key.data(), 12, data.data(), 16, out.data(), 0), 0x88000001u);
  // 2 is not a valid mode.
  EXPECT_EQ(opalgate::DesEcb(key.data(), 16, data.data(), 16, out.data(), 2), 0x88000001u);
  EXPECT_EQ(opalgate::DesEcb(nullptr, 16, data.data(), 16, out.data(), 0), 0x88000001u);
}

// ------------------------------------------------------------- bank record

TEST(BankRecord, BuildsAndSplitsTheFixedFormat) {
  // The retry counts are passed as numbers and stored as single bytes.
  opalgate::BankRecord r;
  ASSERT_TRUE(opalgate::BuildBankRecord("bank.example", "SO-PIN-TEXT", 15, "user99", 6, r));
  // The first byte equals the record's total length (0x23 = 35 here, 0x1c = 28 in
  // MissingRecordIsBuiltFromTheDefaults). Each text follows its one-byte length: 0x0c = 12 for
  // "bank.example", 0x0b = 11 for "SO-PIN-TEXT" and 0x06 = 6 for "user99". The bytes 0x0f and 0x06
  // after them are the retry counts 15 and 6.
  EXPECT_EQ(Hex(Bytes(r.bytes.begin(), r.bytes.end())),
            "23"
            "0c"
            "62616e6b2e6578616d706c65"
            "0b"
            "534f2d50494e2d54455854"
            "0f"
            "06"
            "757365723939"
            "06");
  opalgate::BankRecord back;
  ASSERT_TRUE(opalgate::SplitBankRecord(r.bytes.data(), r.bytes.size(), back));
  EXPECT_EQ(back.bankWeb, "bank.example");
  EXPECT_EQ(std::string_view(back.soPin), "SO-PIN-TEXT");
  EXPECT_EQ(back.soRetries, 15u);
  EXPECT_EQ(std::string_view(back.userPin), "user99");
  EXPECT_EQ(back.userRetries, 6u);

  // A 64-character SO PIN is refused, while an empty bank web is allowed.
  EXPECT_FALSE(opalgate::BuildBankRecord("", std::string(64, 'p'), 15, "123456", 6, r))
      << "PIN text over 63";
}

TEST(BankRecord, RefusesRecordsWhoseFieldsDoNotFit) {
  const struct {
    const char* hex;
    const char* why;
  } cases[] = {
      {"0a0000", "shorter than six bytes"},
      {"0a050000000000000000", "fields run past the end"},
      {"4a00400000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000",
       "SO PIN text of 64"},
      {"0800000f0506", "user PIN runs past the end"},
  };
  // Each buffer is too short for what its length bytes declare, or it declares an SO PIN of 64
  // characters, above the 63 allowed. SplitBankRecord must return false for each.
  for (const auto& c : cases) {
    const Bytes b = FromHex(c.hex);
    opalgate::BankRecord r;
    EXPECT_FALSE(opalgate::SplitBankRecord(b.data(), b.size(), r)) << c.why;
  }
}

// ------------------------------------------------------------- press-button wait

struct Scripted {
  // Each transmission takes the next status word; once past the end, it keeps the last one. So
  // {0x6954, 0x9000} answers 0x6954 once and 0x9000 after that.
  std::vector<uint16_t> statuses;  // one per transmission; the last repeats
  uint32_t failAt = UINT32_MAX;    // transmission index answering a transport error
  int sent = 0;
  opalgate::TransmitFn fn() {
    return [this](const uint8_t*, uint32_t, uint8_t*, uint32_t* rn, uint16_t* sw) -> uint32_t {
      // The failing transmission still counts in sent, so tests can assert how many were
      // attempted.
      const size_t i = static_cast<size_t>(sent++);
      if (i == failAt) return 0x88000021;
      *sw = statuses[std::min(i, statuses.size() - 1)];
      if (rn) *rn = 0;
      return 0;
    };
  }
};

class ButtonWait : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture swaps in a manual clock and a scripted dialog for each test. TearDown restores
    // both so later suites run without them.
    plat::SetClockForTesting(&clock);
    opalgate::SetPressButtonUi(&ui);
  }
  void TearDown() override {
    opalgate::SetPressButtonUi(nullptr);
    plat::SetClockForTesting(nullptr);
  }
  // The timeout is in seconds, while the clock counts milliseconds: KeepsWaitingUntilTheTimeOut
  // passes 10 and expects the clock to stop between 10000 and 10005.
  uint32_t run(Scripted& s, uint32_t timeout = 300) {
    const uint8_t cmd[] = {0x00, 0x20, 0x00, 0x3D, 0x06, 1, 2, 3, 4, 5, 6};
    uint8_t response[128];
    uint32_t responseLength = sizeof response;
    return opalgate::TransmitWithButtonWait(s.fn(), timeout, {"title", "pic.gif"}, cmd, sizeof cmd,
                                            response, &responseLength, &sw, &pressed);
  }
  plat::ManualClock clock;
  opalgate::ScriptedPressButtonUi ui;
  // Both outputs start at values the code never returns, so each test shows they were written.
  uint32_t sw = 0xFFFF, pressed = 7;
};

TEST_F(ButtonWait, ImmediateAnswerShowsNoDialog) {
  Scripted s{{0x9000}};
  EXPECT_EQ(run(s), 0u);
  EXPECT_EQ(sw, 0x9000u);
  EXPECT_EQ(pressed, 0u);
  EXPECT_EQ(s.sent, 1);
  EXPECT_EQ(ui.Opened(), 0);
  // With a final status on the first answer, no dialog opens and the clock never sleeps.
  EXPECT_EQ(clock.Sleeps().size(), 0u);
}

TEST_F(ButtonWait, PressAfterThreeWaitsEndsWithTheNewStatus) {
  Scripted s{{0x6954, 0x6954, 0x6954, 0x9000}};
  EXPECT_EQ(run(s), 0u);
  EXPECT_EQ(sw, 0x9000u);
  // The first answer, 0x6954, sets pressed to 1. Starting with 0x6955 leaves it 0, as in
  // KeepsWaitingUntilTheTimeOut.
  EXPECT_EQ(pressed, 1u) << "the flag reflects the first answer";
  EXPECT_EQ(s.sent, 4);
  EXPECT_EQ(ui.Opened(), 1);
  EXPECT_EQ(ui.Closed(), 1);
  EXPECT_EQ(ui.LastDialogInfo().title, "title");
  // There are four transmissions and three waits of 5 ms between them. The dialog opens once for
  // the whole wait.
  EXPECT_EQ(clock.Sleeps(), (std::vector<int64_t>{5, 5, 5}));
}

TEST_F(ButtonWait, KeepsWaitingUntilTheTimeOut) {
  Scripted s{{0x6955}};
  // The last waiting status is still handed back together with kButtonWaitTimedOut.
  EXPECT_EQ(run(s, 10), opalgate::kButtonWaitTimedOut);
  EXPECT_EQ(sw, 0x6955u);
  EXPECT_EQ(pressed, 0u);
  EXPECT_GT(clock.NowMs(), 10000);
  EXPECT_LE(clock.NowMs(), 10005);
  EXPECT_EQ(ui.Closed(), 1);
}

TEST_F(ButtonWait, EscEndsTheWaitWithTheWaitingStatus) {
  // The dialog reports a dismissal on its third poll. TransmitWithButtonWait then stops polling
  // and returns 0 with the token's last status.
  ui.DismissAfterPolls(3);
  Scripted s{{0x6954, 0x6955}};
  EXPECT_EQ(run(s), 0u);
  EXPECT_EQ(sw, 0x6955u) << "the caller sees the token still waiting";
  EXPECT_EQ(s.sent, 3);
  EXPECT_EQ(ui.Closed(), 1);
}

TEST_F(ButtonWait, TransportErrorIsReturnedUnchanged) {
  // The third transmission fails. Its error code is returned as it is, and the open dialog is
  // still closed.
  Scripted s{{0x6954}, 2};
  EXPECT_EQ(run(s), 0x88000021u);
  EXPECT_EQ(ui.Closed(), 1);
  // The ui counters add up over the test, so Opened stays at 1 from the first run. This shows the
  // failed first transmission opened no dialog.
  Scripted first{{0x9000}, 0};
  EXPECT_EQ(run(first), 0x88000021u);
  EXPECT_EQ(ui.Opened(), 1) << "no dialog for a failed first transmission";
}

TEST_F(ButtonWait, TickCounterWrapDoesNotEndTheWaitEarly) {
  // The tick counter starts 20 ms before it passes 0xFFFFFFFF. The scripted waits carry it past
  // that point, and a 1-second timeout must still let the final 0x9000 arrive.
  plat::ManualClock nearWrap(plat::ManualClock::SleepMode::Immediate, 0xFFFFFFFFll - 20);
  plat::SetClockForTesting(&nearWrap);
  Scripted s{{0x6954, 0x6955, 0x6955, 0x6955, 0x6955, 0x6955, 0x6955, 0x6955, 0x9000}};
  EXPECT_EQ(run(s, 1), 0u);
  EXPECT_EQ(sw, 0x9000u);
}

TEST(PressButtonPicture, BesideTheModuleElseInItsFolder) {
  kstest::TempRoot root;
  // The expected path is the module's folder plus a subfolder named after the module file without
  // its extension. It is returned even though no picture exists there.
  const auto csp = root.path() / "pkg" / "RUCSP20961.so";
  EXPECT_EQ(opalgate::PressButtonPicturePath(csp.string()),
            (root.path() / "pkg/RUCSP20961/MVPressButtonKey.gif").string());
  // Once the picture sits beside the module, that path is preferred.
  kstest::TempRoot::Touch(root.path() / "pkg" / "MVPressButtonKey.gif", "GIF89a");
  EXPECT_EQ(opalgate::PressButtonPicturePath(csp.string()),
            (root.path() / "pkg/MVPressButtonKey.gif").string());
}

// ------------------------------------------------------------- PreInitFormat

class AdminAuth : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake token is reset and the remembered refused SO keys are cleared. Without this, a
    // refusal in one test would block verification in the next.
    init_test::Reset();
    opalgate::ForgetRefusedSoKeys();
    plat::SetClockForTesting(&clock);
    opalgate::SetPressButtonUi(&ui);
    // The stored record holds SO retries 9 and user retries 4. These differ from the defaults 15
    // and 6, so the tests can tell which source was used.
    ASSERT_TRUE(opalgate::BuildBankRecord("bank.example", "SO-PIN-TEXT", 9, "user99", 4, stored));
    init_test::Token().bankFile.assign(stored.bytes.begin(), stored.bytes.end());
  }
  void TearDown() override {
    opalgate::SetPressButtonUi(nullptr);
    plat::SetClockForTesting(nullptr);
  }
  uint32_t run(const opalgate::InitSettings& settings = Settings()) {
    return opalgate::PreInitFormat(init_test::FakeApi(), settings, "Reader 1", record);
  }
  init_test::FakeToken& token() { return init_test::Token(); }
  // Every path, whether it succeeds or fails, must end the transaction and disconnect exactly
  // once.
  void expectClosedOnce() {
    EXPECT_EQ(token().ends, 1);
    EXPECT_EQ(token().disconnects, 1);
  }
  plat::ManualClock clock;
  opalgate::ScriptedPressButtonUi ui;
  opalgate::BankRecord stored, record;
};

TEST_F(AdminAuth, OldCosSendsThePlainKeyWithP1One) {
  EXPECT_EQ(run(), 0u);
  ASSERT_EQ(token().commands.size(), 1u);
  // The key is sent in clear as six bytes: P1 is 01, P2 is 3d and the length is 06.
  EXPECT_EQ(Hex(token().commands[0]), std::string("0020013d06") + kFactoryKey);
  // The SO PIN in the record on the token, not a setting, is what HWVerifyPin checks.
  EXPECT_EQ(Hex(token().verifiedSoKey), DerivedHex("SO-PIN-TEXT"));
  EXPECT_EQ(token().Count("HWDelMF"), 1);
  EXPECT_EQ(record.bankWeb, "bank.example");
  EXPECT_EQ(std::string_view(record.userPin), "user99");
  EXPECT_EQ(record.soRetries, 9u);
  EXPECT_EQ(record.userRetries, 4u);
  // The record handed back is the same, byte for byte, as the one read from the token.
  EXPECT_EQ(Hex(Bytes(record.bytes.begin(), record.bytes.end())),
            Hex(Bytes(stored.bytes.begin(), stored.bytes.end())));
  expectClosedOnce();
}

TEST_F(AdminAuth, NewCosSendsTheEncryptedChallengeAnswer) {
  // With cosVersion 0x43, a challenge is fetched and the 8-byte encrypted answer replaces the
  // plain key, still in one command.
  token().cosVersion = 0x43;
  EXPECT_EQ(run(), 0u);
  ASSERT_EQ(token().commands.size(), 1u);
  EXPECT_EQ(Hex(token().commands[0]), std::string("0020003d08") + kEncryptedVerify);
  EXPECT_EQ(token().Count("HWGetChallenge"), 1);
}

TEST_F(AdminAuth, WrongFormRetriesPlainWithP1ZeroWhateverItAnswers) {
  // Only the first answer triggers the plain retry with P1 00. The refusal of the retry does not
  // stop the erase.
  token().answers = {{0, 0x6A86}, {0, 0x6982}};
  EXPECT_EQ(run(), 0u);
  ASSERT_EQ(token().commands.size(), 2u);
  EXPECT_EQ(Hex(token().commands[1]), std::string("0020003d06") + kFactoryKey);
  EXPECT_EQ(token().Count("HWDelMF"), 1);
}

TEST_F(AdminAuth, StatusWordsMapToResults) {
  const struct {
    uint16_t sw;
    uint32_t result;
  } cases[] = {
      {0x63C0, 0x8800003E}, {0x63C3, 0x8800003D}, {0x6983, 0x8800003E},
      {0x6A82, 0x88000044}, {0x6700, 0x88000044},
  };
  // SetUp is called again by hand to reset the token for each row. TearDown only clears the clock
  // and dialog, so skipping it between rows does not matter.
  for (const auto& c : cases) {
    SetUp();
    token().answers = {{0, c.sw}};
    EXPECT_EQ(run(), c.result) << std::hex << c.sw;
    EXPECT_EQ(token().Count("HWDelMF"), 0);
    EXPECT_EQ(token().Count("HWSelDF"), 0);
    expectClosedOnce();
    // A failed authentication leaves the output record empty and deletes nothing.
    EXPECT_TRUE(record.bytes.empty());
  }
}

TEST_F(AdminAuth, MissingRecordIsBuiltFromTheDefaults) {
  // With no record on the token, one is built from the default PINs: an empty bank web, 15 SO
  // retries and 6 user retries.
  token().selectEfResult = VR_FILE_NOT_FOUND;
  EXPECT_EQ(run(), 0u);
  EXPECT_EQ(record.bankWeb, "");
  EXPECT_EQ(record.soRetries, 15u);
  EXPECT_EQ(record.userRetries, 6u);
  EXPECT_EQ(std::string_view(record.userPin), "123456");
  EXPECT_EQ(Hex(token().verifiedSoKey), DerivedHex("SOPIN-0000000015"));
  EXPECT_EQ(Hex(Bytes(record.bytes.begin(), record.bytes.end())),
            "1c"
            "00"
            "10"
            "534f50494e2d30303030303030303135"
            "0f"
            "06"
            "313233343536"
            "06");
}

TEST_F(AdminAuth, OtherRecordErrorsLeaveNothingToVerifyWith) {
  // Any other failure selecting the record file returns 1 and sends no verification.
  token().selectEfResult = 0x88000020;
  EXPECT_EQ(run(), 1u);
  EXPECT_EQ(token().Count("HWVerifyPin"), 0);
  EXPECT_EQ(token().Count("HWDelMF"), 0);
  expectClosedOnce();
}

TEST_F(AdminAuth, MissingSettingsFailBeforeAnythingChanges) {
  // With no factory seed, not even the administrator command is sent.
  EXPECT_EQ(run(opalgate::InitSettings()), opalgate::kInitSettingMissing);
  EXPECT_TRUE(token().commands.empty()) << "no seed, no command";
  expectClosedOnce();

  SetUp();
  token().selectEfResult = VR_FILE_NOT_FOUND;
  // Here the seed is present, but the record must come from the defaults, which are missing.
  EXPECT_EQ(run(Settings(false)), opalgate::kInitSettingMissing);
  EXPECT_EQ(token().Count("HWDelMF"), 0);
}

TEST_F(AdminAuth, FailuresOfTheTokenAreReturned) {
  // A transport error on the administrator command is returned unchanged.
  token().answers = {{0x88000021, 0}};
  EXPECT_EQ(run(), 0x88000021u);
  expectClosedOnce();

  SetUp();
  token().verifyPinResult = VR_PIN_INCORRECT;
  EXPECT_EQ(run(), VR_PIN_INCORRECT);
  EXPECT_EQ(token().Count("HWDelMF"), 0);

  SetUp();
  token().cosVersion = 0x43;
  auto api = init_test::FakeApi();
  // Without HWGetChallenge, a new COS cannot build its answer, so the flow stops before sending
  // anything.
  api.HWGetChallenge = nullptr;
  EXPECT_NE(opalgate::PreInitFormat(api, Settings(), "Reader 1", record), 0u);
  EXPECT_TRUE(token().commands.empty());

  // A null reader name returns 1.
  EXPECT_EQ(opalgate::PreInitFormat(init_test::FakeApi(), Settings(), nullptr, record), 1u);
}

TEST_F(AdminAuth, WaitsForTheButtonWithTheDialog) {
  // The administrator command goes through the same button wait: one dialog for three answers.
  token().answers = {{0, 0x6954}, {0, 0x6955}, {0, 0x9000}};
  EXPECT_EQ(run(), 0u);
  EXPECT_EQ(token().commands.size(), 3u);
  EXPECT_EQ(ui.Opened(), 1);
  EXPECT_EQ(ui.Closed(), 1);
  EXPECT_EQ(token().Count("HWDelMF"), 1);
}

// ------------------------------------------------------------- InitialiseToken

TEST_F(AdminAuth, FormatPathWritesTheBankRecord) {
  // erased starts true so the test can show the format path sets it to false.
  bool erased = true;
  EXPECT_TRUE(opalgate::InitialiseToken(init_test::FakeApi(), Settings(), "Reader 1", &erased));
  EXPECT_FALSE(erased);
  EXPECT_EQ(token().formatArgs["soPin"], "SO-PIN-TEXT");
  EXPECT_EQ(token().formatArgs["soRetries"], "9");
  EXPECT_EQ(token().formatArgs["userPin"], "user99");
  EXPECT_EQ(token().formatArgs["userRetries"], "4");
  EXPECT_EQ(token().formatArgs["label"], "Kestrand Key");
  // File 222 is created and written with the stored record. The tests check this through the
  // writtenBankRecord bytes.
  EXPECT_EQ(token().Count("HC_CreateFile:222"), 1);
  EXPECT_EQ(Hex(token().writtenBankRecord), Hex(Bytes(stored.bytes.begin(), stored.bytes.end())));
  EXPECT_EQ(token().Count("HC_EraseHWEx"), 0);
}

TEST_F(AdminAuth, PressKeyTypeThreeWithEncryptedCommandsIsErased) {
  // A token with pressKeyType 3 and encMac 1 is erased with the default user PIN instead of
  // formatted, and it has no SO step.
  token().pressKeyType = 3;
  token().encMac = 1;
  bool erased = false;
  EXPECT_TRUE(opalgate::InitialiseToken(init_test::FakeApi(), Settings(), "Reader 1", &erased));
  EXPECT_TRUE(erased);
  EXPECT_EQ(token().erasePin, "123456");
  EXPECT_TRUE(token().commands.empty()) << "no administrator authentication";
  EXPECT_EQ(token().Count("HC_FormatHW"), 0);
  EXPECT_EQ(token().disconnects, 1);

  SetUp();
  token().pressKeyType = 3;
  token().encMac = 1;
  token().eraseResult = VR_PIN_INCORRECT;
  EXPECT_FALSE(opalgate::InitialiseToken(init_test::FakeApi(), Settings(), "Reader 1", &erased));
  EXPECT_FALSE(erased);

  SetUp();
  // With pressKeyType 3 but without encrypted commands, the normal format path is taken.
  token().pressKeyType = 3;  // no encrypted commands: formatted
  EXPECT_TRUE(opalgate::InitialiseToken(init_test::FakeApi(), Settings(), "Reader 1", &erased));
  EXPECT_EQ(token().Count("HC_FormatHW"), 1);
  EXPECT_EQ(token().Count("HC_EraseHWEx"), 0);
}

// The erase spends a user try: none is made that is known to be lost (the
// PIN tag says the PIN was changed, or the token refused this PIN before),
// nor one that could take the last attempt; the count is read and the erase
// sent in one transaction.
TEST_F(AdminAuth, EraseMakesNoUserTryKnownToBeLostNorTheLast) {
  // A pinTag of -1 means the token has no PIN tag. A tag of 0x01 or '1' refuses the erase at once.
  // One try or fewer left keeps the last try. A refusal reported by the erase itself is mapped to
  // one of the two codes.
  const struct {
    const char* name;
    int pinTag;
    uint32_t left;
    uint32_t eraseResult;
    int erases;
    uint32_t rc;
  } cases[] = {
      {"tag 01", 0x01, 6, 0, 0, opalgate::kEraseUserPinKnownWrong},
      {"tag '1'", '1', 6, 0, 0, opalgate::kEraseUserPinKnownWrong},
      {"unchanged, one try left", 0x00, 1, 0, 0, opalgate::kEraseLastTryKept},
      {"no tag, none left", -1, 0, 0, 0, opalgate::kEraseLastTryKept},
      {"no tag, two left", -1, 2, 0, 1, 0},
      {"unchanged, six left", 0x00, 6, 0, 1, 0},
      {"wrong PIN", -1, 6, VR_PIN_INCORRECT, 1, opalgate::kEraseUserPinKnownWrong},
      {"locked meanwhile", -1, 6, VR_PIN_LOCKED, 1, opalgate::kEraseLastTryKept},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    token().pressKeyType = 3;
    token().encMac = 1;
    token().pinTag = c.pinTag;
    token().userRetriesLeft = c.left;
    token().eraseResult = c.eraseResult;
    uint32_t rc = 99;
    bool erased = true;
    EXPECT_EQ(opalgate::InitialiseToken(init_test::FakeApi(), Settings(), "Reader 1", &erased, &rc),
              c.rc == 0);
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(erased, c.rc == 0);
    EXPECT_EQ(token().Count("HC_EraseHWEx"), c.erases);
    // Every begun transaction must end. When an erase is sent, the count and the erase share the
    // single transaction.
    EXPECT_EQ(token().begins, token().ends);
    if (c.erases) {
      EXPECT_EQ(token().begins, 1) << "count and erase in one transaction";
    }
    EXPECT_EQ(token().disconnects, 1);
  }
  // A PIN the token refused is not sent to it again.
  token().eraseResult = 0;
  token().calls.clear();
  uint32_t rc = 0;
  EXPECT_FALSE(
      opalgate::InitialiseToken(init_test::FakeApi(), Settings(), "Reader 1", nullptr, &rc));
  EXPECT_EQ(rc, opalgate::kEraseUserPinKnownWrong);  // refused in the last case
  EXPECT_EQ(token().Count("HC_EraseHWEx"), 0);
}

TEST_F(AdminAuth, EraseWithoutTheDefaultUserPinFailsClearly) {
  token().pressKeyType = 3;
  token().encMac = 1;
  uint32_t rc = 0;
  EXPECT_FALSE(
      opalgate::InitialiseToken(init_test::FakeApi(), Settings(false), "Reader 1", nullptr, &rc));
  EXPECT_EQ(rc, opalgate::kInitSettingMissing);
  EXPECT_EQ(token().Count("HC_EraseHWEx"), 0);
}

TEST_F(AdminAuth, FormatFailureFailsTheFlow) {
  // A failed format stops before the record file is created.
  token().formatResult = 0x88000020;
  EXPECT_FALSE(opalgate::InitialiseToken(init_test::FakeApi(), Settings(), "Reader 1"));
  EXPECT_EQ(token().Count("HC_CreateFile:222"), 0);
}

// The SO key is tried only while a wrong one would still leave more than its
// last attempt, and never again on a token that refused it.
TEST_F(AdminAuth, SoKeyIsNotTriedNearItsLastAttemptOrAfterARefusal) {
  const struct {
    uint32_t left;
    uint32_t result;
    int verifies;
  } cases[] = {
      {15, 0, 1}, {3, 0, 1}, {2, VR_PIN_LOCKED, 0}, {1, VR_PIN_LOCKED, 0}, {0, VR_PIN_LOCKED, 0}};
  for (const auto& c : cases) {
    SetUp();
    token().soRetriesLeft = c.left;
    EXPECT_EQ(run(), c.result) << c.left;
    EXPECT_EQ(token().Count("HWVerifyPin"), c.verifies) << c.left;
    EXPECT_EQ(token().Count("HWDelMF"), c.verifies) << c.left;
    expectClosedOnce();
  }

  SetUp();
  token().verifyPinResult = VR_PIN_INCORRECT;
  EXPECT_EQ(run(), VR_PIN_INCORRECT);
  token().calls.clear();
  // The same token answers VR_AUTH_FAILED locally. The refusal is remembered by serial number.
  EXPECT_EQ(run(), VR_AUTH_FAILED) << "the refused key is not sent again";
  EXPECT_EQ(token().Count("HWVerifyPin"), 0);
  // Flipping one serial byte makes it another token, so the key is verified again and refused by
  // the token itself.
  token().serial[7] ^= 0xFF;  // another token may take it
  EXPECT_EQ(run(), VR_PIN_INCORRECT);
  EXPECT_EQ(token().Count("HWVerifyPin"), 1);
}

// A record the format would refuse is found out before the erase.
TEST_F(AdminAuth, UnformattableRecordLeavesTheTokenAsItWas) {
  opalgate::BankRecord zeroTries;
  // A record with zero user retries is refused before the SO step, so the token is not erased.
  ASSERT_TRUE(opalgate::BuildBankRecord("bank.example", "SO-PIN-TEXT", 9, "user99", 0, zeroTries));
  token().bankFile.assign(zeroTries.bytes.begin(), zeroTries.bytes.end());
  EXPECT_EQ(run(), 1u);
  EXPECT_EQ(token().Count("HWVerifyPin"), 0);
  EXPECT_EQ(token().Count("HWDelMF"), 0);
  expectClosedOnce();
}

// A token without a file tree (erased, never formatted) is formatted from the
// defaults: there is nothing to authenticate as SO or to erase.
TEST_F(AdminAuth, BlankTokenIsFormattedFromTheDefaults) {
  // When the DF cannot be selected, the token is treated as blank and formatted with the defaults,
  // including 15 SO retries.
  token().selectDfResult = VR_FILE_NOT_FOUND;
  bool erased = true;
  EXPECT_TRUE(opalgate::InitialiseToken(init_test::FakeApi(), Settings(), "Reader 1", &erased));
  EXPECT_FALSE(erased);
  EXPECT_EQ(token().Count("HWVerifyPin"), 0);
  EXPECT_EQ(token().Count("HWDelMF"), 0);
  EXPECT_EQ(token().formatArgs["soPin"], "SOPIN-0000000015");
  EXPECT_EQ(token().formatArgs["userPin"], "123456");
  EXPECT_EQ(token().formatArgs["soRetries"], "15");

  SetUp();
  token().selectDfResult = VR_FILE_NOT_FOUND;
  uint32_t rc = 0;
  EXPECT_FALSE(
      opalgate::InitialiseToken(init_test::FakeApi(), Settings(false), "Reader 1", nullptr, &rc));
  EXPECT_EQ(rc, opalgate::kInitSettingMissing);
  EXPECT_EQ(token().Count("HC_FormatHW"), 0);
}

// The erase and the format happen in the transaction whose administrator
// authentication took the press, so the format never waits on its own.
TEST_F(AdminAuth, EraseAndFormatShareOneTransaction) {
  EXPECT_TRUE(opalgate::InitialiseToken(init_test::FakeApi(), Settings(), "Reader 1"));
  EXPECT_EQ(token().begins, 1);
  EXPECT_EQ(token().ends, 1);
  const auto& calls = token().calls;
  // Each call's index in the log gives its position, so the checks show that delete, format and
  // write all happen before the single transaction ends.
  auto at = [&](const char* name) {
    return std::find(calls.begin(), calls.end(), name) - calls.begin();
  };
  EXPECT_LT(at("HWDelMF"), at("HC_FormatHW"));
  EXPECT_LT(at("HC_FormatHW"), at("HC_WriteFile:222"));
  EXPECT_LT(at("HC_WriteFile:222"), at("BXEndTransaction"));
}

// The erase path waits for the button here, with the dialog, instead of
// inside the middleware.
TEST_F(AdminAuth, EraseWaitsForTheButtonWithTheDialog) {
  token().pressKeyType = 3;
  token().encMac = 1;
  // The erase answers "pending" three times, so four erases are sent. Each one carries
  // HC_ERASE_NO_BUTTON_WAIT, so the dialog here does the waiting.
  token().erasePendingAnswers = 3;
  bool erased = false;
  EXPECT_TRUE(opalgate::InitialiseToken(init_test::FakeApi(), Settings(), "Reader 1", &erased));
  EXPECT_TRUE(erased);
  EXPECT_EQ(ui.Opened(), 1);
  EXPECT_EQ(ui.Closed(), 1);
  ASSERT_EQ(token().eraseFlags.size(), 4u);
  for (uint32_t flags : token().eraseFlags) EXPECT_EQ(flags, HC_ERASE_NO_BUTTON_WAIT);

  SetUp();  // the holder dismisses the dialog: nothing is erased
  token().pressKeyType = 3;
  token().encMac = 1;
  // With 1000 pending answers, only the dismissal on the second poll can end the wait.
  // InitialiseToken then reports kButtonWaitTimedOut and still disconnects once.
  token().erasePendingAnswers = 1000;
  ui.DismissAfterPolls(2);
  uint32_t rc = 0;
  EXPECT_FALSE(
      opalgate::InitialiseToken(init_test::FakeApi(), Settings(), "Reader 1", &erased, &rc));
  EXPECT_FALSE(erased);
  EXPECT_EQ(rc, opalgate::kButtonWaitTimedOut);
  EXPECT_EQ(token().disconnects, 1);
}

}  // namespace
