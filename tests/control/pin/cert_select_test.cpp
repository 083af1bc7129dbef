// Choosing a certificate through IDispatch: the picker over the user's store
// offers only certificates on an inserted token; selection by serial; the
// press-key type behind a certificate; the SSL state.
#include <fstream>

#include "certificates.h"
#include "platform/paths.h"
#include "services_fixture.h"
#include "token_table.h"

namespace services_test {
namespace {

using opalgate::TokenTable;

// A certificate in the user's store that no token holds.
void addStoreCertificate(const std::string& file, const std::string& subject) {
  // GenerateCertificate returns the certificate's DER bytes, or an empty result with a message in
  // error. ASSERT_TRUE in a void helper only returns from the helper, so the calling test goes on
  // without the store file.
  std::string error;
  auto der = tokenctl::GenerateCertificate(CertRequest(subject), 1, error);
  ASSERT_TRUE(der) << error;
  // SetUp empties this "MY" store folder before each test, so a certificate written here never
  // reaches another test.
  const auto dir = plat::CertStoreDir("MY");
  std::filesystem::create_directories(dir);
  // The raw DER bytes are written in binary mode. The stream is a temporary, so it is flushed and
  // closed at the end of the statement, before any Control is created.
  std::ofstream(dir / file, std::ios::binary)
      .write(reinterpret_cast<const char*>(der->data()), static_cast<std::streamsize>(der->size()));
}

// Builds a token with one container "c1" holding a certificate for subject. An empty serialHex is
// passed on to CertRequest as is. HWGetKeyType reads pressKeyType: types 0 to 2 gave 1 and type 3
// gave 2 in KeyTypeFollowsThePressKeyType.
json tokenWithCert(const std::string& keySerial, const std::string& hwSerial,
                   const std::string& subject, const std::string& serialHex = "",
                   int pressKeyType = 0) {
  json t = Token(keySerial, hwSerial, "Label " + keySerial,
                 {Container("c1", CertRequest(subject, "2020-01-01T00:00:00Z",
                                              "2035-01-01T00:00:00Z", serialHex))});
  t["pressKeyType"] = static_cast<unsigned>(pressKeyType);
  return t;
}

class CertSelectTest : public ServicesTest {
 protected:
  // The base SetUp runs first and the store is cleared after it. The error_code overload keeps a
  // missing folder from throwing.
  void SetUp() override {
    ServicesTest::SetUp();
    std::error_code ec;
    std::filesystem::remove_all(plat::CertStoreDir("MY"), ec);
  }
};

// The store holds an Outsider certificate that no token carries, yet the picker lists only Alice.
// The scripted answer is a bare name without "CN=", set before the call that opens the dialog.
TEST_F(CertSelectTest, PickerOffersOnlyTokenCertificates) {
  addStoreCertificate("outsider.cer", "CN=Outsider");
  Insert("Reader A", tokenWithCert("KSA0001", "0011223344556677", "CN=Alice"));
  Control control;
  CallResult before = control.Call("getCertInfo");
  EXPECT_EQ(before.hr, S_OK);
  // With a token present but nothing chosen, the answer is S_OK and an empty text. With no token
  // at all, getCertInfo gives S_FALSE and writes nothing (see
  // WithoutTokenNothingIsAskedOrSelected).
  EXPECT_EQ(before.text(), "");  // nothing selected yet

  dialogs.AnswerCertificate("Alice");
  CallResult pick = control.Call("HWSelectCert");
  EXPECT_EQ(pick.hr, S_OK);
  EXPECT_EQ(pick.number(), 0);
  EXPECT_EQ(dialogs.OfferedCertificates(), std::vector<std::string>{"Alice"});
  EXPECT_EQ(control.Call("getCertInfo").text(), "Alice");
  // Later queries answer for "0" from the selection.
  EXPECT_EQ(control.Call("HCOMGetCertSerial", {Text("0")}).hr, S_OK);

  // Cancel keeps the selection.
  dialogs.AnswerCertificate(std::nullopt);
  // Cancel shows as return value 1 while hr stays S_OK. The earlier pick of Alice is still
  // reported afterwards.
  CallResult cancelled = control.Call("HWSelectCert");
  EXPECT_EQ(cancelled.hr, S_OK);
  EXPECT_EQ(cancelled.number(), 1);
  EXPECT_EQ(control.Call("getCertInfo").text(), "Alice");
}

// The token holds no certificate, so the dialog still opens once but with an empty list. The
// scripted "Outsider" then matches nothing, which gives 1 and leaves no selection.
TEST_F(CertSelectTest, PickerIsEmptyWithoutTokenCertificates) {
  addStoreCertificate("outsider.cer", "CN=Outsider");
  Insert("Reader A", Token("KSA0001", "0011223344556677", "Alpha"));
  Control control;
  dialogs.AnswerCertificate("Outsider");
  CallResult r = control.Call("HWSelectCert");
  EXPECT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.number(), 1);
  EXPECT_EQ(dialogs.SelectCertificateCalls(), 1);
  EXPECT_TRUE(dialogs.OfferedCertificates().empty());
  EXPECT_EQ(control.Call("getCertInfo").text(), "");
}

// Both tokens hold "CN=Same" but differ in press-key type (3 against 0) and serial (0a01 against
// 0b02). So the answers to "0" show which token the name was resolved to.
TEST_F(CertSelectTest, SameNameOnTwoTokensAnswersFromTheFirst) {
  Insert("Reader A", tokenWithCert("KSA0001", "0011223344556677", "CN=Same", "0a01", 3));
  Insert("Reader B", tokenWithCert("KSB0002", "8899AABBCCDDEEFF", "CN=Same", "0b02", 0));
  Control control;
  dialogs.AnswerCertificate("Same");
  ASSERT_EQ(control.Call("HWSelectCert").number(), 0);
  EXPECT_EQ(dialogs.OfferedCertificates(), (std::vector<std::string>{"Same", "Same"}));
  {
    // The table's lock is held only inside this block. It is released before the next control
    // call, and the checks pin down that record 0 is Reader A.
    TokenTable& table = TokenTable::Instance();
    auto records = table.LockRecords();
    ASSERT_EQ(table.Count(), 2);
    ASSERT_EQ(table.Record(0).readerName, "Reader A");
  }
  // Whichever was picked, the name leads to the first token: press-key type 3.
  CallResult type = control.Call("HWGetKeyType", {Text("0")});
  EXPECT_EQ(type.hr, S_OK);
  // Reader A's press-key type 3 gives key type 2, the same mapping as in
  // KeyTypeFollowsThePressKeyType.
  EXPECT_EQ(type.number(), 2);
  EXPECT_EQ(control.Call("HCOMGetCertSerial", {Text("0")}).text(), "0a01");
}

// Serials are compared as exact strings: the upper-case "0A1B2C" misses "0a1b2c", and the suffix
// "c105" misses "00c105". Null text fails too.
TEST_F(CertSelectTest, SelectBySerialIsCaseSensitive) {
  Insert("Reader A", tokenWithCert("KSA0001", "0011223344556677", "CN=Alice", "0a1b2c"));
  Insert("Reader B", tokenWithCert("KSB0002", "8899AABBCCDDEEFF", "CN=Bob", "00c105"));
  Control control;
  struct Case {
    Arg serial;
    HRESULT hr;
    LONG ret;
    const char* selectedAfter;
  };
  // All rows run in order on one control, so selectedAfter carries over. The first row leaves ""
  // because nothing was chosen yet, and the last two keep Alice from the third row.
  const Case cases[] = {
      {Text("0A1B2C"), S_FALSE, 1, ""},
      {Text("00c105"), S_OK, 0, "Bob"},
      {Text("0a1b2c"), S_OK, 0, "Alice"},
      {Text("c105"), S_FALSE, 1, "Alice"},  // a failed search keeps the selection
      {NullText(), S_FALSE, 1, "Alice"},
  };
  for (const Case& c : cases) {
    CallResult r = control.Call("HWSelectCertBySN", {c.serial});
    EXPECT_EQ(r.hr, c.hr) << c.serial.text;
    EXPECT_EQ(r.number(), c.ret) << c.serial.text;
    EXPECT_EQ(control.Call("getCertInfo").text(), c.selectedAfter) << c.serial.text;
  }
}

// Each certificate name leads to its token's press-key type: 0, 1 and 2 all give 1, and 3 gives 2.
// A name no token holds gives S_FALSE and -1.
TEST_F(CertSelectTest, KeyTypeFollowsThePressKeyType) {
  Insert("Reader 0", tokenWithCert("KS00", "0000000000000000", "CN=Type0", "", 0));
  Insert("Reader 1", tokenWithCert("KS01", "0000000000000001", "CN=Type1", "", 1));
  Insert("Reader 2", tokenWithCert("KS02", "0000000000000002", "CN=Type2", "", 2));
  Insert("Reader 3", tokenWithCert("KS03", "0000000000000003", "CN=Type3", "", 3));
  Control control;
  const std::pair<const char*, LONG> cases[] = {
      {"Type0", 1}, {"Type1", 1}, {"Type2", 1}, {"Type3", 2}};
  for (const auto& [name, type] : cases) {
    CallResult r = control.Call("HWGetKeyType", {Text(name)});
    EXPECT_EQ(r.hr, S_OK) << name;
    EXPECT_EQ(r.number(), type) << name;
  }
  CallResult unknown = control.Call("HWGetKeyType", {Text("Nobody")});
  EXPECT_EQ(unknown.hr, S_FALSE);
  EXPECT_EQ(unknown.number(), -1);

  // "0" with nothing selected: the holder is told to select first.
  CallResult unselected = control.Call("HWGetKeyType", {Text("0")});
  EXPECT_EQ(unselected.hr, S_FALSE);
  EXPECT_EQ(unselected.number(), -1);
  // Exactly one message box is shown with this text and caption, and no error code is set for it.
  ASSERT_EQ(dialogs.Messages().size(), 1u);
  EXPECT_EQ(dialogs.Messages()[0].text, "请先选择证书");
  EXPECT_EQ(dialogs.Messages()[0].caption, "提示");
  EXPECT_EQ(control.Call("getErrorCode").number(), 0);
}

TEST_F(CertSelectTest, SslClearWithoutTheSystemLibraries) {
  Insert("Reader A", Token("KSA0001", "0011223344556677", "Alpha"));
  Control control;
  // With a token inserted, HWSSLClear answers S_OK and 0.
  CallResult r = control.Call("HWSSLClear");
  EXPECT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.number(), 0);
}

TEST_F(CertSelectTest, WithoutTokenNothingIsAskedOrSelected) {
  // The empty folder is a reader with no token in it. Unlike a present token, getCertInfo and
  // HWSSLClear return S_FALSE and write no value, and the picker never opens.
  std::filesystem::create_directories(plat::ReadersDir() / "Empty Reader");
  addStoreCertificate("outsider.cer", "CN=Outsider");
  Control control;
  CallResult pick = control.Call("HWSelectCert");
  EXPECT_EQ(pick.hr, S_FALSE);
  EXPECT_EQ(pick.number(), 1);
  EXPECT_EQ(dialogs.SelectCertificateCalls(), 0);
  CallResult bySerial = control.Call("HWSelectCertBySN", {Text("00")});
  EXPECT_EQ(bySerial.hr, S_FALSE);
  EXPECT_EQ(bySerial.number(), 1);
  EXPECT_EQ(control.Call("HWGetKeyType", {Text("x")}).number(), -1);
  CallResult info = control.Call("getCertInfo");
  EXPECT_EQ(info.hr, S_FALSE);
  EXPECT_FALSE(info.written());
  CallResult ssl = control.Call("HWSSLClear");
  EXPECT_EQ(ssl.hr, S_FALSE);
  EXPECT_FALSE(ssl.written());
  EXPECT_EQ(control.Call("getErrorCode").number(), 0);  // no code for an empty table
}

}  // namespace
}  // namespace services_test
