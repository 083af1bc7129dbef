// How a token's containers become its certificate store, seen through the
// certificate queries.
#include "services_fixture.h"
#include "token_table.h"

namespace services_test {
namespace {

class CertStoreTest : public ServicesTest {};

// Container "first" holds only its second certificate, and "second" holds only its first. Both are
// counted. For the shared common name, the later container is the one found: its June 2022 start
// and its O=Two DN.
TEST_F(CertStoreTest, SameCommonNameInTwoContainersKeepsTheLaterSlot) {
  Insert(
      "Reader A",
      Token("KSA0001", "0011223344556677", "Alpha",
            {Container("first", std::nullopt, CertRequest("CN=Same,O=One", "2021-05-01T00:00:00Z")),
             Container("second", CertRequest("CN=Same,O=Two", "2022-06-02T00:00:00Z"))}));
  Control control;
  EXPECT_EQ(control.Call("getAllCertNum").number(), 2);
  EXPECT_EQ(control.Call("getAllCertCn").text(), "Same|Same");
  // 2022-06-02 00:00 UTC is 08:00 in the test's UTC+8 zone.
  EXPECT_EQ(control.Call("HCOMGetSTime", {Text("Same")}).text(), "2022年6月2日8时0分");
  EXPECT_EQ(control.Call("GetCertDN", {Text("")}).text(), "CN=Same, O=Two");
}

// A certificate decoded once is not decoded again, yet its times follow the
// zone in force at each rebuild, and new bytes in a container are read anew.
TEST_F(CertStoreTest, RebuildsFollowTheZoneAndReplacedCertificates) {
  // Each call builds the same token id with one container; only the subject changes.
  const auto token = [](const char* subject) {
    return Token("KSA0001", "0011223344556677", "Alpha",
                 {Container("c", CertRequest(subject, "2022-06-02T00:00:00Z"))});
  };
  Insert("Reader A", token("CN=Zone"));
  Control control;
  EXPECT_EQ(control.Call("HCOMGetSTime", {Text("Zone")}).text(), "2022年6月2日8时0分");
  // The zone is switched to UTC, and tzset makes the time conversion use it. After DeviceChanged
  // rebuilds the store, the same start shows as 0时 instead of 8时. "CST-8" then restores UTC+8 for
  // the rest of the test.
  setenv("TZ", "UTC0", 1);
  tzset();
  DeviceChanged();
  EXPECT_EQ(control.Call("HCOMGetSTime", {Text("Zone")}).text(), "2022年6月2日0时0分");
  setenv("TZ", "CST-8", 1);
  tzset();

  // Inserting into the same reader replaces its token. After the rebuild, only the new common name
  // is listed.
  Insert("Reader A", token("CN=Replaced"));
  DeviceChanged();
  EXPECT_EQ(control.Call("getAllCertCn").text(), "Replaced");
}

// With both certificates present, only the first one is read. The store then holds one
// certificate, and the second common name cannot be found.
TEST_F(CertStoreTest, ContainerWithBothKeyPairsIsReadAsExchange) {
  Insert(
      "Reader A",
      Token("KSA0001", "0011223344556677", "Alpha",
            {Container("both", CertRequest("CN=Exchange Key"), CertRequest("CN=Signature Key"))}));
  Control control;
  EXPECT_EQ(control.Call("getAllCertNum").number(), 1);
  EXPECT_EQ(control.Call("getAllCertCn").text(), "Exchange Key");
  EXPECT_EQ(control.Call("HCOMGetCertSerial", {Text("Signature Key")}).hr, S_FALSE);
}

// Serial text is returned in lower case with its leading zeros kept: "00c105" stays as it is, and
// "0ABCDEF..." becomes "0abcdef...".
TEST_F(CertStoreTest, SerialTextsKeepTheirLeadingZeroAndLowerCase) {
  // openssl x509 -serial: 00C105 and 0ABCDEF0123456789A
  Insert("Reader A",
         Token("KSA0001", "0011223344556677", "Alpha",
               {Container("c1", CertRequest("CN=Top Bit", "2020-01-01T00:00:00Z",
                                            "2035-01-01T00:00:00Z", "00c105")),
                Container("c2", CertRequest("CN=Long Serial", "2020-01-01T00:00:00Z",
                                            "2035-01-01T00:00:00Z", "0ABCDEF0123456789A"))}));
  Control control;
  EXPECT_EQ(control.Call("HCOMGetCertSerial", {Text("Top Bit")}).text(), "00c105");
  EXPECT_EQ(control.Call("HCOMGetCertSerial", {Text("Long Serial")}).text(), "0abcdef0123456789a");
}

TEST_F(CertStoreTest, DnListFullStopsTheScan) {
  // Each subject prints as "CN=Tn, L=<100 x>, S=<87 y>": 200 characters.
  const std::string l(100, 'x'), s(87, 'y');
  auto subject = [&](int n) { return "CN=T" + std::to_string(n) + ",L=" + l + ",ST=" + s; };
  Insert("Reader A",
         Token("KSA0001", "0011223344556677", "Alpha",
               {Container("c1", CertRequest(subject(1))), Container("c2", CertRequest(subject(2))),
                Container("c3", CertRequest(subject(3)))}));
  Control control;
  // Two 200-character DNs and one "|" take 401 characters. The third DN does not fit in the list,
  // so scanning stops there: it is not counted, and T3 cannot be found.
  EXPECT_EQ(control.Call("getAllCertNum").number(), 2);
  EXPECT_EQ(control.Call("getAllCertCn").text(), "T1|T2");
  EXPECT_EQ(control.Call("HCOMGetSTime", {Text("T3")}).hr, S_FALSE);
  // The printed DN shows ST as "S=" and adds ", " between parts, giving 4 + 5 + 100 + 4 + 87 = 200
  // characters.
  const std::string dn1 = "CN=T1, L=" + l + ", S=" + s;
  EXPECT_EQ(dn1.size(), 200u);
  EXPECT_EQ(control.Call("GetCertDN", {Text("")}).text(), dn1);
  auto& table = opalgate::TokenTable::Instance();
  // The table is read under the records lock to check the stored list and its length directly.
  auto records = table.LockRecords();
  ASSERT_EQ(table.Count(), 1);
  EXPECT_EQ(table.Record(0).certs.dnList, dn1 + "|CN=T2, L=" + l + ", S=" + s);
  EXPECT_EQ(table.Record(0).certs.dnListLength, 401);
}

TEST_F(CertStoreTest, DnLongerThanTheListIsKeptWholeButNotListed) {
  // "C=CN, S=<128>, L=<128>, O=<64>, OU=<64>, OU=<64>, CN=<64>": 543 characters.
  const std::string st(128, 's'), l(128, 'l'), o(64, 'o'), ou(64, 'u');
  std::string cn(64, 'a');
  cn[0] = 'A';
  const std::string subject =
      "C=CN,ST=" + st + ",L=" + l + ",O=" + o + ",OU=" + ou + ",OU=" + ou + ",CN=" + cn;
  const std::string dn =
      "C=CN, S=" + st + ", L=" + l + ", O=" + o + ", OU=" + ou + ", OU=" + ou + ", CN=" + cn;
  ASSERT_EQ(dn.size(), 543u);
  Insert("Reader A", Token("KSA0001", "0011223344556677", "Alpha",
                           {Container("long", CertRequest(subject, "2020-01-01T00:00:00Z",
                                                          "2035-01-01T00:00:00Z", "77")),
                            Container("after", CertRequest("CN=After"))}));
  Control control;
  // A DN of 543 characters does not fit in the list, so that certificate is neither counted nor
  // named, and the next container still is. It can still be found by its common name and by its
  // whole DN.
  EXPECT_EQ(control.Call("getAllCertNum").number(), 1);
  EXPECT_EQ(control.Call("getAllCertCn").text(), "After");
  EXPECT_EQ(control.Call("HCOMGetCertSerial", {Text(cn)}).text(), "77");
  EXPECT_EQ(control.Call("GetCertDN", {Text("")}).text(), dn);  // smallest name, whole DN
  EXPECT_EQ(control.Call("getSerialNumber", {Text(dn)}).text(), "77");
}

TEST_F(CertStoreTest, SlotWithoutKeyBitIsSkipped) {
  json noKey = Container("nokey", CertRequest("CN=Skipped"));
  // With no key flag set, this container is skipped, and the next one is still read.
  noKey["keyFlags"] = 0u;
  Insert("Reader A", Token("KSA0001", "0011223344556677", "Alpha",
                           {noKey, Container("later", std::nullopt, CertRequest("CN=Later"))}));
  Control control;
  EXPECT_EQ(control.Call("getAllCertNum").number(), 1);
  EXPECT_EQ(control.Call("getAllCertCn").text(), "Later");
}

TEST_F(CertStoreTest, TokenWithoutContainersStaysListed) {
  Insert("Reader A", Token("KSA0001", "0011223344556677", "Alpha"));
  Control control;
  EXPECT_EQ(control.Call("GetDeviceCount").number(), 1);
  EXPECT_EQ(control.Call("getAllCertNum").number(), 0);
  // A token with no containers is still counted as a device. Its name list is S_OK and empty,
  // whereas the list fails when no token is present at all.
  CallResult names = control.Call("getAllCertCn");
  EXPECT_EQ(names.hr, S_OK);
  EXPECT_EQ(names.text(), "");
}

}  // namespace
}  // namespace services_test
