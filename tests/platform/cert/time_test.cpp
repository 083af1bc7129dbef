// Validity in local time and FILETIME arithmetic. Epoch and tick values were
// computed with Python's calendar.timegm; zones are POSIX TZ strings so the
// tests do not depend on the installed time-zone database.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "fixture_files.h"
#include "platform/cert.h"

namespace {

using namespace plat::cert;

class ZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz, hadTz_ = true;
  }
  void TearDown() override {
    if (hadTz_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  static void Zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  std::string saved_;
  bool hadTz_ = false;
};

struct LocalCase {
  const char* tz;
  time_t utc;
  SystemTime expected;  // year, month, dayOfWeek, day, hour, minute, second, ms
};

TEST_F(ZoneTest, LocalTimeFollowsTheZoneRulesOfTheDate) {
  const LocalCase cases[] = {
      {"UTC0", 1330592700, {2012, 3, 4, 1, 9, 5, 0, 0}},    // 2012-03-01 09:05Z, a Thursday
      {"CST-8", 1330592700, {2012, 3, 4, 1, 17, 5, 0, 0}},  // Shanghai
      {"CST-8", 1399221000, {2014, 5, 1, 5, 0, 30, 0, 0}},  // 2014-05-04 16:30Z is Monday there
      {"EST5EDT,M3.2.0,M11.1.0", 1330592700, {2012, 3, 4, 1, 4, 5, 0, 0}},
      // 12:00Z in January and in July, Central European rules: the winter
      // date keeps +1 even when converted in summer (Windows would use +2).
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1705320000, {2024, 1, 1, 15, 13, 0, 0, 0}},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1721044800, {2024, 7, 1, 15, 14, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    Zone(c.tz);
    EXPECT_EQ(LocalTime(c.utc), c.expected) << c.tz << " " << c.utc;
  }
}

TEST_F(ZoneTest, CertificateValidityInShanghai) {
  Zone("CST-8");
  auto cert = certtest::LoadCert("serial_long");  // 2012-05-04 00:00Z .. 2014-05-04 00:00Z
  ASSERT_TRUE(cert);
  const SystemTime from = LocalTime(cert->NotBeforeUtc());
  const SystemTime to = LocalTime(cert->NotAfterUtc());
  EXPECT_EQ(from, (SystemTime{2012, 5, 5, 4, 8, 0, 0, 0}));
  EXPECT_EQ(to, (SystemTime{2014, 5, 0, 4, 8, 0, 0, 0}));
}

TEST(FileTime, KnownTicks) {
  const std::pair<time_t, uint64_t> cases[] = {
      {0, 116444736000000000ULL},
      {1330592700, 129750663000000000ULL},
      {1399221000, 130436946000000000ULL},
      {2524608000, 141690816000000000ULL},
      {-11644473600, 0},
  };
  for (const auto& [t, ft] : cases) {
    EXPECT_EQ(TimeToFileTime(t), ft) << t;
    EXPECT_EQ(FileTimeToTime(ft), t) << t;
  }
  EXPECT_FALSE(TimeToFileTime(-11644473601));
  EXPECT_EQ(FileTimeHigh(0x01CCF78A617C8600ULL), 0x01CCF78Au);
  EXPECT_EQ(FileTimeLow(0x01CCF78A617C8600ULL), 0x617C8600u);
}

TEST(FileTime, SystemTimeRoundTrip) {
  const std::pair<SystemTime, uint64_t> cases[] = {
      {{1601, 1, 1, 1, 0, 0, 0, 0}, 0},  // a Monday
      {{2012, 3, 4, 1, 9, 5, 0, 0}, 129750663000000000ULL},
      {{2014, 5, 0, 4, 16, 30, 0, 0}, 130436946000000000ULL},
      {{2012, 3, 4, 1, 9, 5, 0, 123}, 129750663001230000ULL},
      {{2012, 2, 3, 29, 0, 0, 0, 0}, 129749472000000000ULL},  // leap day
  };
  for (const auto& [st, ft] : cases) {
    EXPECT_EQ(SystemTimeToFileTime(st), ft);
    EXPECT_EQ(FileTimeToSystemTime(ft), st);
  }
}

TEST(FileTime, RefusesOutOfRange) {
  const SystemTime bad[] = {
      {1600, 12, 0, 31, 0, 0, 0, 0}, {2013, 2, 0, 29, 0, 0, 0, 0}, {2012, 13, 0, 1, 0, 0, 0, 0},
      {2012, 0, 0, 1, 0, 0, 0, 0},   {2012, 1, 0, 0, 0, 0, 0, 0},  {2012, 1, 0, 1, 24, 0, 0, 0},
      {2012, 1, 0, 1, 0, 60, 0, 0},  {2012, 1, 0, 1, 0, 0, 60, 0}, {2012, 1, 0, 1, 0, 0, 0, 1000},
      {30828, 1, 0, 1, 0, 0, 0, 0},
  };
  for (const auto& st : bad)
    EXPECT_FALSE(SystemTimeToFileTime(st)) << st.year << "-" << st.month << "-" << st.day;
  EXPECT_FALSE(FileTimeToSystemTime(0x8000000000000000ULL));
  EXPECT_TRUE(FileTimeToSystemTime(0x7FFFFFFFFFFFFFFFULL));
}

}  // namespace
