// GetTempFileName: names from the Windows reference table, exclusive
// creation, collisions and refused prefixes. Works in a private temp folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/tempfile.h"

namespace {

namespace fs = std::filesystem;
using plat::GetTempFileName;

// Each test gets a fresh directory from mkdtemp, which is removed with all its contents
// afterwards.
class TempFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ks-tempfile-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, so tmpl holds the created path once the call succeeds.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

struct NameCase {
  const char* prefix;
  uint32_t unique;
  const char* file;
};

// With a nonzero number, the name is the first three characters of the prefix, then the low 16
// bits of the number in uppercase hex without padding, then .tmp. For example, 0x12345 gives 2345
// and 10 gives A. No file is created.
TEST_F(TempFileTest, GivenNumberOnlyBuildsTheName) {
  const NameCase cases[] = {
      {"abc", 2, "abc2.tmp"},         {"wine", 0x1A2B, "win1A2B.tmp"},
      {"tmp", 0xEB94, "tmpEB94.tmp"}, {"x", 0x12345, "x2345.tmp"},
      {"ab", 10, "abA.tmp"},          {"", 0xFF, "FF.tmp"},
      {"证书文件", 1, "证书文1.tmp"},  // three characters, not three bytes
  };
  for (const auto& c : cases) {
    auto r = GetTempFileName(dir_, c.prefix, c.unique);
    ASSERT_TRUE(r) << c.prefix;
    EXPECT_EQ(r->path, dir_ / c.file);
    EXPECT_EQ(r->number, c.unique);
    EXPECT_FALSE(fs::exists(r->path));
  }
}

// With zero, an empty file with mode 0600 is created, starting at the given number and stepping
// past names that are already taken.
TEST_F(TempFileTest, ZeroCreatesAnEmptyPrivateFileAndSkipsTakenNames) {
  auto first = GetTempFileName(dir_, "Cert", 0, 0x1A2B);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->number, 0x1A2Bu);
  EXPECT_EQ(first->path, dir_ / "Cer1A2B.tmp");
  EXPECT_TRUE(fs::is_regular_file(first->path));
  EXPECT_EQ(fs::file_size(first->path), 0u);
  struct stat st {};
  ASSERT_EQ(stat(first->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::ofstream(first->path) << "kept";
  auto second = GetTempFileName(dir_, "Cert", 0, 0x1A2B);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->number, 0x1A2Cu);
  EXPECT_EQ(fs::file_size(first->path), 4u);  // the taken file is untouched

  std::ofstream(dir_ / "CerFFFF.tmp") << "";
  // CerFFFF.tmp is taken, so the next step wraps past 0 to 1.
  auto wrapped = GetTempFileName(dir_, "Cert", 0, 0xFFFF);
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->number, 1u);  // 0 is never used
  EXPECT_EQ(wrapped->path, dir_ / "Cer1.tmp");
}

// The number is picked internally, but it must lie in 1..0xFFFF and match the hex in the name.
TEST_F(TempFileTest, ZeroWithoutStartPicksSomeFreeNumber) {
  auto r = GetTempFileName(dir_, "tmp", 0);
  ASSERT_TRUE(r);
  EXPECT_GE(r->number, 1u);
  EXPECT_LE(r->number, 0xFFFFu);
  char hex[8];
  std::snprintf(hex, sizeof hex, "%X", r->number);
  EXPECT_EQ(r->path, dir_ / ("tmp" + std::string(hex) + ".tmp"));
  EXPECT_TRUE(fs::exists(r->path));
}

// A missing folder, a regular file, an empty folder path and any prefix holding a slash are all
// refused; the last checks show that nothing was created.
TEST_F(TempFileTest, RefusesBadFoldersAndPrefixesThatLeaveTheFolder) {
  std::ofstream(dir_ / "plainfile") << "x";
  EXPECT_FALSE(GetTempFileName(dir_ / "missing", "abc", 0));
  EXPECT_FALSE(GetTempFileName(dir_ / "plainfile", "abc", 0));
  EXPECT_FALSE(GetTempFileName("", "abc", 2));
  fs::create_directory(dir_ / "sub");
  EXPECT_FALSE(GetTempFileName(dir_ / "sub", "../", 0, 5));
  EXPECT_FALSE(GetTempFileName(dir_ / "sub", "a/b", 7));
  EXPECT_FALSE(fs::exists(dir_ / "5.tmp"));
  EXPECT_TRUE(fs::is_empty(dir_ / "sub"));
}

}  // namespace
