#include "softcard/chip.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "card_test_util.h"

namespace {

using cardtest::Hex;
using cardtest::HexOf;
using softcard::TokenImage;

std::string SwText(uint16_t sw) {
  char b[8];
  std::snprintf(b, sizeof b, "%04X", sw);
  return b;
}

// A chip in memory with a clock and a button the test moves by hand.
class ChipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.nowMs = [this] { return now; };
    env.takeButtonPress = [this] {
      const bool p = pressed;
      pressed = false;
      return p;
    };
    env.randomBytes = [this](uint8_t* out, size_t n) {
      for (size_t i = 0; i < n; ++i) out[i] = challenge[i % challenge.size()];
    };
  }

  softcard::ChipAnswer Send(const std::vector<uint8_t>& apdu) {
    return softcard::ProcessApdu(image, session, apdu.data(), apdu.size(), env);
  }
  softcard::ChipAnswer Send(const std::string& hex) { return Send(Hex(hex)); }
  std::string Sw(const std::string& hex) { return SwText(Send(hex).sw); }
  std::string Sw(const std::vector<uint8_t>& apdu) { return SwText(Send(apdu).sw); }

  std::vector<uint8_t> VerifyUser(const std::string& pin) {
    std::vector<uint8_t> a = {0x00, 0x20, 0x00, 0x01, static_cast<uint8_t>(pin.size())};
    for (char c : pin) a.push_back(static_cast<uint8_t>(c));
    return a;
  }
  std::vector<uint8_t> WithKey(const std::string& header, const std::vector<uint8_t>& key) {
    std::vector<uint8_t> a = Hex(header);
    a.insert(a.end(), key.begin(), key.end());
    return a;
  }
  std::vector<uint8_t> VerifySo(const std::string& soPin) {
    return WithKey("00 20 00 6D 06", cardtest::Key(soPin));
  }

  TokenImage image = cardtest::MakeToken();
  softcard::ChipSession session;
  softcard::ChipEnvironment env;
  int64_t now = 1000;
  bool pressed = false;
  std::vector<uint8_t> challenge = Hex("0102030405060708");
};

TEST_F(ChipTest, FilesSelectReadUpdate) {
  struct Step {
    const char* apdu;
    const char* sw;
    const char* data;  // expected answer data, nullptr: not checked
  } steps[] = {
      {"00 B0 00 00 01", "6986", nullptr},        // no EF yet
      {"00 A4 00 00 02 12 34", "6A82", nullptr},  // nothing of that name
      {"00 A4 00 00 02 5F 00", "9000", ""},       // middleware DF
      {"00 A4 00 00 02 A0 00", "9000", ""},       // PIN tag
      {"00 B0 00 00 00", "9000", "31"},           // Le 00 asks for all (up to 256)
      {"00 B0 00 01 01", "6B00", nullptr},        // offset at the end
      {"00 D6 00 00 01 30", "9000", ""},          // free write access
      {"00 B0 00 00 01", "9000", "30"},
      {"00 D6 00 01 01 30", "6A84", nullptr},  // past the size
      {"00 A4 00 00 02 A2 22", "9000", ""},    // user-PIN file
      {"00 B0 00 00 08", "6982", nullptr},
      {"00 20 00 01 06 31 32 33 34 35 36", "9000", ""},
      {"00 B0 00 06 08", "9000", "AAAA"},    // fewer bytes at the end
      {"00 A4 00 00 02 6F 00", "9000", ""},  // bank DF from another DF
      {"00 A4 00 00 02 91 22", "9000", ""},
      {"00 B0 00 00 04", "6982", nullptr},  // administrator key needed
      {"00 A4 00 00 02 3F 00", "9000", ""},
      {"00 A4 00 00 02 91 22", "6A82", nullptr},  // EFs are looked for in the current DF
      {"00 A4 00 00 02 7F 00", "9000", ""},
      {"00 A4 00 00 02 7F 01", "9000", ""},
      {"00 B0 01 2C 00", "6B00", nullptr},  // certificate of 300 bytes
  };
  for (const Step& s : steps) {
    const auto a = Send(s.apdu);
    EXPECT_EQ(SwText(a.sw), s.sw) << s.apdu;
    if (s.data) {
      EXPECT_EQ(HexOf(a.data), s.data) << s.apdu;
    }
  }
  const auto tail = Send("00 B0 00 FF 00");  // Le 256 from offset 255: the last 45 bytes
  EXPECT_EQ(SwText(tail.sw), "9000");
  EXPECT_EQ(tail.data, std::vector<uint8_t>(45, 0x30));
}

TEST_F(ChipTest, UserPinCountsDownBlocksAndResets) {
  struct Step {
    std::string pin;  // empty: ask for the tries left
    const char* sw;
  } steps[] = {
      {"", "63C3"},       {"111111", "63C2"}, {"222222", "63C1"}, {"123456", "9000"}, {"", "63C3"},
      {"111111", "63C2"}, {"111111", "63C1"}, {"111111", "63C0"}, {"123456", "6983"}, {"", "6983"},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(Sw(s.pin.empty() ? Hex("00 20 00 01 00") : VerifyUser(s.pin)), s.sw) << s.pin;
  }
  EXPECT_EQ(HexOf(Send("80 CA 00 0C 00").data), "0003");
}

TEST_F(ChipTest, ChangeReferenceData) {
  auto change = [&](const std::string& oldPin, const std::string& newPin) {
    std::vector<uint8_t> a = {0x00,
                              0x24,
                              0x00,
                              0x01,
                              static_cast<uint8_t>(2 + oldPin.size() + newPin.size()),
                              static_cast<uint8_t>(oldPin.size())};
    for (char c : oldPin) a.push_back(static_cast<uint8_t>(c));
    a.push_back(static_cast<uint8_t>(newPin.size()));
    for (char c : newPin) a.push_back(static_cast<uint8_t>(c));
    return a;
  };
  EXPECT_EQ(Sw(change("999999", "654321")), "63C2");
  EXPECT_EQ(Sw(change("123456", "654321")), "9000");
  EXPECT_EQ(HexOf(Send("80 CA 00 0C 00").data), "0303");  // counter back at its maximum
  EXPECT_EQ(Sw(VerifyUser("123456")), "63C2");
  EXPECT_EQ(Sw(VerifyUser("654321")), "9000");
  EXPECT_EQ(Sw("00 24 00 01 05 01 31 05 31 31"), "6A80");  // lengths do not add up
}

// Administrator VERIFY by COS version. The encrypted block is
// 3DES-EDE2-ECB(691398019358 0000) under 0102030405060708 ‖ 4B53000000000001,
// computed with `openssl enc -des-ede-ecb -K ... -nopad`.
struct AdminCase {
  uint8_t cos;
  softcard::AdminForm form;
  bool challengeFirst;
  const char* apdu;  // "KEY" stands for the six key bytes
  const char* sw;
};

class AdminVerify : public ChipTest, public ::testing::WithParamInterface<AdminCase> {};

TEST_P(AdminVerify, AnswersByForm) {
  const AdminCase& c = GetParam();
  image = cardtest::MakeToken(c.cos);
  image.adminForm = c.form;
  if (c.challengeFirst) {
    ASSERT_EQ(HexOf(Send("00 84 00 00 08").data), "0102030405060708");
  }
  std::string apdu = c.apdu;
  std::vector<uint8_t> bytes;
  if (const size_t at = apdu.find("KEY"); at != std::string::npos) {
    bytes = WithKey(apdu.substr(0, at), cardtest::kFactoryKey);
  } else {
    bytes = Hex(apdu);
  }
  EXPECT_EQ(Sw(bytes), c.sw);
  EXPECT_EQ(session.adminVerified, std::string(c.sw) == "9000");
}

using softcard::AdminForm;
INSTANTIATE_TEST_SUITE_P(
    Table, AdminVerify,
    ::testing::Values(
        AdminCase{0x42, AdminForm::Auto, false, "00 20 01 3D 06 KEY", "9000"},
        AdminCase{0x42, AdminForm::Auto, false, "00 20 01 3D 06 000000000000", "63C4"},
        AdminCase{0x42, AdminForm::Auto, true, "00 20 00 3D 08 23671F4C9360060F", "6A86"},
        AdminCase{0x43, AdminForm::Auto, false, "00 20 01 3D 06 KEY", "6A86"},
        AdminCase{0x43, AdminForm::Auto, true, "00 20 00 3D 08 23671F4C9360060F", "9000"},
        AdminCase{0x43, AdminForm::Auto, true, "00 20 00 3D 08 23671F4C9360060E", "63C4"},
        AdminCase{0x43, AdminForm::Auto, false, "00 20 00 3D 08 23671F4C9360060F", "6985"},
        AdminCase{0x44, AdminForm::Auto, true, "00 20 00 3D 08 23671F4C9360060F", "9000"},
        // the fallback form after a 6A86 works whatever the version
        AdminCase{0x42, AdminForm::Auto, false, "00 20 00 3D 06 KEY", "9000"},
        AdminCase{0x43, AdminForm::Auto, false, "00 20 00 3D 06 KEY", "9000"},
        // a chip that takes only the fallback form
        AdminCase{0x43, AdminForm::Fallback, true, "00 20 00 3D 08 23671F4C9360060F", "6A86"},
        AdminCase{0x42, AdminForm::Fallback, false, "00 20 01 3D 06 KEY", "6A86"},
        AdminCase{0x42, AdminForm::Fallback, false, "00 20 00 3D 06 KEY", "9000"},
        AdminCase{0x43, AdminForm::Auto, false, "00 20 01 3D 05 0102030405", "6700"}));

TEST_F(ChipTest, ChallengeServesOneAttempt) {
  ASSERT_EQ(Sw("00 84 00 00 08"), "9000");
  EXPECT_EQ(Sw("00 20 00 3D 08 23671F4C9360060F"), "9000");
  EXPECT_EQ(Sw("00 20 00 3D 08 23671F4C9360060F"), "6985");  // replay refused
}

TEST_F(ChipTest, AdministratorKeyBlocksAfterItsTries) {
  for (const char* sw : {"63C4", "63C3", "63C2", "63C1", "63C0", "6983"}) {
    EXPECT_EQ(Sw("00 20 00 3D 06 000000000000"), sw);
  }
  EXPECT_EQ(Sw(WithKey("00 20 00 3D 06", cardtest::kFactoryKey)), "6983");
}

TEST_F(ChipTest, DeleteMfLeavesABlankChipAndFormatRebuildsIt) {
  EXPECT_EQ(Sw("00 E4 00 00 02 3F 00"), "6982");  // no SO VERIFY yet
  EXPECT_EQ(Sw(VerifySo("wrong-so-pin")), "63C2");
  EXPECT_EQ(Sw(VerifySo(cardtest::kSoPin)), "9000");
  EXPECT_EQ(Sw("00 E4 00 00 02 3F 00"), "9000");

  struct Step {
    const char* apdu;
    const char* sw;
    const char* data;
  } blank[] = {
      {"00 A4 00 00 02 6F 00", "6A82", nullptr},
      {"00 A4 00 00 02 5F 00", "6A82", nullptr},
      {"00 A4 00 00 02 7F 00", "6A82", nullptr},
      {"80 CA 01 00 00", "9000", "000000000000000000000000000000"},
      {"80 CA 00 0B 00", "9000", ""},
      {"80 CA 00 01 00", "9000", "4B53000000000001"},  // hardware facts stay
      {"00 20 00 01 06 31 32 33 34 35 36", "6A88", nullptr},
      {"80 CA 00 0A 00", "9000", "00001000"},  // all space free again
  };
  for (const Step& s : blank) {
    const auto a = Send(s.apdu);
    EXPECT_EQ(SwText(a.sw), s.sw) << s.apdu;
    if (s.data) {
      EXPECT_EQ(HexOf(a.data), s.data) << s.apdu;
    }
  }
  // The factory key survives; FORMAT needs a blank chip.
  EXPECT_EQ(Sw(WithKey("00 20 00 3D 06", cardtest::kFactoryKey)), "9000");
  // FORMAT: SO "NewSoPin-123" 5 tries, user "888888" 4 tries, label "Fresh"
  const std::string format =
      "80 E6 00 00 1C 0C 4E6577536F50696E2D313233 05 06 383838383838 04 05 4672657368";
  EXPECT_EQ(Sw(format), "9000");
  EXPECT_EQ(Sw(format), "6985");  // not blank any more
  EXPECT_EQ(HexOf(Send("80 CA 00 0B 00").data), "4672657368");
  EXPECT_EQ(HexOf(Send("80 CA 00 0C 00").data), "0404");
  EXPECT_EQ(HexOf(Send("80 CA 00 0D 00").data), "05");
  EXPECT_EQ(Sw(VerifyUser("888888")), "9000");
  EXPECT_EQ(Sw(VerifySo("NewSoPin-123")), "9000");
  EXPECT_EQ(Sw("00 A4 00 00 02 5F 00"), "9000");
  EXPECT_EQ(Sw("80 E0 00 00 07 A2 22 00 10 02 02 00"), "9000");  // middleware creates 0x222
}

TEST_F(ChipTest, FormatRefusesMalformedData) {
  image.MakeBlank();
  EXPECT_EQ(Sw("80 E6 00 00 06 02 3131 05 01 31"), "6A80");           // user retries missing
  EXPECT_EQ(Sw("80 E6 00 00 09 02 3131 00 01 31 05 01 41"), "6A80");  // zero SO retries
  EXPECT_EQ(Sw("80 E6 00 00 09 02 3131 05 01 31 05 02 41"), "6A80");  // label runs past Lc
}

TEST_F(ChipTest, EraseKeepsPinsAndNeedsSupport) {
  EXPECT_EQ(Sw("80 EE 00 00 06 313233343536"), "6D00");
  image.pressKeyType = 3;
  image.encMac = true;
  EXPECT_EQ(Sw("80 EE 00 00 06 393939393939"), "63C2");
  EXPECT_EQ(Sw("80 EE 00 00 06 313233343536"), "9000");
  EXPECT_EQ(HexOf(Send("80 CA 01 00 00").data), "000000000000000000000000000000");
  EXPECT_EQ(HexOf(Send("80 CA 00 0B 00").data), "");
  EXPECT_EQ(image.FindEF(softcard::kFidMiddlewareDF, softcard::kFidMiddlewareBase), nullptr);
  EXPECT_NE(image.FindEF(softcard::kFidBankDF, softcard::kFidBankRecord), nullptr);
  EXPECT_EQ(HexOf(Send("80 CA 00 0A 00").data), "0000051D");  // 1000 + 1 + 8 + 300 back
  EXPECT_EQ(Sw(VerifyUser("123456")), "9000");                // PINs kept
}

TEST_F(ChipTest, GetDataAndLabel) {
  struct Tag {
    const char* apdu;
    const char* data;
  } tags[] = {
      {"80 CA 00 01 00", "4B53000000000001"},
      {"80 CA 00 02 00", "4B53 303030303030303030 31"},
      {"80 CA 00 03 00", "4B534348495030 31"},
      {"80 CA 00 04 00", "43"},
      {"80 CA 00 05 00", "00"},
      {"80 CA 00 06 00", "00"},
      {"80 CA 00 07 00", "4B532D535444"},
      {"80 CA 00 08 00", "00000001"},
      {"80 CA 00 09 00", "00001000"},
      {"80 CA 00 0A 00", "000003E8"},
      {"80 CA 00 0B 00", "54657374"},
      {"80 CA 00 0D 00", "03"},
      {"80 CA 00 0E 00", "07"},
      {"80 CA 00 0F 00", "09"},
      {"80 CA 01 00 00", "0101010002433000000000000000000000"},
  };
  for (const Tag& t : tags) {
    const auto a = Send(t.apdu);
    EXPECT_EQ(SwText(a.sw), "9000") << t.apdu;
    EXPECT_EQ(HexOf(a.data), HexOf(Hex(t.data))) << t.apdu;
  }
  EXPECT_EQ(Sw("80 CA 00 42 00"), "6A88");
  EXPECT_EQ(Sw("80 DA 00 0B 03 4E6577"), "6982");  // label needs the user PIN
  ASSERT_EQ(Sw(VerifyUser("123456")), "9000");
  EXPECT_EQ(Sw("80 DA 00 0B 03 4E6577"), "9000");
  EXPECT_EQ(HexOf(Send("80 CA 00 0B 00").data), "4E6577");
}

TEST_F(ChipTest, CreateFileKeepsSpaceAndNames) {
  EXPECT_EQ(Sw("80 E0 00 00 07 A0 01 00 10 00 00 00"), "6986");  // MF: no DF selected
  ASSERT_EQ(Sw("00 A4 00 00 02 5F 00"), "9000");
  EXPECT_EQ(Sw("80 E0 00 00 07 A0 01 01 00 00 02 00"), "9000");
  EXPECT_EQ(Sw("80 E0 00 00 07 A0 01 01 00 00 02 00"), "6A89");
  EXPECT_EQ(Sw("80 E0 00 00 07 A0 02 03 00 00 02 00"), "6A84");  // 768 > 744 left
  EXPECT_EQ(HexOf(Send("80 CA 00 0A 00").data), "000002E8");
}

TEST_F(ChipTest, MalformedCommands) {
  const char* cases[][2] = {
      {"00 A4 00", "6700"},              // shorter than a header
      {"00 A4 00 00 03 3F 00", "6700"},  // Lc says 3, 2 follow
      {"00 A4 04 00 02 3F 00", "6A86"},
      {"00 FF 00 00", "6D00"},
      {"A0 A4 00 00 02 3F 00", "6E00"},
      {"00 20 00 02 00", "6A86"},  // unknown reference
      {"00 84 00 00", "6700"},     // challenge needs Le
  };
  for (auto& c : cases) EXPECT_EQ(Sw(c[0]), c[1]) << c[0];
  std::vector<uint8_t> huge(300, 0);
  EXPECT_EQ(Sw(huge), "6700");
  EXPECT_EQ(SwText(softcard::ProcessApdu(image, session, nullptr, 0, env).sw), "6700");
}

TEST_F(ChipTest, ButtonWaitThenPressExecutes) {
  image.button.required = true;
  const auto verifySo = VerifySo(cardtest::kSoPin);
  EXPECT_EQ(Sw(verifySo), "6954");
  EXPECT_TRUE(image.button.waiting);
  EXPECT_EQ(Sw(verifySo), "6955");
  EXPECT_EQ(Sw(verifySo), "6955");
  EXPECT_FALSE(session.soVerified);
  pressed = true;
  EXPECT_EQ(Sw(verifySo), "9000");
  EXPECT_TRUE(session.soVerified);
  EXPECT_FALSE(image.button.waiting);
  // Outside a transaction every sensitive command waits on its own.
  EXPECT_EQ(Sw("00 E4 00 00 02 3F 00"), "6954");
  // Another command starts its own wait.
  EXPECT_EQ(Sw(verifySo), "6954");
  // Ordinary commands never wait.
  EXPECT_EQ(Sw(VerifyUser("123456")), "9000");
}

TEST_F(ChipTest, OnePressConfirmsTheRestOfATransaction) {
  image.button.required = true;
  session.inTransaction = true;
  EXPECT_EQ(Sw(VerifySo(cardtest::kSoPin)), "6954");
  image.button.pressed = true;  // a press recorded in the image counts as well
  EXPECT_EQ(Sw(VerifySo(cardtest::kSoPin)), "9000");
  EXPECT_FALSE(image.button.pressed);
  EXPECT_EQ(Sw("00 E4 00 00 02 3F 00"), "9000");
}

TEST_F(ChipTest, AutoPressAfterItsTime) {
  image.button.required = true;
  image.button.autoPressAfterMs = 500;
  const auto apdu = VerifySo(cardtest::kSoPin);
  EXPECT_EQ(Sw(apdu), "6954");
  now += 499;
  EXPECT_EQ(Sw(apdu), "6955");
  now += 1;
  EXPECT_EQ(Sw(apdu), "9000");
}

}  // namespace

namespace {

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

std::vector<uint8_t> WithData(const std::string& header, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> a = Hex(header);
  a.push_back(static_cast<uint8_t>(data.size()));
  a.insert(a.end(), data.begin(), data.end());
  return a;
}

std::vector<uint8_t> Change(const std::string& oldPin, const std::string& newPin) {
  std::vector<uint8_t> d{static_cast<uint8_t>(oldPin.size())};
  d.insert(d.end(), oldPin.begin(), oldPin.end());
  d.push_back(static_cast<uint8_t>(newPin.size()));
  d.insert(d.end(), newPin.begin(), newPin.end());
  return WithData("00 24 00 01", d);
}

}  // namespace

// A user PIN outside the token's rule (6 to 16 bytes, no NUL) matches
// nothing on any command, and costs no try.
TEST_F(ChipTest, UserPinsOutsideTheRuleAreRefusedWithoutATry) {
  image.pressKeyType = 3;
  image.encMac = true;
  const struct {
    std::string pin;
    const char* sw;  // of VERIFY and ERASE
  } bad[] = {
      {"12345", "6700"},
      {std::string(17, '1'), "6700"},
      {std::string("123456\0", 7), "6A80"},
      {std::string("123456\0\0", 8), "6A80"},
      {std::string("1234\0"
                   "56",
                   7),
       "6A80"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(HexOf(Bytes(b.pin)));
    EXPECT_EQ(Sw(VerifyUser(b.pin)), b.sw);
    EXPECT_EQ(Sw(WithData("80 EE 00 00", Bytes(b.pin))), b.sw);
    EXPECT_EQ(Sw(Change(b.pin, "654321")), "6A80");
    EXPECT_EQ(Sw(Change(cardtest::kUserPin, b.pin)), "6A80");
    EXPECT_EQ(HexOf(Send("80 CA 00 0C 00").data), "0303");
  }
  EXPECT_EQ(Sw(Change(cardtest::kUserPin, std::string(16, '7'))), "9000");
  EXPECT_EQ(Sw(VerifyUser(std::string(16, '7'))), "9000");

  // FORMAT sets no user PIN outside the rule either.
  image.MakeBlank();
  EXPECT_EQ(Sw("80 E6 00 00 0E 02 3131 05 05 3132333435 05 02 4142"), "6A80");
  EXPECT_EQ(Sw("80 E6 00 00 0F 02 3131 05 06 313233343536 05 02 4142"), "9000");
}

// The chip compares the exact bytes: no padding makes two PINs equal.
TEST(Credential, ComparesTheExactBytes) {
  softcard::Credential c;
  ASSERT_TRUE(c.Set(reinterpret_cast<const uint8_t*>("123456"), 6, 3));
  EXPECT_NE(c.scrypt.n, 0u) << "new secrets use scrypt";
  auto matches = [&](const std::string& s) {
    return c.Matches(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  EXPECT_TRUE(matches("123456"));
  for (const std::string& other :
       {std::string("123456\0", 7), std::string("123456\0\0", 8), std::string("12345"),
        std::string("\0"
                    "123456",
                    7),
        std::string("1234567")}) {
    EXPECT_FALSE(matches(other)) << HexOf(Bytes(other));
  }
}

// A verification holds on the image it was made on: another image with the
// same serial put in its place (another PIN) is not logged in, so neither
// PUT DATA nor GENERATE KEY PAIR runs without that image's own PIN.
TEST_F(ChipTest, AVerificationBelongsToTheImageItWasMadeOn) {
  const std::string putLabel = "80 DA 00 0B 03 4E6577";
  const std::string generate = "00 46 00 01 01 10 00";
  ASSERT_TRUE(image.NewImageId());
  const TokenImage original = image;
  ASSERT_EQ(Sw(VerifyUser(cardtest::kUserPin)), "9000");

  // The same image read again (another process wrote it back) keeps the login.
  image = original;
  EXPECT_EQ(Sw(putLabel), "9000");

  for (bool withId : {true, false}) {
    SCOPED_TRACE(withId ? "images with an identity" : "images from before identities");
    TokenImage replacement = cardtest::MakeToken();  // same serial, another PIN
    ASSERT_TRUE(replacement.userPin.Set(reinterpret_cast<const uint8_t*>("654321"), 6, 3,
                                        cardtest::kIterations));
    if (withId) {
      ASSERT_TRUE(replacement.NewImageId());
    }
    ASSERT_EQ(replacement.hwSerial, original.hwSerial);
    image = withId ? original : cardtest::MakeToken();
    session.Forget();
    ASSERT_EQ(Sw(VerifyUser(cardtest::kUserPin)), "9000");
    image = replacement;
    EXPECT_EQ(Sw(putLabel), "6982");
    EXPECT_EQ(Sw(generate), "6982");
    EXPECT_EQ(Sw(VerifyUser(cardtest::kUserPin)), "63C2");
    EXPECT_EQ(Sw(VerifyUser("654321")), "9000");
    EXPECT_EQ(Sw(putLabel), "9000");
    const uint16_t sw = Send(generate).sw;
    EXPECT_TRUE(sw == 0x9000 || (sw & 0xFF00) == 0x6100) << SwText(sw);
  }
}
