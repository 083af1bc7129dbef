// The certificate notice: the middleware's certificate information, or the
// expiry warning for the first container whose certificate is due.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "cert_expiry.h"
#include "cert_fake.h"
#include "current_device.h"
#include "fake_middleware.h"
#include "fake_root.h"
#include "language_texts.h"
#include "platform/clock.h"

namespace {

// notAfter of may2012.der: 2014-05-04 12:00:00 UTC (date -d ... +%s).
constexpr int64_t kMayEnd = 1399204800;
// Seconds in a day; every case time below is the expiry instant of may2012.der shifted by whole or
// half days, so each boundary reads directly in days.
constexpr int64_t kDay = 86400;
// The design's Chinese warning exactly, then which certificate on which token.
const std::string kWarning2014 =
    "KEY插入，您证书的快要到期。\n截止日期为2014年5月4日。\n证书：Alice Zhang\nUSB Key：Reader 0";

// Each test starts from a freshly reset certificate fake, UTC time, the 0804 language data and a
// current device ("Reader 9") that differs from the reader the notice is built for ("Reader 0").
class ExpiryNotice : public ::testing::Test {
 protected:
  void SetUp() override {
    // Setting TZ and calling tzset fixes how the expiry date in the warning is formatted, whatever
    // zone the machine is in.
    setenv("TZ", "UTC", 1);
    tzset();
    InstallCertFake();
    SetMessageBoxes(&boxes);
    plat::SetClockForTesting(&clock);
    // Another token is selected: the notice is about the one inserted.
    SetCurrentDeviceName("Reader 9");
    // kWarning2014 is the text of this language's data, so every comparison against it depends on
    // this call succeeding.
    ASSERT_TRUE(UseLanguage("0804"));
  }
  void TearDown() override {
    plat::SetClockForTesting(nullptr);
    SetMessageBoxes(nullptr);
  }
  // The buffer is prefilled with 0x7f so a missing terminator cannot pass as a short string.
  // strnlen never reads past the buffer, and an unterminated result comes back at full length,
  // which fails any shorter expectation.
  std::string Notice(size_t size = 512) {
    std::vector<char> buf(size, '\x7f');
    BuildCertificateNotice("Reader 0", "certificate info", buf.data(), buf.size());
    return std::string(buf.data(), strnlen(buf.data(), buf.size()));
  }
  // keyFlags 1 with exchangeCert 1 gives a container whose only certificate is the exchange one,
  // read with key spec 1 and logged as "name/1".
  static FakeContainer Container(const std::string& name, const std::string& der) {
    FakeContainer c;
    c.keyFlags = 1;
    c.exchangeCert = 1;
    c.name = name;
    c.exchangeDer = ReadDer(der);
    return c;
  }

  FakeRoot root;
  RecordingMessageBoxes boxes;
  plat::ManualClock clock;
};

// period is the warning window in days, returned to the code under test through the fake's
// expiredDays.
struct Case {
  const char* what;
  int64_t now;
  uint32_t period;
  bool warns;
};

// The cases bracket each edge: 30 days ahead warns and 31 does not with period 30, and the expiry
// second itself and any time after it warn. With period 0 half a day ahead still warns but two
// days ahead does not.
TEST_F(ExpiryNotice, WarnsWithinThePeriodAndAfterExpiry) {
  const Case cases[] = {
      {"10 days ahead, period 30", kMayEnd - 10 * kDay, 30, true},
      {"expired yesterday", kMayEnd + kDay, 30, true},
      {"expires this very second", kMayEnd, 30, true},
      {"31 days ahead, period 30", kMayEnd - 31 * kDay, 30, false},
      {"30 days ahead, period 30", kMayEnd - 30 * kDay, 30, true},
      {"half a day ahead, period 0", kMayEnd - kDay / 2, 0, true},
      {"two days ahead, period 0", kMayEnd - 2 * kDay, 0, false},
  };
  Certs().containers = {Container("c0", "may2012.der")};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clock.SetUnix(c.now);
    // Period and clock change per case while the container stays, and Notice rebuilds the text
    // from scratch on every call.
    Certs().expiredDays = c.period;
    EXPECT_EQ(Notice(), c.warns ? kWarning2014 : "certificate info");
  }
}

// c0 cannot be read and c1 is due, yet the result is the plain info and only "c0/1" was requested,
// so one failed read ends the scan before c1.
TEST_F(ExpiryNotice, FirstUnreadableContainerEndsTheScan) {
  clock.SetUnix(kMayEnd - 2 * kDay);
  FakeContainer broken = Container("c0", "may2012.der");
  broken.unreadable = true;
  Certs().containers = {broken, Container("c1", "may2012.der")};
  EXPECT_EQ(Notice(), "certificate info");
  EXPECT_EQ(Certs().readCerts, std::vector<std::string>{"c0/1"});
}

TEST_F(ExpiryNotice, UndecodableCertificateEndsTheScan) {
  clock.SetUnix(kMayEnd - 2 * kDay);
  FakeContainer garbage = Container("c0", "may2012.der");
  // Bytes that do not decode as a certificate stop the scan the same way, even though the due c1
  // follows.
  garbage.exchangeDer = {0x30, 0x03, 0x02, 0x01, 0x01};
  Certs().containers = {garbage, Container("c1", "may2012.der")};
  EXPECT_EQ(Notice(), "certificate info");
}

TEST_F(ExpiryNotice, SecondContainerDueCarriesItsDate) {
  clock.SetUnix(kMayEnd - 5 * kDay);
  FakeContainer far = Container("c0", "far.der");
  FakeContainer due = Container("c1", "may2012.der");
  due.keyFlags = 3;  // both pairs: the signature certificate is the one read
  // Moving the DER to the signature side and emptying the exchange side means only a read with key
  // spec 2 can find it, so the warning proves which certificate was read.
  due.signatureDer = due.exchangeDer;
  due.exchangeDer.clear();
  Certs().containers = {far, due};
  EXPECT_EQ(Notice(), kWarning2014);
  EXPECT_EQ(Certs().readCerts, (std::vector<std::string>{"c0/1", "c1/2"}));
}

// A record whose in-use word is 0 is not read at all; a failed container list leaves the info text
// unchanged.
TEST_F(ExpiryNotice, UnusedRecordsAreSkippedAndAFailedListKeepsTheInfo) {
  clock.SetUnix(kMayEnd - 5 * kDay);
  FakeContainer unused = Container("c0", "may2012.der");
  unused.inUse = 0;
  Certs().containers = {unused};
  EXPECT_EQ(Notice(), "certificate info");
  EXPECT_TRUE(Certs().readCerts.empty());

  Certs().containers = {Container("c0", "may2012.der")};
  Certs().listFails = true;
  EXPECT_EQ(Notice(), "certificate info");
}

TEST_F(ExpiryNotice, NoticeNeverRunsPastItsBuffer) {
  clock.SetUnix(kMayEnd);
  Certs().containers = {Container("c0", "may2012.der")};
  // An 8-byte buffer holds 7 bytes of the warning plus the terminator; the cut is counted in
  // bytes, so it can fall inside a multibyte character.
  EXPECT_EQ(Notice(8), kWarning2014.substr(0, 7));
}

// Nothing in this test builds a notice, so the fixture's fresh state leaves nothing to show.
TEST_F(ExpiryNotice, NothingToShowWithoutCertificateInformation) {
  // No publication has left certificate information.
  EXPECT_EQ(CertificateNoticeText("Reader 0"), "");
}

// In English the warning is English, dated as English writes it, and names
// the certificate and the token (label and reader).
TEST_F(ExpiryNotice, TheWarningSpeaksTheHoldersLanguage) {
  // Switching to 0409 changes the warning's wording and its date order on the next build.
  ASSERT_TRUE(UseLanguage("0409"));
  clock.SetUnix(kMayEnd - 2 * kDay);
  Certs().containers = {Container("c0", "may2012.der")};
  EXPECT_EQ(Notice(),
            "Certificate expiring or expired\nValid until 2014-05-04.\nCertificate: Alice Zhang\n"
            "USB key: Reader 0");
  // The out-of-memory box of the same check is the language data's too.
  EXPECT_EQ(LanguageText("MainFrm", "IDS_OUT_OF_MEMORY"), "Not enough memory.");
  // Switching back gives the same key this language's text, so LanguageText follows whichever
  // language was chosen last.
  ASSERT_TRUE(UseLanguage("0804"));
  EXPECT_EQ(LanguageText("MainFrm", "IDS_OUT_OF_MEMORY"), "内存不足");
}

// Where a certificate stands, as the certificate list shows it.
TEST(CertificateValidity, StatesByTheValidityAndTheWarningPeriod) {
  // kStart and kEnd are arbitrary whole-day instants; each case sits one second or one day on
  // either side of an edge. The start second is already Valid, the end second is still
  // ExpiresSoon, and one second after it is Expired. Unlike the notice, period 0 gives Valid even
  // an hour before the end.
  constexpr int64_t kStart = 1000 * kDay, kEnd = 2000 * kDay;
  const struct {
    const char* what;
    int64_t now;
    uint32_t period;
    CertValidity state;
  } cases[] = {
      {"a day before it starts", kStart - kDay, 30, CertValidity::NotYetValid},
      {"the second it starts", kStart, 30, CertValidity::Valid},
      {"31 days left", kEnd - 31 * kDay, 30, CertValidity::Valid},
      {"30 days left", kEnd - 30 * kDay, 30, CertValidity::ExpiresSoon},
      {"its last second", kEnd, 30, CertValidity::ExpiresSoon},
      {"a second after", kEnd + 1, 30, CertValidity::Expired},
      {"period 0, an hour left", kEnd - 3600, 0, CertValidity::Valid},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ValidityAt(kStart, kEnd, c.now, c.period), c.state) << c.what;
  // ValidityKey maps a state to the language key the certificate list shows beside the label.
  EXPECT_STREQ(ValidityKey(CertValidity::ExpiresSoon), "IDS_STATE_EXPIRES_SOON");
}

}  // namespace
