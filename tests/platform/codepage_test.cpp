/*
 * Checks conversion between UTF-8 and UTF-16, and the mapping from locale names to numeric
 * language IDs. Valid texts must convert both ways unchanged and pass IsValidUtf8. Invalid UTF-8
 * turns into U+FFFD replacement units, and unpaired UTF-16 surrogates turn into the three-byte
 * UTF-8 form of U+FFFD. The language ID is taken from LC_ALL, then LC_MESSAGES, then LANG. Unknown
 * names, C, POSIX and the empty string give 0x0409.
 */
#include "platform/codepage.h"

#include <gtest/gtest.h>

#include <string>

#include "temp_dir.h"

namespace {

using plat::Utf16ToUtf8;
using plat::Utf8ToUtf16;

// One text in both encodings; each side must convert to exactly the other.
struct RoundTrip {
  std::string utf8;
  std::u16string utf16;
};

class CodepageRoundTripTest : public ::testing::TestWithParam<RoundTrip> {};

// Encodings written out byte by byte (as Python's str.encode gives them).
TEST_P(CodepageRoundTripTest, ConvertsBothWays) {
  EXPECT_EQ(Utf8ToUtf16(GetParam().utf8), GetParam().utf16);
  EXPECT_EQ(Utf16ToUtf8(GetParam().utf16), GetParam().utf8);
  // Every round-trip text, the empty one and the one with a NUL included, also counts as valid
  // UTF-8.
  EXPECT_TRUE(plat::IsValidUtf8(GetParam().utf8));
}

// Covers empty text, ASCII, multi-byte sequences, four-byte sequences that become a two-unit
// surrogate pair, and an embedded NUL that survives only because both strings are built with an
// explicit length of 3.
INSTANTIATE_TEST_SUITE_P(Texts, CodepageRoundTripTest,
                         ::testing::Values(RoundTrip{"", u""}, RoundTrip{"Kestrand", u"Kestrand"},
                                           RoundTrip{"\xE4\xB8\xAD\xE6\x96\x87", {0x4E2D, 0x6587}},
                                           RoundTrip{"\xC3\xA9", {0x00E9}},
                                           RoundTrip{"\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},
                                           RoundTrip{"\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}},
                                           RoundTrip{"\xEF\xBF\xBF", {0xFFFF}},
                                           RoundTrip{std::string("a\0b", 3),
                                                     std::u16string(u"a\0b", 3)}));

// An invalid UTF-8 input, the UTF-16 it must yield, and a name that becomes the test's suffix.
struct BadUtf8 {
  const char* name;
  std::string in;
  std::u16string out;
};

class CodepageBadUtf8Test : public ::testing::TestWithParam<BadUtf8> {};

TEST_P(CodepageBadUtf8Test, ReplacesEachMaximalBadSequence) {
  EXPECT_EQ(Utf8ToUtf16(GetParam().in), GetParam().out);
  EXPECT_FALSE(plat::IsValidUtf8(GetParam().in));
}

// The counts show the rule. A lead byte that can never begin a valid sequence, such as an overlong
// or surrogate start, gives one U+FFFD per byte, so three bytes give three. A well-begun sequence
// that is cut short gives a single U+FFFD, and the byte after it is decoded normally.
INSTANTIATE_TEST_SUITE_P(
    Replacement, CodepageBadUtf8Test,
    ::testing::Values(BadUtf8{"overlongSlash", "\xC0\xAF", {0xFFFD, 0xFFFD}},
                      BadUtf8{"truncatedAtEnd", "\xE4\xB8", {0xFFFD}},
                      BadUtf8{"truncatedBeforeAscii",
                              "\xE4\xB8"
                              "A",
                              {0xFFFD, u'A'}},
                      BadUtf8{"encodedSurrogate", "\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},
                      BadUtf8{"aboveMax", "\xF4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},
                      BadUtf8{"invalidByte",
                              "a\xFF"
                              "b",
                              {u'a', 0xFFFD, u'b'}},
                      BadUtf8{"loneContinuation", "\x80", {0xFFFD}},
                      BadUtf8{"overlongThreeByte", "\xE0\x80\xAF", {0xFFFD, 0xFFFD, 0xFFFD}}),
    [](const auto& info) { return std::string(info.param.name); });

// A high surrogate with no low one after it, or a low one on its own, becomes U+FFFD. The next
// unit is then decoded on its own, so a reversed pair gives two replacements.
TEST(CodepageTest, LoneSurrogatesBecomeReplacement) {
  const std::string fffd = "\xEF\xBF\xBD";
  EXPECT_EQ(Utf16ToUtf8(std::u16string{0xD800}), fffd);
  EXPECT_EQ(Utf16ToUtf8(std::u16string{0xDC00, u'x'}), fffd + "x");
  EXPECT_EQ(Utf16ToUtf8(std::u16string{0xDC00, 0xD800}), fffd + fffd) << "reversed pair";
  EXPECT_EQ(Utf16ToUtf8(std::u16string{0xD800, u'A'}), fffd + "A");
}

// A locale string and the language ID it must produce.
struct LocaleCase {
  const char* locale;
  uint16_t langId;
};

class LangIdTest : public ::testing::TestWithParam<LocaleCase> {};

TEST_P(LangIdTest, MapsLocaleToWindowsId) {
  EXPECT_EQ(plat::LangIdFromLocale(GetParam().locale), GetParam().langId) << GetParam().locale;
}

// Codeset and @modifier suffixes are ignored, and a bare language gives the same ID as one of its
// regions (zh and zh_CN agree). en_ZA gives the same ID as en_US. C, C.UTF-8, POSIX, an unknown
// name and the empty string all fall back to 0x0409.
INSTANTIATE_TEST_SUITE_P(
    Table, LangIdTest,
    ::testing::Values(LocaleCase{"zh_CN.UTF-8", 0x0804}, LocaleCase{"zh_CN", 0x0804},
                      LocaleCase{"en_US.UTF-8", 0x0409}, LocaleCase{"zh_TW.UTF-8", 0x0404},
                      LocaleCase{"zh_HK.UTF-8", 0x0C04}, LocaleCase{"zh_SG", 0x1004},
                      LocaleCase{"en_GB.UTF-8", 0x0809}, LocaleCase{"de_DE@euro", 0x0407},
                      LocaleCase{"ja_JP.eucJP", 0x0411}, LocaleCase{"fr", 0x040C},
                      LocaleCase{"en_ZA", 0x0409}, LocaleCase{"zh", 0x0804},
                      LocaleCase{"C", 0x0409}, LocaleCase{"C.UTF-8", 0x0409},
                      LocaleCase{"POSIX", 0x0409}, LocaleCase{"xx_YY", 0x0409},
                      LocaleCase{"", 0x0409}));

// With all three variables unset the result is 0x0409. Each one set afterwards overrides those set
// before it. The scoped objects are relied on to put the environment back after the setenv calls.
TEST(LangIdTest, EnvironmentOrderIsLcAllThenLcMessagesThenLang) {
  plat_test::ScopedEnv all("LC_ALL", nullptr);
  plat_test::ScopedEnv messages("LC_MESSAGES", nullptr);
  plat_test::ScopedEnv lang("LANG", nullptr);
  EXPECT_EQ(plat::SystemDefaultLangId(), 0x0409);
  setenv("LANG", "zh_CN.UTF-8", 1);
  EXPECT_EQ(plat::SystemDefaultLangId(), 0x0804);
  setenv("LC_MESSAGES", "zh_TW.UTF-8", 1);
  EXPECT_EQ(plat::SystemDefaultLangId(), 0x0404);
  setenv("LC_ALL", "zh_HK.UTF-8", 1);
  EXPECT_EQ(plat::SystemDefaultLangId(), 0x0C04);
  setenv("LC_ALL", "", 1);  // empty counts as unset
  // With LC_ALL empty, LC_MESSAGES decides again.
  EXPECT_EQ(plat::SystemDefaultLangId(), 0x0404);
}

// Always four upper-case hex digits with leading zeros, so 0x0409 gives "0409" and 0x0C04 gives
// "0C04".
TEST(LangIdTest, FormatsAsFourUpperHexDigits) {
  EXPECT_EQ(plat::FormatLangId(0x0804), "0804");
  EXPECT_EQ(plat::FormatLangId(0x0409), "0409");
  EXPECT_EQ(plat::FormatLangId(0x0C04), "0C04");
  EXPECT_EQ(plat::FormatLangId(0xFFFF), "FFFF");
}

}  // namespace
