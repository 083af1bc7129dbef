// The PIN methods of a page through IDispatch, against software tokens: the
// token each method uses, its results and error codes, and what the chip
// saw (its retry counter and the PIN tag file).
#include <optional>

#include "last_error.h"
#include "services_fixture.h"
#include "softcard/reader_folder.h"
#include "softcard/token_image.h"
#include "token_table.h"

namespace services_test {
namespace {

using opalgate::TokenTable;

constexpr const char* kPin = "12345678";  // the fixture tokens' user PIN
constexpr const char* kWrongPin = "87654321";

// The PIN comes with its retry count, cast to unsigned for the JSON, and a maximum of 6. With no
// containers given, the token holds none.
json tokenWithPin(const std::string& keySerial, const std::string& hwSerial, const std::string& pin,
                  int retries, json containers = json::array()) {
  json t = Token(keySerial, hwSerial, "Label " + keySerial, std::move(containers));
  t["userPin"] = {{"value", pin}, {"retries", static_cast<unsigned>(retries)}, {"max", 6u}};
  return t;
}

// The reader's image file is loaded from disk on each call, so it shows what the chip stored after
// the last method. EXPECT_EQ lets the test go on with a default image if loading fails.
softcard::TokenImage imageOf(const std::string& reader) {
  softcard::TokenImage image;
  std::string error;
  EXPECT_EQ(softcard::LoadImageFile(softcard::ReaderImagePath(reader), image, &error),
            softcard::LoadStatus::Ok)
      << error;
  return image;
}

// This is the chip's own counter. recordRetries reads the control's table record instead, and
// LoginTokenUiSendsTheMaskedPin shows the two can disagree.
int chipRetries(const std::string& reader) { return imageOf(reader).userPin.retries; }

// The PIN tag file as the chip keeps it; nullopt when the token has none.
std::optional<std::string> pinTagHex(const std::string& reader) {
  const softcard::TokenImage image = imageOf(reader);
  // The tag is the EF at the middleware base file id under the middleware DF. Its whole content is
  // returned as hex.
  const auto* ef = image.FindEF(softcard::kFidMiddlewareDF, softcard::kFidMiddlewareBase);
  if (!ef) return std::nullopt;
  return softcard::ToHex(ef->data);
}

// The index is a TokenTable position. In VerifyPinUsesTheTokenHoldingTheName, index 1 is Bob's
// token on Reader B.
int32_t recordRetries(int index) {
  TokenTable& table = TokenTable::Instance();
  auto records = table.LockRecords();
  return table.Record(index).userPinRetries;
}

class PinServiceTest : public ServicesTest {};

TEST_F(PinServiceTest, LoginChecksTheLengthBeforeTheToken) {
  Insert("Reader A", tokenWithPin("KSA0001", "0011223344556677", kPin, 6));
  Control control;
  struct Case {
    Arg pin;
    const char* text;
    HRESULT hr;
    int chipRetriesAfter;
  };
  // Rows run in order on one token. The 16-digit wrong PIN spends a try (6 to 5), and the right
  // PIN then brings the chip back to 6. The rejected lengths and null never reach the chip.
  const Case cases[] = {
      {Text(std::string(17, '9')), "222", S_FALSE, 6},  // one longer than the maximum of 16
      {Text("12345"), "222", S_FALSE, 6},               // one shorter than the minimum of 6
      {NullText(), "222", S_FALSE, 6},
      {Text(std::string(16, '9')), "205", S_FALSE, 5},  // the maximum itself reaches the token
      {Text(kPin), "0", S_OK, 6},
  };
  for (const Case& c : cases) {
    CallResult r = control.Call("Login", {c.pin});
    EXPECT_EQ(r.hr, c.hr) << c.text;
    EXPECT_EQ(r.text(), c.text);
    EXPECT_EQ(chipRetries("Reader A"), c.chipRetriesAfter) << c.text;
  }
  EXPECT_EQ(control.Call("getErrorCode").number(), 0);  // Login sets no code
}

TEST_F(PinServiceTest, LoginReportsAttemptsLeftAndLock) {
  Insert("Reader A", tokenWithPin("KSA0001", "0011223344556677", kPin, 4));
  Control control;
  // A wrong PIN answers "20" followed by the tries left: 4 to 3 gives "203" here, just as 6 to 5
  // gave "205" above. The last try spent gives "221".
  CallResult wrong = control.Call("Login", {Text(kWrongPin)});
  EXPECT_EQ(wrong.hr, S_FALSE);
  EXPECT_EQ(wrong.text(), "203");
  EXPECT_EQ(recordRetries(0), 3);

  CallResult right = control.Call("Login", {Text(kPin)});
  EXPECT_EQ(right.hr, S_OK);
  EXPECT_EQ(right.text(), "0");
  EXPECT_EQ(recordRetries(0), 6);  // refreshed from the token after success

  Remove("Reader A");
  Insert("Reader A", tokenWithPin("KSA0001", "0011223344556677", kPin, 1));
  // The token is swapped for one with a single try left. DeviceChanged lets the control rebuild
  // its record before the next Login.
  DeviceChanged();
  CallResult locked = control.Call("Login", {Text(kWrongPin)});
  EXPECT_EQ(locked.hr, S_FALSE);
  EXPECT_EQ(locked.text(), "221");
  EXPECT_EQ(recordRetries(0), 0);
  EXPECT_EQ(control.Call("Login", {Text(kPin)}).text(), "221");  // stays locked
}

// When the token cannot store the try, the PIN is never compared: Login
// must not answer as for a wrong PIN ("2nn"), nor count a try down.
TEST_F(PinServiceTest, LoginThatCouldNotReachThePinSaysNothingOfIt) {
  Insert("Reader A", tokenWithPin("KSA0001", "0011223344556677", kPin, 6));
  Control control;
  // Enumerates the token while its image can still be written. The count of 1 makes sure
  // recordRetries(0) refers to it.
  ASSERT_EQ(control.Call("GetDeviceCount").number(), 1);
  // Every image write now fails. Both PINs get "306" and the record keeps 6, and the empty
  // function afterwards turns the check off again.
  softcard::SetImageWriteCheck([](const auto&, const auto&) { return false; });
  for (const char* pin : {kWrongPin, kPin}) {
    CallResult r = control.Call("Login", {Text(pin)});
    EXPECT_EQ(r.hr, S_FALSE) << pin;
    EXPECT_EQ(r.text(), "306") << pin;
    EXPECT_EQ(recordRetries(0), 6) << pin;
  }
  softcard::SetImageWriteCheck({});
  EXPECT_EQ(chipRetries("Reader A"), 6);
  EXPECT_EQ(control.Call("Login", {Text(kPin)}).text(), "0");
}

TEST_F(PinServiceTest, LoginNeedsExactlyOneToken) {
  std::filesystem::create_directories(plat::ReadersDir() / "Empty Reader");
  Control control;
  // No token gives "102" and two tokens give "104". In both cases the PIN is never sent, as both
  // chips still show 6.
  CallResult none = control.Call("Login", {Text(kPin)});
  EXPECT_EQ(none.hr, S_FALSE);
  EXPECT_EQ(none.text(), "102");

  Insert("Reader A", Token("KSA0001", "0011223344556677", "Alpha"));
  Insert("Reader B", Token("KSB0002", "8899AABBCCDDEEFF", "Beta"));
  DeviceChanged();
  CallResult two = control.Call("Login", {Text(kPin)});
  EXPECT_EQ(two.hr, S_FALSE);
  EXPECT_EQ(two.text(), "104");
  EXPECT_EQ(chipRetries("Reader A"), 6);
  EXPECT_EQ(chipRetries("Reader B"), 6);
}

TEST_F(PinServiceTest, LoginTokenAndItsAliases) {
  Insert("Reader A", tokenWithPin("KSA0001", "0011223344556677", kPin, 6));
  Control control;
  int expectedRetries = 6;
  // The three names behave the same; VerifyUserPin only takes an extra second argument. Each round
  // spends one try with the wrong PIN and earns it back with the right one, so the next alias
  // starts from 6.
  for (const char* method : {"LoginToken", "CheckUserPin", "VerifyUserPin"}) {
    SCOPED_TRACE(method);
    std::vector<Arg> right = {Text(kPin)}, wrong = {Text(kWrongPin)}, null = {NullText()};
    if (std::string(method) == "VerifyUserPin") {
      right.push_back(Text("unused"));
      wrong.push_back(Text("unused"));
      null.push_back(Text("unused"));
    }
    // Cleared so the 1004 checked below comes from this alias's wrong PIN.
    opalgate::SetLastErrorCode(0);
    CallResult ok = control.Call(method, right);
    EXPECT_EQ(ok.hr, S_OK);
    EXPECT_EQ(ok.number(), 0);

    CallResult bad = control.Call(method, wrong);
    EXPECT_EQ(bad.hr, S_FALSE);
    EXPECT_EQ(bad.number(), -1);
    EXPECT_EQ(control.Call("getErrorCode").number(), 1004);
    EXPECT_EQ(recordRetries(0), 5);
    EXPECT_EQ(chipRetries("Reader A"), 5);

    CallResult none = control.Call(method, null);
    EXPECT_EQ(none.hr, S_FALSE);
    EXPECT_EQ(none.number(), -1);
    EXPECT_EQ(chipRetries("Reader A"), 5);  // nothing reached the token
    control.Call(method, right);            // back to 6 for the next alias
    expectedRetries = chipRetries("Reader A");
  }
  EXPECT_EQ(expectedRetries, 6);
}

TEST_F(PinServiceTest, LoginTokenOnALockedPinKeepsCodeAcrossSuccess) {
  // A retry count of 0 means Reader A's PIN is locked, and that gives code 1005. Two tokens are
  // inserted, so LoginToken asks which one to use through the scripted chooser.
  Insert("Reader A", tokenWithPin("KSA0001", "0011223344556677", kPin, 0));
  Insert("Reader B", tokenWithPin("KSB0002", "8899AABBCCDDEEFF", kPin, 6));
  Control control;
  dialogs.AnswerChooseToken("Reader A");
  CallResult locked = control.Call("LoginToken", {Text(kPin)});
  EXPECT_EQ(locked.hr, S_FALSE);
  EXPECT_EQ(locked.number(), -1);
  EXPECT_EQ(control.Call("getErrorCode").number(), 1005);
  dialogs.AnswerChooseToken("Reader B");
  EXPECT_EQ(control.Call("LoginToken", {Text(kPin)}).number(), 0);
  EXPECT_EQ(control.Call("getErrorCode").number(), 1005);  // success never clears the code
}

TEST_F(PinServiceTest, LoginTokenAfterCancelledSelectionTouchesNoToken) {
  Insert("Reader A", tokenWithPin("KSA0001", "0011223344556677", kPin, 6));
  Insert("Reader B", tokenWithPin("KSB0002", "8899AABBCCDDEEFF", kPin, 6));
  Control control;
  // With the chooser cancelled, no token is touched: neither chip loses a try and no code is set.
  dialogs.AnswerChooseToken(std::nullopt);
  CallResult r = control.Call("LoginToken", {Text(kWrongPin)});
  EXPECT_EQ(r.hr, S_FALSE);
  EXPECT_EQ(r.number(), -1);
  EXPECT_EQ(dialogs.ChooseTokenCalls(), 1);
  EXPECT_EQ(chipRetries("Reader A"), 6);
  EXPECT_EQ(chipRetries("Reader B"), 6);
  EXPECT_EQ(control.Call("getErrorCode").number(), 0);
}

TEST_F(PinServiceTest, VerifyPinUsesTheTokenHoldingTheName) {
  Insert("Reader A", tokenWithPin("KSA0001", "0011223344556677", "11111111", 6,
                                  {Container("c1", CertRequest("CN=Alice"))}));
  Insert("Reader B", tokenWithPin("KSB0002", "8899AABBCCDDEEFF", "22222222", 6,
                                  {Container("c1", CertRequest("CN=Bob"))}));
  Control control;
  // Bob's name picks Reader B, so A's PIN is compared on B. B's chip and record drop to 5 while
  // A's stays at 6.
  CallResult wrong = control.Call("VerifyPin", {Text("Bob"), Text("11111111")});
  EXPECT_EQ(wrong.hr, S_FALSE);
  EXPECT_EQ(wrong.number(), -1);
  EXPECT_EQ(chipRetries("Reader A"), 6);
  EXPECT_EQ(chipRetries("Reader B"), 5);
  EXPECT_EQ(recordRetries(1), 5);
  EXPECT_EQ(control.Call("getErrorCode").number(), 0);  // VerifyPin sets no code

  CallResult right = control.Call("VerifyPin", {Text("Bob"), Text("22222222")});
  EXPECT_EQ(right.hr, S_OK);
  EXPECT_EQ(right.number(), 0);
  EXPECT_EQ(recordRetries(1), 6);
  EXPECT_EQ(dialogs.ChooseTokenCalls(), 0);  // the name chose the token

  // An unknown name, a null name and a null PIN all fail.
  EXPECT_EQ(control.Call("VerifyPin", {Text("Carol"), Text("22222222")}).number(), -1);
  EXPECT_EQ(control.Call("VerifyPin", {NullText(), Text("22222222")}).hr, S_FALSE);
  EXPECT_EQ(control.Call("VerifyPin", {Text("Bob"), NullText()}).number(), -1);
}

TEST_F(PinServiceTest, RetryCountsBySelectionSerialAndName) {
  Insert("Reader A", tokenWithPin("KSA0001", "0011223344556677", kPin, 4,
                                  {Container("c1", CertRequest("CN=Alice"))}));
  Insert("Reader B", tokenWithPin("KSB0002", "8899AABBCCDDEEFF", kPin, 2,
                                  {Container("c1", CertRequest("CN=Bob"))}));
  Control control;
  struct Case {
    const char* method;
    std::vector<Arg> args;
    HRESULT hr;
    LONG count;
  };
  // getPinInfoBySN compares key serials case-sensitively, and getPinInfoByCN finds the token by
  // certificate name. Both give -1 on a miss.
  const Case cases[] = {
      {"getPinInfoBySN", {Text("KSA0001")}, S_OK, 4},
      {"getPinInfoBySN", {Text("KSB0002")}, S_OK, 2},
      {"getPinInfoBySN", {Text("ksb0002")}, S_FALSE, -1},
      {"getPinInfoBySN", {NullText()}, S_FALSE, -1},
      {"getPinInfoByCN", {Text("Bob")}, S_OK, 2},
      {"getPinInfoByCN", {Text("Nobody")}, S_FALSE, -1},
  };
  for (const Case& c : cases) {
    CallResult r = control.Call(c.method, c.args);
    EXPECT_EQ(r.hr, c.hr) << c.method;
    EXPECT_EQ(r.number(), c.count) << c.method;
  }
  dialogs.AnswerChooseToken("Reader B");
  // getPinInfo asks the chooser for a token. A cancel gives S_FALSE and writes no count.
  CallResult selected = control.Call("getPinInfo");
  EXPECT_EQ(selected.hr, S_OK);
  EXPECT_EQ(selected.number(), 2);
  dialogs.AnswerChooseToken(std::nullopt);
  CallResult cancelled = control.Call("getPinInfo");
  EXPECT_EQ(cancelled.hr, S_FALSE);
  EXPECT_FALSE(cancelled.written());
}

TEST_F(PinServiceTest, ChangePasswordCreatesTheMissingMarker) {
  Insert("Reader A", Token("KSA0001", "0011223344556677", "Alpha"));
  ASSERT_EQ(pinTagHex("Reader A"), std::nullopt);
  Control control;
  CallResult r = control.Call("changePassword", {Text("KSA0001"), Text(kPin), Text("24682468")});
  EXPECT_EQ(r.hr, S_OK);
  EXPECT_FALSE(r.written());
  // The created file is 260 bytes: the marker 0x01 and 259 zero bytes, so 518 zero hex digits
  // follow "01".
  EXPECT_EQ(pinTagHex("Reader A"), "01" + std::string(259 * 2, '0'));  // created with 260 bytes
  EXPECT_EQ(control.Call("Login", {Text("24682468")}).text(), "0");
}

TEST_F(PinServiceTest, ChangePasswordWritesTheMarkerOnlyWhenNotSet) {
  struct Case {
    const char* tag;
    const char* after;
  };
  // Each row reinserts the token with its tag. A first byte of 0x31 or 0x01 counts as set, and
  // 0x00 is overwritten with 0x01 in place, so the length stays two bytes.
  const Case cases[] = {
      {"31", "31"},      // '1': already set, nothing written
      {"01ab", "01ab"},  // already set
      {"00ab", "01ab"},  // written in place, not created again
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    json token = Token("KSA0001", "0011223344556677", "Alpha");
    token["pinTag"] = c.tag;
    Insert("Reader A", token);
    DeviceChanged();
    Control control;
    EXPECT_EQ(control.Call("changePassword", {Text("KSA0001"), Text(kPin), Text("24682468")}).hr,
              S_OK);
    EXPECT_EQ(pinTagHex("Reader A"), c.after);
  }
}

TEST_F(PinServiceTest, ChangePasswordFailures) {
  Insert("Reader A", tokenWithPin("KSA0001", "0011223344556677", kPin, 3));
  Control control;
  CallResult wrong =
      control.Call("changePassword", {Text("KSA0001"), Text(kWrongPin), Text("24682468")});
  EXPECT_EQ(wrong.hr, S_FALSE);
  EXPECT_EQ(control.Call("getErrorCode").number(), 1004);
  EXPECT_EQ(recordRetries(0), 2);
  EXPECT_EQ(pinTagHex("Reader A"), std::nullopt);  // no marker after a failure

  opalgate::SetLastErrorCode(0);
  EXPECT_EQ(control.Call("changePassword", {Text("KSZ9999"), Text(kPin), Text("24682468")}).hr,
            S_FALSE);
  // An unknown key serial and a null old PIN both give 1009. The chip count stays at 2, so neither
  // reached the PIN.
  EXPECT_EQ(control.Call("getErrorCode").number(), 1009);
  opalgate::SetLastErrorCode(0);
  EXPECT_EQ(control.Call("changePassword", {Text("KSA0001"), NullText(), Text("24682468")}).hr,
            S_FALSE);
  EXPECT_EQ(control.Call("getErrorCode").number(), 1009);
  EXPECT_EQ(chipRetries("Reader A"), 2);

  Remove("Reader A");
  DeviceChanged();
  EXPECT_EQ(control.Call("changePassword", {Text("KSA0001"), Text(kPin), Text("24682468")}).hr,
            S_FALSE);
  // Once the token is removed, the same call gives 1002.
  EXPECT_EQ(control.Call("getErrorCode").number(), 1002);
}

// A BSTR can carry U+0000; the token would see the PIN cut there. Every
// PIN-bearing method refuses such a PIN before the token is asked anything.
TEST_F(PinServiceTest, PinsWithAnEmbeddedNulAreRefusedBeforeTheToken) {
  Insert("Reader A", tokenWithPin("KSA0001", "0011223344556677", kPin, 6,
                                  {Container("c1", CertRequest("CN=Alice"))}));
  Control control;
  // The string constructors with an explicit length keep the NUL. rightThenMore is 11 bytes (kPin,
  // NUL, "zz") and cutShort is 9 bytes ("12", NUL, "345678").
  const std::string rightThenMore("12345678\0zz", 11);
  const std::string cutShort(
      "12\0"
      "345678",
      9);
  struct Case {
    const char* method;
    std::vector<Arg> args;
  };
  const Case cases[] = {
      {"VerifyPin", {Text("Alice"), Text(rightThenMore)}},
      {"VerifyPin", {Text("Alice"), Text(cutShort)}},
      {"LoginToken", {Text(rightThenMore)}},
      {"CheckUserPin", {Text(cutShort)}},
      {"Login", {Text(rightThenMore)}},
      {"changePassword", {Text("KSA0001"), Text(rightThenMore), Text("24682468")}},
      {"changePassword", {Text("KSA0001"), Text(kPin), Text(std::string("24682468\0zz", 11))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    const CallResult r = control.Call(c.method, c.args);
    EXPECT_EQ(r.hr, S_FALSE);
    // Login reports "222" as for a bad length, and the other methods write -1. For changePassword
    // only hr is checked.
    if (std::string(c.method) == "Login") {
      EXPECT_EQ(r.text(), "222");
    } else if (std::string(c.method) != "changePassword") {
      EXPECT_EQ(r.number(), -1);
    }
    EXPECT_EQ(chipRetries("Reader A"), 6) << "no try was spent";
  }
  EXPECT_EQ(control.Call("Login", {Text(kPin)}).text(), "0") << "the PIN is unchanged";
}

TEST_F(PinServiceTest, SotrePinOnlyChecksPresence) {
  Insert("Reader A", Token("KSA0001", "0011223344556677", "Alpha"));
  Control control;
  // Any text, even an empty one, gives 0 while a token is present, and the chip is never touched.
  // With no token, hr stays S_OK but the value is -1 and the code is 1002.
  for (const char* pin : {"x", kWrongPin, ""}) {
    CallResult r = control.Call("SotrePIN", {Text(pin)});
    EXPECT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.number(), 0);
  }
  EXPECT_EQ(chipRetries("Reader A"), 6);
  Remove("Reader A");
  DeviceChanged();
  CallResult absent = control.Call("SotrePIN", {Text(kPin)});
  EXPECT_EQ(absent.hr, S_OK);
  EXPECT_EQ(absent.number(), -1);
  EXPECT_EQ(control.Call("getErrorCode").number(), 1002);
}

TEST_F(PinServiceTest, ChangeUserPinAndChangePinDoNothing) {
  Insert("Reader A", Token("KSA0001", "0011223344556677", "Alpha"));
  Control control;
  // Both calls succeed, write nothing and leave kPin in place.
  CallResult text = control.Call("ChangeUserPin", {Text(kPin), Text("24682468")});
  EXPECT_EQ(text.hr, S_OK);
  EXPECT_FALSE(text.written());
  CallResult number = control.Call("ChangePin");
  EXPECT_EQ(number.hr, S_OK);
  EXPECT_FALSE(number.written());
  EXPECT_EQ(control.Call("Login", {Text(kPin)}).text(), "0");
}

TEST_F(PinServiceTest, LoginTokenUiSendsTheMaskedPin) {
  Insert("Reader A", tokenWithPin("KSA0001", "0011223344556677", kPin, 6));
  Control control;
  struct Case {
    std::optional<std::string> typed;
    HRESULT hr;
    LONG result;
    int32_t code;
    int chipRetriesAfter;
  };
  // Rows share one token, so counts and codes carry over. "12345" (5 digits) ends like a cancel
  // with 1008. The 18 typed digits are cut to "1234567800000000", a wrong PIN that takes the chip
  // from 5 to 4.
  const Case cases[] = {
      {std::string(kPin), S_OK, 0, 0, 6},
      {std::string(kWrongPin), S_FALSE, -1, 1004, 5},
      {std::nullopt, S_FALSE, -1, 1008, 5},                      // Cancel
      {std::string("12345"), S_FALSE, -1, 1008, 5},              // too short: OK stays disabled
      {std::string(kPin) + "0000000000", S_FALSE, -1, 1004, 4},  // typing stops at 16
      {std::string(kPin), S_OK, 0, 1004, 6},                     // success leaves the code
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed.value_or("<cancel>"));
    dialogs.AnswerPin(c.typed);
    CallResult r = control.Call("LoginTokenUI");
    EXPECT_EQ(r.hr, c.hr);
    EXPECT_EQ(r.number(), c.result);
    EXPECT_EQ(control.Call("getErrorCode").number(), c.code);
    EXPECT_EQ(chipRetries("Reader A"), c.chipRetriesAfter);
  }
  EXPECT_EQ(recordRetries(0), 6);  // the dialog path leaves the record's count alone
  // One dialog per row, the cancelled and too-short rows included.
  EXPECT_EQ(dialogs.EnterPinCalls(), 6);
}

TEST_F(PinServiceTest, LoginTokenUiWithoutTokenShowsNoDialog) {
  std::filesystem::create_directories(plat::ReadersDir() / "Empty Reader");
  Control control;
  // With no token, no dialog opens: the call fails at once with 1002.
  CallResult r = control.Call("LoginTokenUI");
  EXPECT_EQ(r.hr, S_FALSE);
  EXPECT_EQ(r.number(), -1);
  EXPECT_EQ(dialogs.EnterPinCalls(), 0);
  EXPECT_EQ(control.Call("getErrorCode").number(), 1002);
}

}  // namespace
}  // namespace services_test
