// The certificate queries of a page: choice of certificate, text forms and
// error codes.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "binding.h"
#include "cert_parser.h"
#include "last_error.h"
#include "services_fixture.h"
#include "token_table.h"

namespace services_test {
namespace {

// Valid from 1 March 2012 09:05:00 and until 31 December 2030 23:59:59 in
// the test's UTC+8 zone.
json datedToken() {
  // The serial "1234" given here is the text that GetCertSN, getSerialNumber and HCOMGetCertSerial
  // are expected to return.
  return Token("KSA0001", "0011223344556677", "Alpha",
               {Container("c1", CertRequest("CN=Zhang San,O=Test Bank,C=CN", "2012-03-01T01:05:00Z",
                                            "2030-12-31T15:59:59Z", "1234"))});
}
// The subject is given without spaces ("CN=...,O=...,C=CN"); the DN the queries return keeps that
// order but separates the parts with ", ".
constexpr const char* kDatedDn = "CN=Zhang San, O=Test Bank, C=CN";  // openssl x509 -subject order

class CertQueryTest : public ServicesTest {};

TEST_F(CertQueryTest, DatesInEveryFormat) {
  Insert("Reader A", datedToken());
  Control control;
  struct Case {
    const char* method;
    std::vector<Arg> args;
    const char* expected;
  };
  // The rows reach the one certificate in several ways: by common name, by token id, by DN, with a
  // missing argument, or with no argument. F1 texts drop leading zeros and seconds, so 23:59:59
  // shows as "23时59分". getNotAfter keeps the seconds: "20301231235959".
  const Case cases[] = {
      {"HCOMGetSTime", {Text("Zhang San")}, "2012年3月1日9时5分"},
      {"HCOMGetETime", {Text("Zhang San")}, "2030年12月31日23时59分"},
      {"GetCertNotBefore", {Missing()}, "20120301"},
      {"GetCertNotAfter", {Missing()}, "20301231"},
      {"GetCertBeginDate", {}, "20120301"},
      {"GetCertEndDate", {}, "20301231"},
      {"getNotBefore", {Text("KSA0001")}, "20120301090500"},
      {"getNotAfter", {Text("KSA0001")}, "20301231235959"},
      {"getSTime", {Text(kDatedDn)}, "2012-03-01 09:05"},
      {"getETime", {Text(kDatedDn)}, "2030-12-31 23:59"},
      {"GetCertNA", {}, "2030-12-31"},
  };
  for (const Case& c : cases) {
    CallResult r = control.Call(c.method, c.args);
    EXPECT_EQ(r.hr, S_OK) << c.method;
    EXPECT_EQ(r.text(), c.expected) << c.method;
  }
}

TEST_F(CertQueryTest, NamesSerialsAndVersion) {
  Insert("Reader A", datedToken());
  Control control;
  // Any text argument works here, even "anything". A missing argument is refused further down.
  EXPECT_EQ(control.Call("GetCertDN", {Text("anything")}).text(), kDatedDn);
  EXPECT_EQ(control.Call("getDN", {Text("KSA0001")}).text(), kDatedDn);
  EXPECT_EQ(control.Call("getCN", {Text("KSA0001")}).text(), "Zhang San");
  EXPECT_EQ(control.Call("getCertCN").text(), "Zhang San");
  EXPECT_EQ(control.Call("GetCertSN", {Missing()}).text(), "1234");
  EXPECT_EQ(control.Call("getSerialNumber", {Text(kDatedDn)}).text(), "1234");
  EXPECT_EQ(control.Call("HCOMGetCertSerial", {Text("Zhang San")}).text(), "1234");
  EXPECT_EQ(control.Call("GetCertVer").number(), 2);
  // A DN or name in another letter case names nothing.
  EXPECT_EQ(control.Call("getSerialNumber", {Text("CN=ZHANG SAN, O=TEST BANK, C=CN")}).hr, S_FALSE);
  EXPECT_EQ(control.Call("HCOMGetCertSerial", {Text("zhang san")}).hr, S_FALSE);
  // A null text names no certificate, just as an unknown DN does, and the result is S_FALSE.
  EXPECT_EQ(control.Call("getSTime", {NullText()}).hr, S_FALSE);
  // GetCertDN needs its argument.
  CallResult dn = control.Call("GetCertDN", {Missing()});
  EXPECT_EQ(dn.hr, S_FALSE);
  EXPECT_FALSE(dn.written());
}

TEST_F(CertQueryTest, PublicKeyAndWholeCertificate) {
  Insert("Reader A", datedToken());
  Control control;
  std::vector<uint8_t> der;
  {
    auto& table = opalgate::TokenTable::Instance();
    // The count of 1 confirms the token is listed before its certificate bytes are read directly
    // under the records lock.
    ASSERT_EQ(control.Call("GetDeviceCount").number(), 1);
    auto records = table.LockRecords();
    ASSERT_TRUE(opalgate::ReadTokenCertificate(opalgate::Api(), "Reader A", "c1", 1, der));
  }
  // Expected texts straight from OpenSSL, not from the control's helpers.
  const uint8_t* p = der.data();
  // d2i_X509 moves the pointer it is given, so a copy is passed and der.data() stays at the start
  // for the Base64 step.
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(x, nullptr);
  // The bit string holds the encoded key without its algorithm identifier. It is turned into
  // lowercase hex, two digits per byte, which is the form GetCertModulus is expected to return.
  const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(x);
  std::string keyHex;
  for (int i = 0; i < bits->length; ++i) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", bits->data[i]);
    keyHex += two;
  }
  X509_free(x);
  // EVP_EncodeBlock writes 4 characters for every 3 bytes or part of 3, then a NUL. For 4 bytes
  // that is 4 * 2 + 1 = 9. The resize to the returned length drops the NUL.
  std::string base64(4 * ((der.size() + 2) / 3) + 1, '\0');
  base64.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()),
                                                    der.data(), static_cast<int>(der.size()))));

  EXPECT_EQ(control.Call("GetCertModulus", {Missing()}).text(), keyHex);
  EXPECT_EQ(control.Call("GetCertDetail", {Missing()}).text(), base64);
}

TEST_F(CertQueryTest, LongPublicKeyIsKeptWhole) {
  json big = CertRequest("CN=Big Key");
  big["keyBits"] = 4096u;
  Insert("Reader A", Token("KSA0001", "0011223344556677", "Alpha", {Container("c1", big)}));
  Control control;
  const std::string key = control.Call("GetCertModulus", {Missing()}).text();
  // RSA 4096: 30 82 02 0a 02 82 02 01 00 <512 bytes> 02 03 01 00 01 = 526 bytes.
  EXPECT_EQ(key.size(), 2u * 526u);
  // 18 hex digits are the 9 leading bytes listed above, and the last 10 are the 5 trailing bytes.
  // Together they show the key was not cut at either end.
  EXPECT_EQ(key.substr(0, 18), "3082020a0282020100");
  EXPECT_EQ(key.substr(key.size() - 10), "0203010001");
}

// The name "0" asks for the selected certificate. With none selected, the call writes nothing,
// returns S_FALSE and shows exactly one message.
TEST_F(CertQueryTest, CertificateNameZeroNeedsASelection) {
  Insert("Reader A", datedToken());
  Control control;
  CallResult r = control.Call("HCOMGetCertSerial", {Text("0")});
  EXPECT_EQ(r.hr, S_FALSE);
  EXPECT_FALSE(r.written());
  const auto shown = dialogs.Messages();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "请先选择证书");
  EXPECT_EQ(shown[0].caption, "提示");
}

TEST_F(CertQueryTest, SameNameOnTwoTokensAnswersFromTheFirst) {
  Insert("Reader A", Token("KSA0001", "0011223344556677", "Alpha",
                           {Container("c1", CertRequest("CN=Twin", "2020-01-01T00:00:00Z",
                                                        "2035-01-01T00:00:00Z", "0a"))}));
  Insert("Reader B", Token("KSB0002", "8899AABBCCDDEEFF", "Beta",
                           {Container("c1", CertRequest("CN=Twin", "2020-01-01T00:00:00Z",
                                                        "2035-01-01T00:00:00Z", "0b"))}));
  Control control;
  // Both tokens are listed. Which reader became record 0 is read from the table rather than
  // assumed, and the serial is expected from that one.
  ASSERT_EQ(control.Call("GetDeviceCount").number(), 2);
  std::string firstReader;
  {
    auto& table = opalgate::TokenTable::Instance();
    auto records = table.LockRecords();
    firstReader = table.Record(0).readerName;
  }
  const std::string expected = firstReader == "Reader A" ? "0a" : "0b";
  EXPECT_EQ(control.Call("HCOMGetCertSerial", {Text("Twin")}).text(), expected);
  // The count and the name list cover both tokens; names are joined with "|" even when they
  // repeat.
  EXPECT_EQ(control.Call("getAllCertNum").number(), 2);
  EXPECT_EQ(control.Call("getAllCertCn").text(), "Twin|Twin");
}

TEST_F(CertQueryTest, SelectedTokenQueriesAskEachTime) {
  Insert("Reader A", Token("KSA0001", "0011223344556677", "Alpha",
                           {Container("c1", CertRequest("CN=Anna", "2020-01-01T00:00:00Z",
                                                        "2035-01-01T00:00:00Z", "0a"))}));
  Insert("Reader B", Token("KSB0002", "8899AABBCCDDEEFF", "Beta",
                           {Container("c1", CertRequest("CN=Bert", "2020-01-01T00:00:00Z",
                                                        "2035-01-01T00:00:00Z", "0b"))}));
  Control control;
  // No answer is scripted yet, so the token choice is cancelled: nothing is written, and the
  // dialog was still asked once.
  CallResult cancelled = control.Call("GetCertSN", {Missing()});
  EXPECT_EQ(cancelled.hr, S_FALSE);
  EXPECT_FALSE(cancelled.written());
  EXPECT_EQ(dialogs.ChooseTokenCalls(), 1);

  dialogs.AnswerChooseToken("Reader B");
  EXPECT_EQ(control.Call("GetCertSN", {Missing()}).text(), "0b");
  dialogs.AnswerChooseToken("Reader A");
  EXPECT_EQ(control.Call("GetCertVer").number(), 2);
  // Nothing is remembered between queries: one cancelled choice and two answered ones make three
  // questions in total.
  EXPECT_EQ(dialogs.ChooseTokenCalls(), 3);
  // A cancelled choice: GetCertBeginDate still answers S_OK, writing nothing.
  CallResult begin = control.Call("GetCertBeginDate");
  EXPECT_EQ(begin.hr, S_OK);
  EXPECT_FALSE(begin.written());
}

// With only one token listed, the certificate queries still fail with S_FALSE, and error code 1003
// is set. GetCertVer also writes -1.
TEST_F(CertQueryTest, SelectedTokenWithoutCertificatesSets1003) {
  Insert("Reader A", Token("KSA0001", "0011223344556677", "Alpha"));
  Control control;
  CallResult r = control.Call("GetCertNotBefore", {Missing()});
  EXPECT_EQ(r.hr, S_FALSE);
  EXPECT_EQ(control.Call("getErrorCode").number(), 1003);
  CallResult ver = control.Call("GetCertVer");
  EXPECT_EQ(ver.hr, S_FALSE);
  EXPECT_EQ(ver.number(), -1);
}

TEST_F(CertQueryTest, TokenIdLookups) {
  Insert("Reader A", Token("KSA0001", "0011223344556677", "Alpha"));
  Insert("Reader B",
         Token("KSB0002", "8899AABBCCDDEEFF", "Beta", {Container("c1", CertRequest("CN=Bert"))}));
  Control control;
  struct Case {
    Arg id;
    HRESULT hr;
    int32_t error;
    const char* text;
  };
  const Case cases[] = {
      {Text("KSB0002"), S_OK, 0, "Bert"},
      {Text("ksb0002"), S_FALSE, 1009, "<none>"},  // other letter case
      {Text("KSZ9999"), S_FALSE, 1009, "<none>"},
      {NullText(), S_FALSE, 1009, "<none>"},
      {Text("KSA0001"), S_FALSE, 1003, "<none>"},  // token without certificates
  };
  for (const Case& c : cases) {
    // The code is reset before each row, so each row's expected error is the one its own lookup
    // set. 0 stays for the row that succeeds.
    opalgate::SetLastErrorCode(0);
    CallResult r = control.Call("getCN", {c.id});
    EXPECT_EQ(r.hr, c.hr) << c.id.text;
    EXPECT_EQ(r.text(), c.text) << c.id.text;
    EXPECT_EQ(control.Call("getErrorCode").number(), c.error) << c.id.text;
  }
}

TEST_F(CertQueryTest, FirstTokenWithoutCertificates) {
  // Readers are listed in name order, so "Reader A" comes first.
  Insert("Reader A", Token("KSA0001", "0011223344556677", "Alpha"));
  Insert("Reader B",
         Token("KSB0002", "8899AABBCCDDEEFF", "Beta", {Container("c1", CertRequest("CN=Bert"))}));
  Control control;
  ASSERT_EQ(control.Call("GetDeviceCount").number(), 2);
  {
    auto& table = opalgate::TokenTable::Instance();
    auto records = table.LockRecords();
    ASSERT_EQ(table.Record(0).readerName, "Reader A");
  }
  // GetCertNA looks only at record 0, which has no certificates, so it gives "-1" even though
  // Reader B holds one. getCertCN does reach Bert on the second token.
  CallResult na = control.Call("GetCertNA");
  EXPECT_EQ(na.hr, S_FALSE);
  EXPECT_EQ(na.text(), "-1");
  EXPECT_EQ(control.Call("GetCertDN", {Text("")}).hr, S_FALSE);
  EXPECT_EQ(control.Call("getCertCN").text(), "Bert");
}

TEST_F(CertQueryTest, NoTokenFamilies) {
  // A reader folder with no token in it.
  std::filesystem::create_directories(plat::ReadersDir() / "Empty Reader");
  Control control;
  // Family A: no code of its own.
  opalgate::SetLastErrorCode(0);
  EXPECT_EQ(control.Call("getAllCertCn").hr, S_FALSE);
  EXPECT_EQ(control.Call("getErrorCode").number(), 0);
  // getAllCertNum fails with S_FALSE, yet it still writes 0.
  CallResult num = control.Call("getAllCertNum");
  EXPECT_EQ(num.hr, S_FALSE);
  EXPECT_EQ(num.number(), 0);
  // Family B: 1002.
  CallResult na = control.Call("GetCertNA");
  EXPECT_EQ(na.text(), "-1");
  EXPECT_EQ(control.Call("getErrorCode").number(), 1002);
  // The code is cleared again, so the 1002 read below must come from getIDs itself.
  opalgate::SetLastErrorCode(0);
  CallResult ids = control.Call("getIDs");
  EXPECT_EQ(ids.hr, S_FALSE);
  EXPECT_FALSE(ids.written());
  EXPECT_EQ(control.Call("getErrorCode").number(), 1002);
}

TEST_F(CertQueryTest, IdsOfOneToken) {
  Insert("Reader A", Token("KSA0001", "0011223344556677", "Alpha"));
  Control control;
  // The array is expected to have 8 slots, index 0 to 7, even with one token. The first slot holds
  // the token id as text and every other slot stays VT_EMPTY.
  CallResult r = control.Call("getIDs");
  ASSERT_EQ(r.hr, S_OK);
  ASSERT_EQ(r.v().vt, VT_ARRAY | VT_VARIANT);
  SAFEARRAY* ids = r.v().parray;
  LONG lower = -1, upper = -1;
  SafeArrayGetLBound(ids, 1, &lower);
  SafeArrayGetUBound(ids, 1, &upper);
  EXPECT_EQ(lower, 0);
  EXPECT_EQ(upper, 7);
  for (LONG i = 0; i <= 7; ++i) {
    com::Variant element;
    ASSERT_EQ(SafeArrayGetElement(ids, &i, element.get()), S_OK);
    if (i == 0) {
      ASSERT_EQ(element->vt, VT_BSTR);
      EXPECT_EQ(com::Utf8FromBstr(element->bstrVal), "KSA0001");
    } else {
      EXPECT_EQ(element->vt, VT_EMPTY) << i;
    }
  }
}

// Text forms of the parser's helpers, against values worked out by hand.
TEST(CertParserTest, DateFormatsAndBase64Capacity) {
  // The value is zero-initialized, so any field not set below reads 0.
  plat::cert::SystemTime t{};
  t.year = 2012;
  t.month = 3;
  t.day = 1;
  t.hour = 9;
  t.minute = 5;
  t.second = 0;
  // Only F1 leaves month, day, hour and minute unpadded. F2 to F5 pad them to two digits.
  EXPECT_EQ(opalgate::FormatDateF1(t), "2012年3月1日9时5分");
  EXPECT_EQ(opalgate::FormatDateF2(t), "20120301");
  EXPECT_EQ(opalgate::FormatDateF3(t), "20120301090500");
  EXPECT_EQ(opalgate::FormatDateF4(t), "2012-03-01 09:05");
  EXPECT_EQ(opalgate::FormatDateF5(t), "2012-03-01");

  const uint8_t bytes[] = {'M', 'a', 'n', 'y'};
  char text[9];
  size_t capacity = 8;  // "TWFueQ==" needs 8 + NUL
  // Capacity 8 leaves no room for the NUL, so encoding fails. On success, capacity comes back as
  // the text length without the NUL.
  EXPECT_FALSE(opalgate::EncodeBase64(bytes, 4, text, &capacity));
  capacity = sizeof text;
  ASSERT_TRUE(opalgate::EncodeBase64(bytes, 4, text, &capacity));
  EXPECT_EQ(capacity, 8u);
  EXPECT_STREQ(text, "TWFueQ==");

  std::string hex;
  const uint8_t key[] = {0x00, 0xab, 0x10};
  // Lowercase hex that keeps the leading zero of each byte.
  opalgate::BytesToHex(key, 3, hex);
  EXPECT_EQ(hex, "00ab10");
  size_t length = 99;
  // The four text bytes are not a certificate, and no output buffer is given; GetPublicKey is
  // expected to return 1.
  EXPECT_EQ(opalgate::CCertificateParser().GetPublicKey(bytes, 4, nullptr, &length), 1);
}

}  // namespace
}  // namespace services_test
