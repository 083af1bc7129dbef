// CertNameToStr forms. Expected texts are the Windows reference table's,
// written by hand for each fixture name (names/*.der, made by openssl).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture_files.h"
#include "platform/cert.h"

namespace {

using namespace plat::cert;
using certtest::LoadCert;
using certtest::ReadFixture;

// Fails the current test when the file is missing or empty, but still returns NameToStr's text, so
// the row's own expectation reports as well.
std::string X500Of(const std::string& nameFile) {
  const auto der = ReadFixture("names/" + nameFile + ".der");
  EXPECT_FALSE(der.empty()) << nameFile;
  return NameToStr(der.data(), der.size(), NameStrType::X500);
}

// A fixture under names/ and its expected X500 text.
struct NameCase {
  const char* file;
  std::string expected;
};

// A value is wrapped in double quotes when it has leading or trailing whitespace, one of + , = < >
// # ; or a newline, or when it is empty. An embedded quote is doubled. Inner spaces, apostrophes,
// backslashes and other punctuation stay bare.
TEST(NameToStrX500, QuotingRules) {
  const NameCase cases[] = {
      {"plain", "CN=1"},
      {"apostrophes", "CN='1'"},
      {"spaces", "CN=\" 1 \""},
      {"lead_space", "CN=\" x\""},
      {"trail_space", "CN=\"x \""},
      {"lead_tab", "CN=\"\tx\""},
      {"inner_spaces", "CN=a  b"},
      {"quotes", "CN=\"\"\"1\"\"\""},
      {"plus", "CN=\"1+2\""},
      {"comma", "CN=\"Splunk, Inc.\""},
      {"equals", "CN=\"a=b\""},
      {"less", "CN=\"<\""},
      {"greater", "CN=\">\""},
      {"hash", "CN=\"#\""},
      {"semicolon", "CN=\";\""},
      {"newline", "CN=\"a\nb\""},
      {"backslash", "CN=a\\b"},
      {"punct", "CN=responsable: ACDMA-SAT/(x).y"},
      {"empty", "CN=\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(X500Of(c.file), c.expected) << c.file;
}

// Every string type comes out as UTF-8. A T61String is read as UTF-8 when that works, and
// otherwise byte by byte as Latin-1.
TEST(NameToStrX500, StringTypesBecomeUtf8) {
  const NameCase cases[] = {
      {"bmp_cn", "CN=张三"},      {"universal", "CN=Ω𝄞"},
      {"t61_utf8", "CN=café"},     // T61String: UTF-8 first (63 61 66 c3 a9)...
      {"t61_latin1", "CN=café"},   // ...else byte by byte (63 61 66 e9)
      {"dc", "DC=example"},        // IA5String
      {"x121", "X21Address=123"},  // NumericString
  };
  for (const auto& c : cases) EXPECT_EQ(X500Of(c.file), c.expected) << c.file;
}

// Known attribute types get a short key. Unknown ones are written as OID. followed by the dotted
// number, and a value that is not a string type is written as '#' followed by its DER in hex.
TEST(NameToStrX500, KeyNamesAndUnnamedTypes) {
  const NameCase cases[] = {
      {"st", "S=California"},
      {"street", "STREET=1 Main St"},
      {"title", "T=Dr"},
      {"given", "G=Joe"},
      {"initials", "I=J"},
      {"surname", "SN=Doe"},
      {"serialnumber", "SERIALNUMBER=4109614"},
      {"postalcode", "PostalCode=06370"},
      {"description", "Description=d"},
      {"pobox", "POBox=12"},
      {"phone", "Phone=123"},
      {"dnq", "dnQualifier=q"},
      {"unstructured", "OID.1.2.840.113549.1.9.2=box"},
      {"ev_country", "OID.1.3.6.1.4.1.311.60.2.1.3=CN"},
      {"orgid", "OID.2.5.4.97=VATCN-1"},
      {"octet", "OID.1.3.6.1.4.1.99999.3=#04020102"},  // non-string: '#' + DER
  };
  for (const auto& c : cases) EXPECT_EQ(X500Of(c.file), c.expected) << c.file;
}

// A multi-valued RDN joins its values with " + ". Simple drops the keys and Oid puts the dotted
// number before each value. Non-string values keep their '#' form in uppercase hex in all three
// forms, unlike the lowercase FormatHexDump.
TEST(NameToStr, MultiValuedRdnUnnamedAndNonStringValuesInACertificate) {
  auto cert = LoadCert("mixed_name");
  ASSERT_TRUE(cert);
  EXPECT_EQ(NameToStr(cert->Subject(), NameStrType::X500),
            "CN=James + O=Microsoft, OID.2.5.4.15=Private Organization, "
            "OID.1.3.6.1.4.1.99999.1=#030300A1B2, OID.1.3.6.1.4.1.99999.2=#3003020105");
  EXPECT_EQ(NameToStr(cert->Subject(), NameStrType::Simple),
            "James + Microsoft, Private Organization, #030300A1B2, #3003020105");
  EXPECT_EQ(NameToStr(cert->Subject(), NameStrType::Oid),
            "2.5.4.3=James + 2.5.4.10=Microsoft, 2.5.4.15=Private Organization, "
            "1.3.6.1.4.1.99999.1=#030300A1B2, 1.3.6.1.4.1.99999.2=#3003020105");
}

TEST(NameToStr, ValueTypesOpensslRefusesStillDecode) {
  // VisibleString, GeneralString, OCTET STRING and INTEGER values: CryptoAPI
  // reads such certificates, so we must too.
  auto cert = LoadCert("odd_types");
  ASSERT_TRUE(cert);
  EXPECT_EQ(cert->Der(), ReadFixture("odd_types.der"));
  EXPECT_EQ(NameToStr(*cert, NameSide::Subject, NameStrType::X500),
            "C=US, O=Visible Co, OU=General, OID.1.3.6.1.4.1.99999.3=#04020102, "
            "OID.1.3.6.1.4.1.99999.4=#020105");
  EXPECT_EQ(NameToStr(*cert, NameSide::Issuer, NameStrType::X500),
            "C=CN, O=Kestrand Test, CN=Kestrand Test CA");
  // The subject has no CN, so the display name comes from OU.
  EXPECT_EQ(SimpleDisplayName(*cert), "General");
  // SerialText keeps the leading zero, giving two hex digits.
  EXPECT_EQ(SerialText(*cert), "0c");
}

TEST(NameToStr, SimpleAndOidFormsOfTheWineSample) {
  auto cert = LoadCert("basic");
  ASSERT_TRUE(cert);
  EXPECT_EQ(
      NameToStr(cert->Subject(), NameStrType::Simple),
      "US, Minnesota, Minneapolis, CodeWeavers, Wine Development, localhost, aric@codeweavers.com");
  EXPECT_EQ(
      NameToStr(cert->Subject(), NameStrType::Oid),
      "2.5.4.6=US, 2.5.4.8=Minnesota, 2.5.4.7=Minneapolis, 2.5.4.10=CodeWeavers, "
      "2.5.4.11=Wine Development, 2.5.4.3=localhost, 1.2.840.113549.1.9.1=aric@codeweavers.com");
  // Simple still quotes a value that holds a comma, so the separator stays unambiguous.
  const auto comma = ReadFixture("names/comma.der");
  EXPECT_EQ(NameToStr(comma.data(), comma.size(), NameStrType::Simple), "\"Splunk, Inc.\"");
}

// No value is cut short: 3 + 200 + 4 + 200 + 5 + 200 characters of keys, values and separators
// give 612.
TEST(NameToStr, ChineseAndLongNamesAreWhole) {
  auto chinese = LoadCert("chinese");
  ASSERT_TRUE(chinese);
  EXPECT_EQ(NameToStr(chinese->Subject(), NameStrType::X500), "CN=张三, O=测试");
  EXPECT_EQ(NameToStr(chinese->Issuer(), NameStrType::X500), "C=CN");

  auto longDn = LoadCert("long_dn");
  ASSERT_TRUE(longDn);
  const std::string expected = "CN=" + std::string(200, 'a') + ", O=" + std::string(200, 'b') +
                               ", OU=" + std::string(200, 'c');
  EXPECT_EQ(NameToStr(longDn->Subject(), NameStrType::X500), expected);
  EXPECT_EQ(expected.size(), 612u);
}

TEST(NameToStr, BrokenUtf8BecomesReplacementCharacters) {
  // CN as a UTF8String holding the lone bytes FF and C3.
  const std::vector<uint8_t> der{0x30, 0x0d, 0x31, 0x0b, 0x30, 0x09, 0x06, 0x03,
                                 0x55, 0x04, 0x03, 0x0c, 0x02, 0xff, 0xc3};
  // Each invalid byte becomes U+FFFD, three bytes in UTF-8, so the two bytes give two replacement
  // characters.
  EXPECT_EQ(NameToStr(der.data(), der.size(), NameStrType::X500), "CN=\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Every malformed input, the empty one included, gives empty text instead of a partial string. The
// last checks show that a null name also gives empty text and that the unchanged bytes still
// decode.
TEST(NameToStr, MalformedNamesGiveEmptyText) {
  const auto good = ReadFixture("names/plain.der");  // 30 0c 31 0a 30 08 06 03 55 04 03 0c 01 31
  ASSERT_EQ(good.size(), 14u);
  // Copies the good bytes and changes one of them, so each bad case differs from the good one in
  // one place only.
  auto variant = [&](size_t at, uint8_t value) {
    auto v = good;
    v[at] = value;
    return v;
  };
  std::vector<uint8_t> trailing = good;
  trailing.push_back(0);
  const std::vector<std::vector<uint8_t>> bad = {
      {},
      std::vector<uint8_t>(good.begin(), good.end() - 1),  // truncated
      trailing,
      variant(1, 0x80),   // indefinite length
      variant(2, 0x30),   // RDN is not a SET
      variant(6, 0x0c),   // type is not an OID
      variant(10, 0x83),  // OID ends inside a sub-identifier
      variant(7, 0x04),   // OID length runs into the value
  };
  for (size_t i = 0; i < bad.size(); ++i)
    EXPECT_EQ(NameToStr(bad[i].data(), bad[i].size(), NameStrType::X500), "") << "case " << i;
  // The cast selects the X509_NAME overload for the null pointer.
  EXPECT_EQ(NameToStr(static_cast<const X509_NAME*>(nullptr), NameStrType::X500), "");
  EXPECT_EQ(NameToStr(good.data(), good.size(), NameStrType::X500), "CN=1");
}

}  // namespace
