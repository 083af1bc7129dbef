// Labels, serials, the CSP name, the button type and renaming.
#include "binding.h"
#include "chopalgate.h"
#include "services_fixture.h"
#include "token_table.h"

namespace services_test {
namespace {

class DeviceInfoTest : public ServicesTest {
 protected:
  void insertTwo() {
    Insert("Reader A", Token("KSA0001", "0011223344556677", "Alpha",
                             {Container("c1", CertRequest("CN=Anna"))}));
    json beta =
        Token("KSB0002", "8899AABBCCDDEEFF", "Beta", {Container("c1", CertRequest("CN=Bert"))});
    beta["pressKeyType"] = 3u;
    Insert("Reader B", beta);
  }
  static CHOpalgate* object(const Control& c) {
    return static_cast<CHOpalgate*>(static_cast<IHOpalgate*>(c.dispatch()));
  }
  // The token's remaining user PIN attempts, asked of the middleware.
  static uint32_t pinRetries(const char* reader) {
    uint32_t n = 0;
    EXPECT_EQ(opalgate::Api().HC_GetUserPinRetryNum(nullptr, reader, &n), 0u);
    return n;
  }
};

TEST_F(DeviceInfoTest, FieldsByReaderName) {
  insertTwo();
  Control control;
  struct Case {
    const char* method;
    Arg reader;
    HRESULT hr;
    const char* text;
  };
  const Case cases[] = {
      {"HCOMGetKeyLabel", Text("0"), S_OK, "Alpha"},  // nothing selected yet: the first token
      {"HCOMGetKeyLabel", Text("Reader B"), S_OK, "Beta"},
      {"HCOMGetKeySerialForKey", Text("Reader B"), S_OK, "KSB0002"},
      {"getHardIdForKey", Text("Reader B"), S_OK, "8899AABBCCDDEEFF"},
      {"getHardIdForKey", Missing(), S_FALSE, "<none>"},  // "" names no reader
      {"HCOMGetKeySerialForKey", Text("No Such Reader"), S_FALSE, "<none>"},
      {"HCOMGetKeySerialForKey", Text("reader b"), S_FALSE, "<none>"},
  };
  for (const Case& c : cases) {
    CallResult r = control.Call(c.method, {c.reader});
    EXPECT_EQ(r.hr, c.hr) << c.method << " " << c.reader.text;
    EXPECT_EQ(r.text(), c.text) << c.method << " " << c.reader.text;
  }
  dialogs.AnswerChooseToken("Reader B");
  ASSERT_EQ(control.Call("HWSelectKey").hr, S_OK);
  EXPECT_EQ(control.Call("HCOMGetKeyLabel", {Text("0")}).text(), "Beta");
}

TEST_F(DeviceInfoTest, FieldsByCertificateName) {
  insertTwo();
  Control control;
  EXPECT_EQ(control.Call("getHardId", {Text("Bert")}).text(), "8899AABBCCDDEEFF");
  EXPECT_EQ(control.Call("HCOMGetKeySerial", {Text("Anna")}).text(), "KSA0001");
  CallResult unknown = control.Call("HCOMGetKeySerial", {Text("Nobody")});
  EXPECT_EQ(unknown.hr, S_OK);
  EXPECT_FALSE(unknown.written());
  CallResult zero = control.Call("getHardId", {Text("0")});
  EXPECT_EQ(zero.hr, S_FALSE);
  EXPECT_EQ(dialogs.Messages().size(), 1u);
}

TEST_F(DeviceInfoTest, SelectedTokenFields) {
  insertTwo();
  Control control;
  dialogs.AnswerChooseToken("Reader B");
  EXPECT_EQ(control.Call("GetSerialNum").text(), "KSB0002");
  dialogs.AnswerChooseToken("Reader B");
  EXPECT_EQ(control.Call("GetDevSN").text(), "KSB0002");
  dialogs.AnswerChooseToken("Reader A");
  EXPECT_EQ(control.Call("getUsbkeySN").text(), "KSA0001");
  dialogs.AnswerChooseToken("Reader B");
  EXPECT_EQ(control.Call("getUSBKeyName").text(), "Beta");
  dialogs.AnswerChooseToken("Reader A");
  EXPECT_EQ(control.Call("getKeyId").text(), "KSA0001");
  dialogs.AnswerChooseToken("Reader B");
  EXPECT_EQ(control.Call("GetPessKeyTypeValue").number(), 2);  // press-key type 3
  dialogs.AnswerChooseToken("Reader A");
  EXPECT_EQ(control.Call("GetPessKeyTypeValue").number(), 1);
  // Cancelled: GetSN still answers, with "-1".
  CallResult sn = control.Call("GetSN");
  EXPECT_EQ(sn.hr, S_OK);
  EXPECT_EQ(sn.text(), "-1");
  CallResult press = control.Call("GetPessKeyTypeValue");
  EXPECT_EQ(press.hr, S_FALSE);
  EXPECT_EQ(press.number(), -1);
}

TEST_F(DeviceInfoTest, MediaIdNeedsExactlyOneToken) {
  std::filesystem::create_directories(plat::ReadersDir() / "Empty Reader");
  Control control;
  CallResult none = control.Call("GetMediaID");
  EXPECT_EQ(none.hr, S_FALSE);
  EXPECT_EQ(none.text(), "102");
  CallResult sn = control.Call("GetSN");
  EXPECT_EQ(sn.hr, S_OK);
  EXPECT_EQ(sn.text(), "-1");

  Insert("Reader A", Token("KSA0001", "0011223344556677", "Alpha"));
  DeviceChanged();
  EXPECT_EQ(control.Call("GetMediaID").text(), "KSA0001");
  Insert("Reader B", Token("KSB0002", "8899AABBCCDDEEFF", "Beta"));
  DeviceChanged();
  CallResult two = control.Call("GetMediaID");
  EXPECT_EQ(two.hr, S_FALSE);
  EXPECT_EQ(two.text(), "104");
}

TEST_F(DeviceInfoTest, CspNameComesFromTheMiddleware) {
  WriteMiddlewareSettings("CSPProvider=TARNWELL CSP FOR ORBANK\n");
  Insert("Reader A", Token("KSA0001", "0011223344556677", "Alpha"));
  Control control;
  EXPECT_EQ(control.Call("HWGetCspName").text(), "TARNWELL CSP FOR ORBANK");
  EXPECT_EQ(control.Call("getCSPName").text(), "TARNWELL CSP FOR ORBANK");
}

TEST_F(DeviceInfoTest, DoNothingMethods) {
  Insert("Reader A", Token("KSA0001", "0011223344556677", "Alpha"));
  Control control;
  for (const char* method : {"GetUserLabel", "GetDriveVersion", "GetDevSN_Process"}) {
    CallResult r = control.Call(method);
    EXPECT_EQ(r.hr, S_OK) << method;
    EXPECT_FALSE(r.written()) << method;
  }
  CallResult r = control.Call("ChangeUserLabel", {Text("x")});
  EXPECT_EQ(r.hr, S_OK);
  EXPECT_FALSE(r.written());
}

TEST_F(DeviceInfoTest, ChangeLableChecksBeforeAnyPinIsSent) {
  Insert("Reader A", Token("KSA0001", "0011223344556677", "Alpha"));
  Control control;
  struct Case {
    Arg label;
    const char* result;
  };
  const Case cases[] = {
      {Text("abc"), "222"},            // shorter than the PIN range (6..16)
      {Text("Label ending "), "305"},  // trailing space
      {Text("NewLabel1"), "306"},      // no login to this token in this object
      {NullText(), "306"},             // "QBTZ" passes the length check, still no login
  };
  for (const Case& c : cases) {
    CallResult r = control.Call("ChangeLable", {c.label});
    EXPECT_EQ(r.hr, S_FALSE) << c.label.text;
    EXPECT_EQ(r.text(), c.result) << c.label.text;
  }
  EXPECT_EQ(pinRetries("Reader A"), 6u);  // no attempt used
  Insert("Reader B", Token("KSB0002", "8899AABBCCDDEEFF", "Beta"));
  DeviceChanged();
  EXPECT_EQ(control.Call("ChangeLable", {Text("NewLabel1")}).text(), "104");
}

TEST_F(DeviceInfoTest, ChangeLableWithTheRememberedLogin) {
  Insert("Reader A", Token("KSA0001", "0011223344556677", "Alpha"));
  Control control;
  ASSERT_EQ(control.Call("GetDeviceCount").number(), 1);

  // A login remembered for another token is never sent.
  object(control)->RememberUserPin("Reader A", "KSOTHER", "12345678");
  EXPECT_EQ(control.Call("ChangeLable", {Text("NewLabel1")}).text(), "306");

  // A wrong PIN costs one attempt and is forgotten.
  object(control)->RememberUserPin("Reader A", "KSA0001", "00000000");
  CallResult wrong = control.Call("ChangeLable", {Text("NewLabel1")});
  EXPECT_EQ(wrong.hr, S_FALSE);
  EXPECT_EQ(wrong.text(), "205");
  EXPECT_EQ(control.Call("ChangeLable", {Text("NewLabel1")}).text(), "306");
  EXPECT_EQ(pinRetries("Reader A"), 5u);

  object(control)->RememberUserPin("Reader A", "KSA0001", "12345678");
  // The token would get a label cut at the NUL: refused before it is asked.
  EXPECT_EQ(control.Call("ChangeLable", {Text(std::string("NewLabel\0zz", 11))}).text(), "222");
  DeviceChanged();
  EXPECT_EQ(control.Call("HCOMGetKeyLabel", {Text("0")}).text(), "Alpha");
  CallResult ok = control.Call("ChangeLable", {Text("NewLabel1")});
  EXPECT_EQ(ok.hr, S_OK);
  EXPECT_EQ(ok.text(), "0");
  EXPECT_EQ(control.Call("HCOMGetKeyLabel", {Text("0")}).text(),
            "Alpha");  // until the next rebuild
  DeviceChanged();
  EXPECT_EQ(control.Call("HCOMGetKeyLabel", {Text("0")}).text(), "NewLabel1");

  // A null label writes "QBTZ" though it is shorter than the PIN range.
  EXPECT_EQ(control.Call("ChangeLable", {NullText()}).text(), "0");
  DeviceChanged();
  EXPECT_EQ(control.Call("HCOMGetKeyLabel", {Text("0")}).text(), "QBTZ");
}

// The remembered PIN is replayed only while the counter is as full as the
// login left it, so a rename never draws on attempts the holder has used.
TEST_F(DeviceInfoTest, ChangeLableNeverDrawsOnAUsedCounter) {
  Insert("Reader A", Token("KSA0001", "0011223344556677", "Alpha"));
  Control page;
  Control other;  // another page, or Kestrand, using the same token
  ASSERT_EQ(page.Call("Login", {Text("12345678")}).text(), "0");

  // A wrong PIN typed elsewhere: nothing is sent, the counter stays at 5.
  ASSERT_EQ(other.Call("Login", {Text("00000000")}).text(), "205");
  EXPECT_EQ(page.Call("ChangeLable", {Text("NewLabel1")}).text(), "306");
  EXPECT_EQ(pinRetries("Reader A"), 5u);

  // The right PIN elsewhere fills the counter again: the rename goes ahead.
  ASSERT_EQ(other.Call("Login", {Text("12345678")}).text(), "0");
  EXPECT_EQ(page.Call("ChangeLable", {Text("NewLabel1")}).text(), "0");

  // The PIN changed elsewhere, then a wrong one typed: the stale PIN is not
  // sent into the used counter.
  uint8_t left = 0;
  ASSERT_EQ(opalgate::Api().HC_ChangeUserPin(nullptr, "Reader A", "12345678", "87654321", &left),
            0u);
  ASSERT_EQ(other.Call("Login", {Text("00000000")}).text(), "205");
  EXPECT_EQ(page.Call("ChangeLable", {Text("NewLabel2")}).text(), "306");
  EXPECT_EQ(pinRetries("Reader A"), 5u);

  // With a full counter the stale PIN costs that one attempt, and is forgotten.
  ASSERT_EQ(other.Call("Login", {Text("87654321")}).text(), "0");
  EXPECT_EQ(page.Call("ChangeLable", {Text("NewLabel2")}).text(), "205");
  EXPECT_EQ(page.Call("ChangeLable", {Text("NewLabel2")}).text(), "306");
  EXPECT_EQ(pinRetries("Reader A"), 5u);
}

TEST_F(DeviceInfoTest, ChangeLableOnALockedPin) {
  json locked = Token("KSA0001", "0011223344556677", "Alpha");
  locked["userPin"] = {{"value", "12345678"}, {"retries", 1u}, {"max", 6u}};
  Insert("Reader A", locked);
  Control control;
  ASSERT_EQ(control.Call("GetDeviceCount").number(), 1);
  object(control)->RememberUserPin("Reader A", "KSA0001", "00000000");
  EXPECT_EQ(control.Call("ChangeLable", {Text("NewLabel1")}).text(), "221");
}

}  // namespace
}  // namespace services_test
