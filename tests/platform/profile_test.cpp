// Known answers for the profile functions: the rows come from the documented
// and conformance-tested Windows behaviour of GetPrivateProfileStringA,
// GetPrivateProfileIntA and WritePrivateProfileStringA.
#include "platform/profile.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/fileutil.h"
#include "temp_dir.h"

namespace {

using plat::GetProfileInt;
using plat::GetProfileString;
using plat::WriteProfileString;
using plat_test::TempDir;

// Gives each test its own temporary folder. WriteIni stores raw bytes there as an ini file and
// returns the path, and Contents reads a file back.
class ProfileTest : public ::testing::Test {
 protected:
  std::string WriteIni(const std::string& bytes, const std::string& name = "test.ini") {
    const std::string path = dir_.file(name);
    EXPECT_TRUE(plat::WriteFileAtomic(path, bytes));
    return path;
  }
  std::string Contents(const std::string& path) {
    // An unreadable or missing file shows up as "<missing>", so an equality check against real
    // contents fails.
    return plat::ReadFile(path).value_or("<missing>");
  }

  TempDir dir_;
};

// ---- Reading single values -------------------------------------------------

struct ReadCase {
  // One file body, the section, key and default passed in, and the expected buffer text and return
  // value. The return value is the number of bytes copied, not counting the final NUL.
  const char* name;
  std::string file;
  const char* section;
  const char* key;
  const char* def;
  std::string expected;
  uint32_t expectedReturn;
};

class ProfileReadTest : public ProfileTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ProfileReadTest, ReturnsWindowsValue) {
  const ReadCase& c = GetParam();
  const std::string path = WriteIni(c.file);
  char buf[100];
  // Filling with X proves termination: std::string(buf) would run past a missing NUL.
  std::memset(buf, 'X', sizeof buf);
  const uint32_t ret = GetProfileString(c.section, c.key, c.def, buf, sizeof buf, path);
  EXPECT_EQ(ret, c.expectedReturn);
  EXPECT_EQ(std::string(buf), c.expected);
}

// A shared body: section1 holds a quoted value, a key without "=" and name4=a, and section2 has no
// keys.
const std::string kSections =
    "[section1]\r\nname1=val1\r\nname2=\"val2\"\r\nname3\r\nname4=a\r\n[section2]\r\n";

// Section and key names match case-insensitively after blanks are trimmed. One matching pair of
// double or single quotes around the whole value is removed, but mismatched or inner quotes stay
// ("a"b" gives a"b, 3). A semicolon does not start a comment inside a value. The first matching
// section and key win. A lone CR or LF also ends a line. A leading BOM is skipped, and tab and
// Ctrl-Z count as blanks. A section name runs to the last ] on its line. Keys before the first
// section cannot be found. The return counts bytes, so two three-byte characters give 6.
INSTANTIATE_TEST_SUITE_P(
    Parsing, ProfileReadTest,
    ::testing::Values(
        ReadCase{"plain", "[s]\r\nname1=val1", "s", "name1", "def", "val1", 4},
        ReadCase{"caseInsensitive", "[s]\r\nname1=val1", "S", "NAME1", "def", "val1", 4},
        ReadCase{"trimmed", "[ s ]\r\n  k  =  v w  ", "s", "k", "def", "v w", 3},
        ReadCase{"doubleQuotes", "[s]\r\nk=\"val2\"", "s", "k", "def", "val2", 4},
        ReadCase{"singleQuotes", "[s]\r\nk='x'", "s", "k", "def", "x", 1},
        ReadCase{"innerQuoteKept", "[s]\r\nk=\"a\"b\"", "s", "k", "def", "a\"b", 3},
        ReadCase{"mismatchedQuotes", "[s]\r\nk=\"abc'", "s", "k", "def", "\"abc'", 5},
        ReadCase{"loneQuote", "[s]\r\nk=\"", "s", "k", "def", "\"", 1},
        ReadCase{"emptyQuotes", "[s]\r\nk=\"\"", "s", "k", "def", "", 0},
        ReadCase{"noInlineComment", "[s]\r\nk=v ; c", "s", "k", "def", "v ; c", 5},
        ReadCase{"emptyValueNotDefault", "[s]\r\nk=", "s", "k", "def", "", 0},
        ReadCase{"keyWithoutEquals", "[s]\r\nk", "s", "k", "def", "def", 3},
        ReadCase{"firstDuplicateWins", "[s]\r\nk=1\r\n[s]\r\nk=2", "s", "k", "def", "1", 1},
        ReadCase{"firstDuplicateKeyWins", "[s]\r\nk=1\r\nK=2", "s", "k", "def", "1", 1},
        ReadCase{"valueKeepsLaterEquals", "[s]\r\nk=a=b", "s", "k", "def", "a=b", 3},
        ReadCase{"crOnlyFile", "[s]\rname1=val1\rname2=v2\r", "s", "name2", "def", "v2", 2},
        ReadCase{"lfOnlyFile", "[s]\nname1=val1\n", "s", "name1", "def", "val1", 4},
        ReadCase{"utf8BomSkipped", "\xEF\xBB\xBF[s]\r\nk=v", "s", "k", "def", "v", 1},
        ReadCase{"tabAndCtrlZAreBlank", "[s]\r\n\tk\t=\x1Av\x1A", "s", "k", "def", "v", 1},
        ReadCase{"searchArgsTrimmed", "[s]\r\nk=v", " s ", " k\t", "def", "v", 1},
        ReadCase{"sectionToLastBracket", "[a]b]\r\nk=v", "a]b", "k", "def", "v", 1},
        ReadCase{"bracketWithoutCloseIsKey", "[s]\r\n[x=1", "s", "[x", "def", "1", 1},
        ReadCase{"keysBeforeFirstSectionUnreachable", "k=v\r\n[s]\r\n", "", "k", "def", "def", 3},
        ReadCase{"sectionScopesKeys", "[a]\r\nk=1\r\n[b]\r\nj=2", "a", "j", "def", "def", 3},
        ReadCase{"chineseValue", "[s]\r\nk=中文", "s", "k", "def", "中文", 6}),
    [](const auto& info) { return std::string(info.param.name); });

// A missing section or key gives the default with trailing blanks removed but leading and inner
// blanks kept ("  x   " gives "  x", 3). A null default counts as empty. An empty section name
// finds nothing, and an empty key name gives the default.
INSTANTIATE_TEST_SUITE_P(
    BufferAndDefaults, ProfileReadTest,
    ::testing::Values(
        ReadCase{"missingSection", kSections, "notasection", "name1", "default", "default", 7},
        ReadCase{"defaultTrailingBlanksStripped", kSections, "section1", "notakey", "default  ",
                 "default", 7},
        ReadCase{"defaultInnerBlanksKept", kSections, "section1", "notakey", "one two  ", "one two",
                 7},
        ReadCase{"defaultLeadingBlanksKept", kSections, "section1", "notakey", "  x   ", "  x", 3},
        ReadCase{"emptySectionName", kSections, "", "name1", nullptr, "", 0},
        ReadCase{"emptyKeyName", kSections, "section1", "", "default", "default", 7},
        ReadCase{"nullDefaultIsEmpty", kSections, "section1", "notakey", nullptr, "", 0},
        ReadCase{"quotedValueFromFile", kSections, "section1", "name2", "d", "val2", 4}),
    [](const auto& info) { return std::string(info.param.name); });

// A key of section1, the buffer size passed in, and the text and return value expected.
struct SizeCase {
  const char* key;
  uint32_t size;
  std::string expected;
  uint32_t expectedReturn;
};

class ProfileBufferSizeTest : public ProfileTest, public ::testing::WithParamInterface<SizeCase> {};

// A buffer of size n receives at most n-1 bytes and a NUL. "val1" in 4 bytes gives "val" and 3, in
// 5 bytes "val1" and 4, and 1 byte holds only the NUL.
TEST_P(ProfileBufferSizeTest, CutsToSizeMinusOne) {
  const SizeCase& c = GetParam();
  const std::string path = WriteIni(kSections);
  char buf[32];
  std::memset(buf, 'X', sizeof buf);
  EXPECT_EQ(GetProfileString("section1", c.key, "default", buf, c.size, path), c.expectedReturn);
  EXPECT_EQ(std::string(buf, c.expected.size() + 1), c.expected + '\0');
  // The byte at index size lies outside the buffer that was passed in and must still be X.
  EXPECT_EQ(buf[c.size], 'X') << "wrote past the buffer";
}

INSTANTIATE_TEST_SUITE_P(Sizes, ProfileBufferSizeTest,
                         ::testing::Values(SizeCase{"name1", 4, "val", 3},
                                           SizeCase{"name1", 5, "val1", 4},
                                           SizeCase{"name4", 1, "", 0},
                                           SizeCase{"notakey", 4, "def", 3}));

TEST_F(ProfileTest, SizeZeroLeavesBufferUntouched) {
  const std::string path = WriteIni(kSections);
  char buf[8] = "kumquat";
  // Size 0 returns 0 and writes nothing, not even a NUL.
  EXPECT_EQ(GetProfileString("section1", "name1", "default", buf, 0, path), 0u);
  EXPECT_STREQ(buf, "kumquat");
  // A null buffer also returns 0, even with a nonzero size.
  EXPECT_EQ(GetProfileString("section1", "name1", "default", nullptr, 10, path), 0u);
}

// A value longer than the 100- and 32-byte buffers used elsewhere comes back whole when the buffer
// is large enough.
TEST_F(ProfileTest, LongValueIsReadWhole) {
  const std::string value(600, 'v');
  const std::string path = WriteIni("[s]\r\nk=" + value + "\r\n");
  std::vector<char> buf(1000);
  EXPECT_EQ(GetProfileString("s", "k", "", buf.data(), 1000, path), 600u);
  EXPECT_EQ(std::string(buf.data()), value);
}

// ---- Enumeration -----------------------------------------------------------

struct ListCase {
  // Which list to build: a null section lists section names, anything else lists that section's
  // keys.
  const char* name;
  const char* section;  // null lists sections
  uint32_t size;
  std::string expected;  // including both final NULs
  uint32_t expectedReturn;
};

class ProfileListTest : public ProfileTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(ProfileListTest, ListsAsDoubleNulString) {
  const ListCase& c = GetParam();
  const std::string path = WriteIni(kSections);
  char buf[300];
  std::memset(buf, 'X', sizeof buf);
  // A null key asks for a list. Each name ends with a NUL and the list ends with a second NUL. The
  // return excludes that final NUL, so two eight-character names return 18.
  EXPECT_EQ(GetProfileString(c.section, nullptr, "d", buf, c.size, path), c.expectedReturn);
  EXPECT_EQ(std::string(buf, c.expected.size()), c.expected);
  EXPECT_EQ(buf[c.size], 'X') << "wrote past the buffer";
}

using namespace std::string_literals;
// The full section list needs 19 bytes. When the list fills the whole buffer or more, the last
// name is cut to fit, two NULs end it, and the return is size minus 2. So size 19 returns 17, size
// 16 gives "secti" and 14, and only size 20 returns 18. Keys without "=" are left out. A section
// with no keys, or no such section, gives the default as a single string.
INSTANTIATE_TEST_SUITE_P(
    Enumeration, ProfileListTest,
    ::testing::Values(ListCase{"sections", nullptr, 260, "section1\0section2\0\0"s, 18},
                      ListCase{"sectionsTooSmall", nullptr, 16, "section1\0secti\0\0"s, 14},
                      ListCase{"sectionsNeedOneSpareByte", nullptr, 19, "section1\0section2\0\0"s,
                               17},
                      ListCase{"sectionsOneSpareByte", nullptr, 20, "section1\0section2\0\0"s, 18},
                      ListCase{"sectionsSizeTwo", nullptr, 2, "\0\0"s, 0},
                      ListCase{"keysSkipNoEquals", "section1", 260, "name1\0name2\0name4\0\0"s, 18},
                      ListCase{"keysTooSmall", "section1", 16, "name1\0name2\0na\0\0"s, 14},
                      ListCase{"keysSizeOne", "section1", 1, "\0"s, 0},
                      ListCase{"keylessSectionGivesDefault", "section2", 260, "d\0"s, 1},
                      ListCase{"missingSectionGivesDefault", "nosuch", 260, "d\0"s, 1}),
    [](const auto& info) { return std::string(info.param.name); });

struct NamesCase {
  uint32_t size;
  uint32_t expectedReturn;
};

class ProfileSectionNamesTest : public ProfileTest,
                                public ::testing::WithParamInterface<NamesCase> {};

// Three names need 27 bytes plus the final NUL. Size 29 returns 27, while 28 and 27 count as too
// small and return size minus 2 (26 and 25).
TEST_P(ProfileSectionNamesTest, MatchesWindowsSizes) {
  const std::string path = WriteIni("[section1]\r\n[section2]\r\n[section3]\r\n");
  char buf[64];
  std::memset(buf, 'X', sizeof buf);
  const uint32_t ret = GetProfileString(nullptr, nullptr, "", buf, GetParam().size, path);
  EXPECT_EQ(ret, GetParam().expectedReturn);
  // Either way, the list ends in two NULs starting at the returned length.
  EXPECT_EQ(buf[ret], '\0');
  EXPECT_EQ(buf[ret + 1], '\0');
}

INSTANTIATE_TEST_SUITE_P(Windows, ProfileSectionNamesTest,
                         ::testing::Values(NamesCase{29, 27}, NamesCase{28, 26},
                                           NamesCase{27, 25}));

TEST_F(ProfileTest, KeyListSkipsComments) {
  // Lines starting with ";" and blank lines yield no key names, so only a and b are listed,
  // returning 4.
  const std::string path = WriteIni("[s]\r\n;note=x\r\na=1\r\n\r\n; other\r\nb=2\r\n");
  char buf[64];
  EXPECT_EQ(GetProfileString("s", nullptr, "", buf, sizeof buf, path), 4u);
  EXPECT_EQ(std::string(buf, 5), "a\0b\0\0"s);
}

// ---- Integers --------------------------------------------------------------

struct IntCase {
  const char* value;  // null: key missing
  // expected is unsigned, so a negative default or result shows as its 32-bit two's complement: -1
  // is 4294967295.
  int32_t def;
  uint32_t expected;
};

class ProfileIntTest : public ProfileTest, public ::testing::WithParamInterface<IntCase> {};

TEST_P(ProfileIntTest, ParsesWithNtGrammar) {
  const IntCase& c = GetParam();
  const std::string path =
      WriteIni(c.value ? "[s]\r\nk=" + std::string(c.value) + "\r\n" : "[s]\r\n");
  EXPECT_EQ(GetProfileInt("s", "k", c.def, path), c.expected)
      << "value " << (c.value ? c.value : "(missing)");
}

// Leading blanks, a sign and surrounding quotes are accepted. Digits are read up to the first
// non-digit, so 12abc gives 12 and a leading letter gives 0 rather than the default. Values wrap
// modulo 2^32: 4294967297 gives 1, and 99999999999999999999 gives 1661992959. Only a lower-case 0x
// means hex, so 0X10 gives 0, while 08 reads as decimal 8. An empty or quoted-empty value gives
// the default, but a lone - gives 0.
INSTANTIATE_TEST_SUITE_P(
    KnownAnswers, ProfileIntTest,
    ::testing::Values(
        IntCase{nullptr, -1, 4294967295u}, IntCase{nullptr, 1, 1}, IntCase{"-1", 1, 4294967295u},
        IntCase{"1", -1, 1}, IntCase{"+1", -1, 1}, IntCase{"4294967296", 1, 0},
        IntCase{"4294967296", -1, 0}, IntCase{"4294967297", 1, 1}, IntCase{"4294967297", -1, 1},
        IntCase{"-4294967297", 1, 4294967295u}, IntCase{"-4294967297", -1, 4294967295u},
        IntCase{"42A94967297", 1, 42}, IntCase{"42A94967297", -1, 42}, IntCase{"B4294967297", 1, 0},
        IntCase{"B4294967297", -1, 0}, IntCase{"12abc", 7, 12}, IntCase{"102abc", 7, 102},
        IntCase{"  -5", 0, 4294967291u}, IntCase{"\"12\"", 0, 12}, IntCase{"\" 7\"", 0, 7},
        IntCase{"0x10", 0, 16}, IntCase{"0X10", 0, 0}, IntCase{"0xffffffff", 0, 4294967295u},
        IntCase{"0x1FfFfFfFf", 0, 4294967295u}, IntCase{"-0x10", 0, 4294967280u},
        IntCase{"0x", 9, 0}, IntCase{"08", 0, 8}, IntCase{"0b11", 0, 0}, IntCase{"", 5, 5},
        IntCase{"\"\"", 5, 5}, IntCase{"-", 5, 0},
        IntCase{"99999999999999999999", 0, 1661992959u}));

TEST_F(ProfileTest, IntNullNamesAndMissingFileGiveDefault) {
  const std::string path = WriteIni("[s]\r\nk=3\r\n");
  // A null section or key gives the default, as does a missing file; -2 shows as 4294967294.
  EXPECT_EQ(GetProfileInt(nullptr, "k", -2, path), 4294967294u);
  EXPECT_EQ(GetProfileInt("s", nullptr, 4, path), 4u);
  EXPECT_EQ(GetProfileInt("s", "k", 4, dir_.file("missing.ini")), 4u);
  EXPECT_EQ(GetProfileInt("s", "k", 4, path), 3u);
}

// Several values from one reading: what the file said when it was read, even
// after it changed or went; a missing file reads as defaults.
TEST_F(ProfileTest, OneReadingAnswersFromTheFileAsItWas) {
  const std::string path = WriteIni("[s]\r\nk=3\r\nt=\"a b\"\r\n");
  // The file is read once, when the object is constructed. The overwrite and removal below do not
  // change its answers.
  const plat::ProfileFile file(path);
  ASSERT_TRUE(WriteProfileString("s", "k", "9", path));
  std::remove(path.c_str());
  char buf[16];
  EXPECT_EQ(file.GetInt("s", "k", 0), 3u);
  EXPECT_EQ(file.GetString("s", "t", "d", buf, sizeof buf), 3u);
  EXPECT_STREQ(buf, "a b");
  EXPECT_EQ(file.GetInt("s", "missing", -1), 4294967295u);
  // The free function reads the file again and, since it is gone, returns the default.
  EXPECT_EQ(GetProfileInt("s", "k", 7, path), 7u);

  const plat::ProfileFile missing(path);
  // A reading of a missing file acts as an empty one: the default comes back with its trailing
  // blank stripped, giving 3.
  EXPECT_EQ(missing.GetString("s", "t", "def ", buf, sizeof buf), 3u);
  EXPECT_STREQ(buf, "def");
  EXPECT_EQ(missing.GetInt("s", "k", 5), 5u);
}

// ---- Bad input ---------------------------------------------------------------

TEST_F(ProfileTest, MissingEmptyUnreadableAndBinaryFilesReadAsDefaults) {
  // A fixed seed makes the 64 KiB of random bytes the same on every run.
  std::mt19937 rng(1234);
  std::string binary(64 * 1024, '\0');
  for (auto& c : binary) c = static_cast<char>(rng());
  const std::vector<std::string> files = {
      dir_.file("missing.ini"), WriteIni("", "empty.ini"), WriteIni(binary, "binary.ini"),
      dir_.path().string(),  // a folder cannot be read as a file
      ""};
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    char buf[64];
    // The defaults come back for every kind of file, so the return is the 8 characters of
    // "fallback".
    EXPECT_EQ(GetProfileString("Module", "Rel", "fallback", buf, sizeof buf, f), 8u);
    EXPECT_STREQ(buf, "fallback");
    EXPECT_EQ(GetProfileInt("Module", "Rel", 77, f), 77u);
    // Listings of such files are only required to return without crashing.
    GetProfileString(nullptr, nullptr, "", buf, sizeof buf, f);  // must not crash
    GetProfileString("Module", nullptr, "", buf, sizeof buf, f);
  }
}

TEST_F(ProfileTest, NulBytesEndAValue) {
  // NULs and junk before the first section are skipped. A NUL inside a value ends it, so only "ab"
  // comes back, with 2.
  const std::string path = WriteIni("\0\0junk\r\n[s]\r\nk=ab\0cd\r\n"s);
  char buf[16];
  EXPECT_EQ(GetProfileString("s", "k", "", buf, sizeof buf, path), 2u);
  EXPECT_STREQ(buf, "ab");
}

// ---- Writing -----------------------------------------------------------------

TEST_F(ProfileTest, WritesWindowsBytesFromScratch) {
  const std::string path = dir_.file("new.ini");
  EXPECT_TRUE(WriteProfileString("App1", "key1", "string1", path));
  EXPECT_TRUE(WriteProfileString("App1", "key2", "string2", path));
  EXPECT_TRUE(WriteProfileString("App1", "key3", "string3", path));
  EXPECT_TRUE(WriteProfileString("App2", "key4", "string4", path));
  EXPECT_TRUE(WriteProfileString("App3", "key5", "string5", path));
  // Sections appear in the order first written, each new key is appended to its section, and every
  // line ends in CR LF.
  const std::string all =
      "[App1]\r\nkey1=string1\r\nkey2=string2\r\nkey3=string3\r\n"
      "[App2]\r\nkey4=string4\r\n[App3]\r\nkey5=string5\r\n";
  EXPECT_EQ(Contents(path), all);

  // A null value deletes just that key.
  EXPECT_TRUE(WriteProfileString("App1", "key2", nullptr, path));
  const std::string noKey2 =
      "[App1]\r\nkey1=string1\r\nkey3=string3\r\n[App2]\r\nkey4=string4\r\n[App3]\r\nkey5="
      "string5\r\n";
  EXPECT_EQ(Contents(path), noKey2);
  EXPECT_TRUE(WriteProfileString("App1", "key2", nullptr, path))
      << "deleting a missing key succeeds";
  EXPECT_EQ(Contents(path), noKey2);

  // A null key deletes the whole section, header included; the value is ignored.
  EXPECT_TRUE(WriteProfileString("App1", nullptr, "string1", path));
  EXPECT_EQ(Contents(path), "[App2]\r\nkey4=string4\r\n[App3]\r\nkey5=string5\r\n");

  EXPECT_TRUE(WriteProfileString("App3", "key5", nullptr, path));
  // Deleting the last key of a section keeps its header.
  EXPECT_EQ(Contents(path), "[App2]\r\nkey4=string4\r\n[App3]\r\n") << "the emptied section stays";
}

struct WriteCase {
  const char* name;
  // start holds the file's initial bytes; expectedFile holds the bytes required after the call.
  const char* start;  // null: no file
  const char* section;
  const char* key;
  const char* value;
  bool expectedResult;
  const char* expectedFile;  // null: file must not exist
};

class ProfileWriteTest : public ProfileTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(ProfileWriteTest, EditsInPlace) {
  const WriteCase& c = GetParam();
  const std::string path = c.start ? WriteIni(c.start) : dir_.file("test.ini");
  // The result and the file are checked together, so a refused edit must also leave the bytes as
  // they were.
  EXPECT_EQ(WriteProfileString(c.section, c.key, c.value, path), c.expectedResult);
  if (c.expectedFile) {
    EXPECT_EQ(Contents(path), c.expectedFile);
  } else {
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

// A replaced value keeps the key's old spelling and the blanks before the value but loses trailing
// blanks. A new key goes after the section's last entry, ahead of any blank or comment lines that
// follow. An unterminated last line is ended first. LF endings and a BOM are followed. Only the
// first duplicate section or key is edited, but deletions remove every duplicate. Deleting from a
// missing file creates it empty. A null section is refused, as are line breaks in any name or
// value, a key with "=" or shaped like a section, and a blank section name; refused calls leave
// the file unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProfileWriteTest,
    ::testing::Values(
        WriteCase{"emptyValue", nullptr, "App", "key", "", true, "[App]\r\nkey=\r\n"},
        WriteCase{"deleteSectionOfMissingFileCreatesEmpty", nullptr, "App", nullptr, "x", true, ""},
        WriteCase{"deleteKeyOfMissingFileCreatesEmpty", nullptr, "App", "k", nullptr, true, ""},
        WriteCase{"nullSectionFails", nullptr, nullptr, "key", "string", false, nullptr},
        WriteCase{"replaceKeepsSpacing", "; c\r\n[s]\r\n  Key = old  \r\nz=1\r\n", "s", "key",
                  "new", true, "; c\r\n[s]\r\n  Key = new\r\nz=1\r\n"},
        WriteCase{"replaceKeyWithoutEquals", "[s]\r\nk  \r\n", "s", "K", "v", true,
                  "[s]\r\nk=v\r\n"},
        WriteCase{"newKeyAfterLastEntry", "[a]\r\nx=1\r\n\r\n; about b\r\n[b]\r\ny=2\r\n", "a", "n",
                  "v", true, "[a]\r\nx=1\r\nn=v\r\n\r\n; about b\r\n[b]\r\ny=2\r\n"},
        WriteCase{"newKeyInEmptySection", "[a]\r\n[b]\r\n", "A", "n", "v", true,
                  "[a]\r\nn=v\r\n[b]\r\n"},
        WriteCase{"newKeyOnUnterminatedLastLine", "[a]\r\nx=1", "a", "n", "v", true,
                  "[a]\r\nx=1\r\nn=v\r\n"},
        WriteCase{"newSectionAfterUnterminatedLine", "[a]\r\nx=1", "b", "n", "v", true,
                  "[a]\r\nx=1\r\n[b]\r\nn=v\r\n"},
        WriteCase{"followsLfEndings", "# top\n[a]\nx=1\n", "b", "n", "v", true,
                  "# top\n[a]\nx=1\n[b]\nn=v\n"},
        WriteCase{"keepsBom", "\xEF\xBB\xBF", "a", "n", "v", true, "\xEF\xBB\xBF[a]\r\nn=v\r\n"},
        WriteCase{"writesFirstDuplicate", "[d]\r\nk=1\r\n[d]\r\nk=2\r\n", "d", "k", "9", true,
                  "[d]\r\nk=9\r\n[d]\r\nk=2\r\n"},
        WriteCase{"deleteSectionRemovesDuplicates", "[d]\r\nk=1\r\n[e]\r\nj=0\r\n[D]\r\nk=2\r\n",
                  "d", nullptr, nullptr, true, "[e]\r\nj=0\r\n"},
        WriteCase{"deleteKeyRemovesDuplicates", "[s]\r\nk=1\r\nx=0\r\nK=2\r\n", "s", "k", nullptr,
                  true, "[s]\r\nx=0\r\n"},
        WriteCase{"rejectsLineBreakInValue", "[s]\r\nk=1\r\n", "s", "k", "x\r\n[evil]\r\ny=1",
                  false, "[s]\r\nk=1\r\n"},
        WriteCase{"rejectsLineBreakInKey", "[s]\r\nk=1\r\n", "s", "a\nb", "x", false,
                  "[s]\r\nk=1\r\n"},
        WriteCase{"rejectsLineBreakInSection", "[s]\r\nk=1\r\n", "s]\n[t", "k", "x", false,
                  "[s]\r\nk=1\r\n"},
        WriteCase{"rejectsEqualsInKey", "[s]\r\nk=1\r\n", "s", "k=2", "x", false, "[s]\r\nk=1\r\n"},
        WriteCase{"rejectsSectionLookingKey", "[s]\r\nk=1\r\n", "s", "[t]", "x", false,
                  "[s]\r\nk=1\r\n"},
        WriteCase{"rejectsBlankSection", "[s]\r\nk=1\r\n", "  ", "k", "x", false,
                  "[s]\r\nk=1\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProfileTest, EditKeepsUntouchedBytes) {
  // Bytes before the first section (NULs included), comments, odd spacing and
  // a mix of line endings all survive an edit elsewhere.
  const std::string start =
      "\0\x01 junk\r\n; comment = 1\n\n[Setting]\r\n  URL1 = a  \r\n\tLast=\"q\"\r\n\r\n[Other]\rx=1\r"s;
  const std::string path = WriteIni(start);
  // The lookup matches Setting and URL1 regardless of case. Only the value on that line changes,
  // keeping its indent and the " = " spacing.
  ASSERT_TRUE(WriteProfileString("setting", "url1", "https://bank.example/", path));
  const std::string expected =
      "\0\x01 junk\r\n; comment = 1\n\n[Setting]\r\n  URL1 = https://bank.example/\r\n\tLast=\"q\"\r\n\r\n[Other]\rx=1\r"s;
  EXPECT_EQ(Contents(path), expected);
  char buf[64];
  // The edited value must also read back through the normal lookup.
  GetProfileString("Setting", "URL1", "", buf, sizeof buf, path);
  EXPECT_STREQ(buf, "https://bank.example/");
}

// An empty file name is refused before anything is touched.
TEST_F(ProfileTest, FileNameMustBeGiven) { EXPECT_FALSE(WriteProfileString("s", "k", "v", "")); }

TEST_F(ProfileTest, MissingFolderFails) {
  // The missing folder is not created, so the write fails.
  EXPECT_FALSE(WriteProfileString("s", "k", "v", dir_.file("nosuch/test.ini")));
}

TEST_F(ProfileTest, UnreadableTargetIsNotReplaced) {
  // A folder where the file should be: neither read nor replaced.
  std::filesystem::create_directory(dir_.path() / "sub.ini");
  // A folder can be neither read as the file nor replaced, so the call fails and the folder stays.
  EXPECT_FALSE(WriteProfileString("s", "k", "v", dir_.file("sub.ini")));
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "sub.ini"));
}

TEST_F(ProfileTest, UnwritableFolderLeavesFileIntact) {
  // Root ignores the folder's write bit, so the failure cannot be set off that way.
  if (geteuid() == 0) GTEST_SKIP() << "root writes to read-only folders";
  const std::string path = WriteIni("[s]\r\nk=1\r\n");
  // A read-only folder blocks creating the replacement file there. The mode is restored right
  // after the call, before the contents are checked.
  chmod(dir_.path().c_str(), 0555);
  EXPECT_FALSE(WriteProfileString("s", "k", "2", path));
  chmod(dir_.path().c_str(), 0755);
  EXPECT_EQ(Contents(path), "[s]\r\nk=1\r\n");
}

TEST_F(ProfileTest, FailedWriteLeavesFileIntactAndNoTempFile) {
  // A file-size limit makes the write itself fail, even for root.
  const std::string path = WriteIni("[s]\r\nk=1\r\n");
  struct rlimit old {};
  getrlimit(RLIMIT_FSIZE, &old);
  // Ignoring SIGXFSZ turns a write past the limit into an error return instead of ending the
  // process.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // The existing 10-byte file is already written. The new one would hold "[s]\r\nk=", 100 v's and
  // CR LF, which is 109 bytes, well past 16.
  small.rlim_cur = 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool ok = WriteProfileString("s", "k", std::string(100, 'v').c_str(), path);
  // The old limit and handler come back before any check, so later writes in this process are not
  // cut short.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);

  EXPECT_FALSE(ok);
  EXPECT_EQ(Contents(path), "[s]\r\nk=1\r\n");
  int entries = 0;
  // Only the ini file may remain; a leftover temporary would raise the count.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_.path())) ++entries;
  EXPECT_EQ(entries, 1) << "temporary file left behind";
}

// Builds "k" followed by the index, such as k5.
std::string KeyName(size_t i) {
  std::string key = std::to_string(i);
  key.insert(key.begin(), 'k');
  return key;
}

TEST_F(ProfileTest, RoundTripsValues) {
  const std::string path = dir_.file("round.ini");
  const std::vector<std::string> values = {"",          "plain", "with spaces inside",
                                           "中文 text", "a=b;c", "'single'"};
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string key = KeyName(i);
    ASSERT_TRUE(WriteProfileString("R", key.c_str(), values[i].c_str(), path));
  }
  // Overwrites a key that sits between others, so the neighbours must stay intact.
  ASSERT_TRUE(WriteProfileString("R", "k1", "changed", path));
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string key = KeyName(i);
    char buf[64];
    GetProfileString("R", key.c_str(), "default", buf, sizeof buf, path);
    // k1 holds its new value, and 'single' comes back without its quotes. The others, including
    // the empty value and one with "=" and ";", come back unchanged.
    const std::string want = i == 1 ? "changed" : (i == 5 ? "single" : values[i]);
    EXPECT_EQ(std::string(buf), want) << key;
  }
}

}  // namespace
