// Certificate decoding, serial forms, public key, display names and Base64.
// Expected values were read off the fixtures with `openssl x509 -text` and
// `openssl asn1parse`, or come from the Windows reference tables.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "fixture_files.h"
#include "platform/cert.h"

namespace {

using namespace plat::cert;
using certtest::LoadCert;
using certtest::ReadFixture;
using certtest::ReadText;

TEST(CertificateFromDer, RejectsWhatIsNotOneCertificate) {
  const auto der = ReadFixture("basic.der");
  // The size check makes sure index 1 exists and that dropping one byte still leaves a nonempty
  // buffer.
  ASSERT_GT(der.size(), 100u);
  std::vector<uint8_t> trailing = der;
  trailing.push_back(0);
  std::vector<uint8_t> flipped = der;
  flipped[1] ^= 0x40;  // length no longer matches
  const std::vector<uint8_t> garbage{0x30, 0x03, 0x02, 0x01, 0x05};

  // Each rejected call breaks one rule that FromDer keeps: the pointer is not null, the length is
  // not zero, exactly one complete certificate is given with nothing after it, and the lengths
  // agree with the encoding. Only the untouched fixture bytes are accepted.
  EXPECT_FALSE(Certificate::FromDer(nullptr, 10));
  EXPECT_FALSE(Certificate::FromDer(der.data(), 0));
  // One byte short, so the outer length claims more bytes than are passed.
  EXPECT_FALSE(Certificate::FromDer(der.data(), der.size() - 1));
  EXPECT_FALSE(Certificate::FromDer(trailing.data(), trailing.size()));
  EXPECT_FALSE(Certificate::FromDer(flipped.data(), flipped.size()));
  EXPECT_FALSE(Certificate::FromDer(garbage.data(), garbage.size()));
  EXPECT_TRUE(Certificate::FromDer(der.data(), der.size()));
}

// The fixture's validity dates fall before 1601, so loading it has to fail rather than yield a
// time.
TEST(CertificateFromDer, RejectsValidityBefore1601) { EXPECT_FALSE(LoadCert("before_1601")); }

// After a move the source holds no certificate: get() is null, and Der() and SubjectDer() are
// empty. The target reads exactly as the source did.
TEST(CertificateFromDer, MovesOwnership) {
  auto a = LoadCert("basic");
  ASSERT_TRUE(a);
  Certificate b = std::move(*a);
  EXPECT_EQ(a->get(), nullptr);
  EXPECT_EQ(SimpleDisplayName(b), "localhost");
  auto c = LoadCert("serial_long");
  ASSERT_TRUE(c);
  // Move assignment replaces b's certificate with c's, and the name checks confirm that b no
  // longer reads as the first one.
  b = std::move(*c);
  EXPECT_EQ(SimpleDisplayName(b), "Acme");
  // a was emptied by the earlier move and stays empty; its accessors give empty results rather
  // than failing.
  EXPECT_EQ(a->Der(), std::vector<uint8_t>());
  EXPECT_TRUE(a->SubjectDer().empty());
  EXPECT_EQ(NameToStr(b, NameSide::Subject, NameStrType::X500), "C=US, O=Acme");
}

TEST(Certificate, BasicFields) {
  auto cert = LoadCert("basic");
  ASSERT_TRUE(cert);
  EXPECT_EQ(cert->Der(), ReadFixture("basic.der"));
  // Version() gives the encoded version field, which counts from zero, so 2 means an X.509 v3
  // certificate.
  EXPECT_EQ(cert->Version(), 2);
  EXPECT_EQ(cert->SignatureAlgorithmOid(), "1.2.840.113549.1.1.11");
  // Validity bounds are Unix seconds in UTC.
  EXPECT_EQ(cert->NotBeforeUtc(), 1330592700);  // 2012-03-01 09:05:00Z
  EXPECT_EQ(cert->NotAfterUtc(), 1399221000);   // 2014-05-04 16:30:00Z
  EXPECT_EQ(NameToStr(cert->Subject(), NameStrType::X500),
            "C=US, S=Minnesota, L=Minneapolis, O=CodeWeavers, OU=Wine Development, CN=localhost, "
            "E=aric@codeweavers.com");
  EXPECT_EQ(NameToStr(cert->Issuer(), NameStrType::X500),
            "C=CN, O=Kestrand Test, CN=Kestrand Test CA");
  // The overload that takes a certificate and a side must give the same text as passing the name
  // itself.
  EXPECT_EQ(NameToStr(*cert, NameSide::Issuer, NameStrType::X500),
            "C=CN, O=Kestrand Test, CN=Kestrand Test CA");
  EXPECT_EQ(NameToStr(*cert, NameSide::Subject, NameStrType::X500),
            NameToStr(cert->Subject(), NameStrType::X500));
  // The key bits are the RSAPublicKey DER that `openssl rsa -RSAPublicKey_out` wrote.
  const auto key = cert->PublicKeyBytes();
  // The hex is compared with a whole text fixture, and ReadText keeps every byte, so pubkey.hex
  // must hold no trailing newline.
  EXPECT_EQ(HexLower(key.data(), key.size()), ReadText("pubkey.hex"));
  EXPECT_EQ(key.size(), 140u);  // 1024-bit modulus with its sign byte, exponent 65537
}

TEST(Certificate, VersionOneHasNoVersionField) {
  auto cert = LoadCert("serial_00c105");
  ASSERT_TRUE(cert);
  // With no explicit version field the default applies, and Version() reports 0.
  EXPECT_EQ(cert->Version(), 0);
}

TEST(Certificate, UtcTimeAndGeneralizedTimeBounds) {
  // The two bounds are exactly one second apart across the switch from UTCTime to GeneralizedTime,
  // so both encodings must map onto the same seconds scale.
  auto cert = LoadCert("serial_00c105");  // 491231235959Z .. 20500101000000Z
  ASSERT_TRUE(cert);
  EXPECT_EQ(cert->NotBeforeUtc(), 2524607999);
  EXPECT_EQ(cert->NotAfterUtc(), 2524608000);
}

// One row per fixture. le is the serial least-significant byte first, dump is that same order as
// spaced hex, and text is the reverse order, most significant first, with no spaces.
struct SerialCase {
  const char* id;
  std::vector<uint8_t> le;
  const char* dump;
  const char* text;
};

// Leading zero bytes of the encoded serial are kept: serial_00c105 gives three bytes ending in 00,
// and its text starts with 00.
TEST(CertificateSerial, LittleEndianBytesDumpAndText) {
  const SerialCase cases[] = {
      {"basic", {0x3e, 0x2c, 0x1b, 0x0a}, "3e 2c 1b 0a", "0a1b2c3e"},
      {"serial_00c105", {0x05, 0xc1, 0x00}, "05 c1 00", "00c105"},
      {"serial_long",
       {0xa2, 0xf3, 0x4b, 0xfc, 0xf1, 0x10, 0x5a, 0xe3, 0x00},
       "a2 f3 4b fc f1 10 5a e3 00",
       "00e35a10f1fc4bf3a2"},
      {"email_only", {0x01}, "01", "01"},
  };
  for (const auto& c : cases) {
    // Names the fixture in any failure inside the loop.
    SCOPED_TRACE(c.id);
    auto cert = LoadCert(c.id);
    ASSERT_TRUE(cert);
    EXPECT_EQ(cert->SerialBytesLE(), c.le);
    EXPECT_EQ(SerialHexDump(*cert), c.dump);
    EXPECT_EQ(SerialText(*cert), c.text);
  }
}

// Output is lowercase pairs separated by single spaces, with no trailing space, and empty text for
// a null pointer with length zero. seq is 02 1f followed by 01 through 1f, 33 bytes in all.
TEST(FormatHexDump, ReferenceSamples) {
  std::vector<uint8_t> seq{0x02, 0x1f};
  for (uint8_t b = 1; b <= 0x1f; ++b) seq.push_back(b);
  EXPECT_EQ(FormatHexDump(nullptr, 0), "");
  EXPECT_EQ(FormatHexDump(std::vector<uint8_t>{0x02, 0x01, 0x01}.data(), 3), "02 01 01");
  EXPECT_EQ(FormatHexDump(std::vector<uint8_t>{0x0a}.data(), 1), "0a");
  EXPECT_EQ(FormatHexDump(seq.data(), seq.size()),
            "02 1f 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 14 15 16 17 18 19 1a "
            "1b 1c 1d 1e 1f");
}

// One row per fixture and name side, with the display text expected.
struct DisplayCase {
  const char* id;
  NameSide side;
  std::string expected;
};

// The rows fix the order of choice: a CN first, then OU ahead of an earlier O, then alternative
// names with an rfc822 entry ahead of others, else the first entry. The result is empty when none
// of these has a text form.
TEST(SimpleDisplayName, PriorityAndFallbacks) {
  const DisplayCase cases[] = {
      {"basic", NameSide::Subject, "localhost"},  // CN beats an alternative name
      {"basic", NameSide::Issuer, "Kestrand Test CA"},
      {"serial_00c105", NameSide::Subject, "Dev"},  // O comes first, OU still wins
      {"serial_long", NameSide::Subject, "Acme"},
      {"email_only", NameSide::Subject, "a@b.c"},
      {"san_email", NameSide::Subject, "x@y.z"},       // rfc822 beats an earlier DNS entry
      {"san_dns", NameSide::Subject, "host.example"},  // first entry of any type
      {"san_ip", NameSide::Subject, ""},               // first entry has no text form
      {"san_legacy", NameSide::Subject, "old@legacy.example"},
      {"no_name", NameSide::Subject, ""},
      {"cn_order", NameSide::Subject, "Second"},  // first CN in encoded order
      {"chinese", NameSide::Subject, "张三"},
      {"chinese", NameSide::Issuer, "ca@example.cn"},  // issuer alternative name
      {"long_dn", NameSide::Subject, std::string(200, 'a')},
      {"mixed_name", NameSide::Subject, "James"},
  };
  for (const auto& c : cases) {
    // The trace joins the fixture id and the side, because basic and chinese each appear twice.
    SCOPED_TRACE(std::string(c.id) + (c.side == NameSide::Issuer ? " issuer" : " subject"));
    auto cert = LoadCert(c.id);
    ASSERT_TRUE(cert);
    EXPECT_EQ(SimpleDisplayName(*cert, c.side), c.expected);
  }
}

// These are the RFC 4648 vectors plus two high bytes, which check that bytes above 0x7f are
// encoded as unsigned.
TEST(Base64Encode, Rfc4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe", "//4="},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(Base64Encode(reinterpret_cast<const uint8_t*>(in.data()), in.size()), out) << in;
}

// The PEM body is rebuilt by skipping the header line and every newline up to the END marker. The
// match therefore also shows that Base64Encode adds no line breaks.
TEST(Base64Encode, CertificateMatchesOpensslPemBody) {
  std::string pem = ReadText("basic.pem");
  std::string body;
  // Adding 1 to the position of the first newline starts just past the BEGIN line.
  size_t pos = pem.find('\n') + 1;
  const size_t end = pem.find("-----END");
  for (; pos < end; ++pos)
    if (pem[pos] != '\n') body += pem[pos];
  const auto der = ReadFixture("basic.der");
  EXPECT_EQ(Base64Encode(der.data(), der.size()), body);
}

TEST(Base64Encode, LargeInputIsOneLineWithoutLimit) {
  std::vector<uint8_t> data(300001);
  // i * 7 + 3, truncated to a byte, fills the buffer with a varied pattern.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  const std::string text = Base64Encode(data.data(), data.size());
  // 300001 bytes are 100000 full groups of three plus one leftover byte, which is padded to a
  // group: 100001 groups of four characters make 400004.
  ASSERT_EQ(text.size(), 400004u);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  std::vector<uint8_t> back(text.size());
  const int n = EVP_DecodeBlock(back.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  ASSERT_EQ(n, 300003);  // EVP_DecodeBlock keeps the bytes of the padding
  // EVP_DecodeBlock counts whole groups, 100001 × 3 = 300003, so resizing drops the two padding
  // bytes before the comparison.
  back.resize(data.size());
  EXPECT_EQ(back, data);
}

}  // namespace
