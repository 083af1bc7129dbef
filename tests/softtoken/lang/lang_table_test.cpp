// The reader of language files: look-ups, refusal of broken files, and the
// choice of file by language identifier.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kslang/lang_table.h"

namespace fs = std::filesystem;

namespace {

// Creates a unique folder under the system temporary directory and removes it with all its
// contents when destroyed. Each test owns its own, so files written by one test never reach
// another.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kslang-XXXXXX").string();
    // mkdtemp overwrites the trailing XXXXXX of pattern in place, which is why the writable buffer
    // of a std::string is passed.
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing if removal fails.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  // Missing parent folders are created first, so nested paths such as "lang/sub/0409.json" can be
  // written in one call. Binary mode writes the bytes unchanged.
  void write(const fs::path& rel, std::string_view text) const {
    fs::create_directories((path_ / rel).parent_path());
    std::ofstream(path_ / rel, std::ios::binary) << text;
  }

 private:
  fs::path path_;
};

// IDS_OPEN and IDS_Open are separate keys. Look-ups that differ only in case, by a trailing blank
// or by section all miss, so Find does no folding or trimming. PairCount counts keys across all
// sections: 2 + 1 = 3.
TEST(LangTable, FindIsExactOnSectionAndKey) {
  std::string error;
  auto table = kslang::LangTable::LoadText(
      R"({"MainFrm": {"IDS_OPEN": "Open", "IDS_Open": "other"}, "AboutDlg": {"IDOK": "OK"}})",
      &error);
  ASSERT_TRUE(table) << error;
  EXPECT_EQ(table->Find("MainFrm", "IDS_OPEN"), "Open");
  EXPECT_EQ(table->Find("MainFrm", "IDS_Open"), "other");
  EXPECT_EQ(table->Find("AboutDlg", "IDOK"), "OK");
  EXPECT_EQ(table->PairCount(), 3u);
  for (const auto& [section, key] :
       std::initializer_list<std::pair<const char*, const char*>>{{"mainfrm", "IDS_OPEN"},
                                                                  {"MainFrm", "ids_open"},
                                                                  {"MainFrm", "IDS_OPEN "},
                                                                  {"MainFrm", "IDOK"},
                                                                  {"", ""},
                                                                  {"Missing", "IDOK"}}) {
    EXPECT_FALSE(table->Find(section, key)) << section << "/" << key;
  }
}

// The text begins with a UTF-8 byte order mark, which the reader accepts. The empty section adds
// no pair, so the count stays 1.
TEST(LangTable, KeepsUtf8TextsAndEmptySections) {
  std::string error;
  auto table = kslang::LangTable::LoadText(
      "\xEF\xBB\xBF{\"MsnWnd\": {\"IDS_HINT\": \"提示\"}, \"Empty\": {}}", &error);
  ASSERT_TRUE(table) << error;
  EXPECT_EQ(table->Find("MsnWnd", "IDS_HINT"), "提示");
  EXPECT_EQ(table->PairCount(), 1u);
}

struct BadFile {
  const char* name;
  std::string text;
};

// Each broken text must be refused by LoadText and by LoadFile, both with a non-empty message.
// LoadFile's message must also name the file, and a null error pointer must be accepted.
TEST(LangTable, BrokenFilesGiveAnErrorInsteadOfATable) {
  const BadFile cases[] = {
      {"empty file", ""},
      {"truncated", R"({"MainFrm": {"IDS_OPEN": "Op)"},
      {"top level array", R"([{"MainFrm": {}}])"},
      {"top level string", R"("MainFrm")"},
      {"section is a string", R"({"MainFrm": "Open"})"},
      {"section is an array", R"({"MainFrm": ["Open"]})"},
      {"text is a number", R"({"MainFrm": {"IDS_OPEN": 1}})"},
      {"text is null", R"({"MainFrm": {"IDS_OPEN": null}})"},
      {"text is an object", R"({"MainFrm": {"IDS_OPEN": {"x": "y"}}})"},
      {"invalid UTF-8", std::string("{\"MainFrm\": {\"IDS_OPEN\": \"\xC3\x28\"}}")},
      {"NUL inside a text", R"({"MainFrm": {"IDS_OPEN": "Op\u0000en"}})"},
      {"NUL inside a key", R"({"MainFrm": {"IDS_\u0000OPEN": "Open"}})"},
      {"duplicate key", R"({"MainFrm": {"IDS_OPEN": "Open", "IDS_OPEN": "Shut"}})"},
      {"duplicate section", R"({"MainFrm": {"A": "a"}, "MainFrm": {"B": "b"}})"},
      {"trailing garbage", R"({"MainFrm": {}} x)"},
      {"deep nesting", std::string(100000, '[') + std::string(100000, ']')},
  };
  TempDir dir;
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(kslang::LangTable::LoadText(c.text, &error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;

    // The same file name is overwritten on each round.
    dir.write("bad.json", c.text);
    error.clear();
    EXPECT_FALSE(kslang::LangTable::LoadFile(dir.path() / "bad.json", &error)) << c.name;
    EXPECT_NE(error.find("bad.json"), std::string::npos) << c.name << ": " << error;
    EXPECT_FALSE(kslang::LangTable::LoadText(c.text, nullptr)) << c.name;
  }
}

TEST(LangTable, MissingFileIsAnError) {
  TempDir dir;
  std::string error;
  EXPECT_FALSE(kslang::LangTable::LoadFile(dir.path() / "0409.json", &error));
  EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
  // A folder path must be refused as well; only the return value is checked for it.
  EXPECT_FALSE(kslang::LangTable::LoadFile(dir.path(), &error)) << "a folder is not a file";
}

TEST(LoadLanguage, ReadsTheFileOfTheLanguageFromTheLangFolder) {
  TempDir dir;
  // Language files live in a "lang" folder beneath the given folder.
  EXPECT_EQ(kslang::DefaultLangDir(dir.path()), dir.path() / "lang");
  dir.write("lang/0409.json", R"({"AboutDlg": {"IDOK": "OK"}})");
  dir.write("lang/0804.json", R"({"AboutDlg": {"IDOK": "确定"}})");
  EXPECT_EQ(kslang::LoadLanguage(dir.path(), "0409").Find("AboutDlg", "IDOK"), "OK");
  EXPECT_EQ(kslang::LoadLanguage(dir.path(), "0804").Find("AboutDlg", "IDOK"), "确定");
}

// A file that fails to parse and a language with no file both give an empty table plus a message.
// A lookup then simply misses.
TEST(LoadLanguage, FallsBackToAnEmptyTable) {
  TempDir dir;
  dir.write("lang/0804.json", R"({"AboutDlg": )");
  std::string error;
  auto broken = kslang::LoadLanguage(dir.path(), "0804", &error);
  EXPECT_TRUE(broken.Empty());
  EXPECT_FALSE(error.empty());

  error.clear();
  auto missing = kslang::LoadLanguage(dir.path(), "0411", &error);
  EXPECT_TRUE(missing.Empty());
  EXPECT_FALSE(missing.Find("AboutDlg", "IDOK"));
  EXPECT_FALSE(error.empty());
}

// IsValidLanguageId and LoadLanguage must agree. The shown accepted ids are letters or digits from
// 1 to 13 characters long, while 14 letters, separators, dots, blanks, a newline and the empty id
// are refused.
TEST(LoadLanguage, RefusesIdentifiersThatWouldLeaveTheLangFolder) {
  TempDir dir;
  // Files a crafted identifier could reach if it were used as given.
  dir.write("secret.json", R"({"AboutDlg": {"IDOK": "leaked"}})");
  dir.write("lang/sub/0409.json", R"({"AboutDlg": {"IDOK": "leaked"}})");
  dir.write("lang/0409.json", R"({"AboutDlg": {"IDOK": "OK"}})");
  for (const char* id : {"../secret", "sub/0409", "/etc/passwd", "", "04 09", "0409.json", "..",
                         "0409\n", "ABCDEFGHIJKLMN"}) {
    std::string error;
    EXPECT_FALSE(kslang::IsValidLanguageId(id)) << id;
    EXPECT_TRUE(kslang::LoadLanguage(dir.path(), id, &error).Empty()) << id;
    EXPECT_FALSE(error.empty()) << id;
  }
  // This six-character view holds a NUL after "0409", so a check that stopped at the terminator
  // would wrongly accept it.
  EXPECT_FALSE(kslang::IsValidLanguageId(std::string_view("0409\0x", 6)));
  for (const char* id : {"0409", "0804", "0C04", "c", "ABCDEFGHIJKLM"}) {
    EXPECT_TRUE(kslang::IsValidLanguageId(id)) << id;
  }
}

}  // namespace
