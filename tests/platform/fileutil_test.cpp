#include "platform/fileutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

int EntriesIn(const fs::path& dir) {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(FileUtilTest, WritesAndReplacesWholeFile) {
  plat_test::TempDir dir;
  const auto path = dir.path() / "data.bin";
  const std::string bytes = "a\0b\r\n\xFF"s;
  ASSERT_TRUE(plat::WriteFileAtomic(path, bytes));
  EXPECT_EQ(plat::ReadFile(path), bytes);
  ASSERT_TRUE(plat::WriteFileAtomic(path, "short"));
  EXPECT_EQ(plat::ReadFile(path), "short");
  ASSERT_TRUE(plat::WriteFileAtomic(path, ""));
  EXPECT_EQ(plat::ReadFile(path), "");
  EXPECT_EQ(EntriesIn(dir.path()), 1) << "no temporary file left";
}

TEST(FileUtilTest, KeepsPermissionBitsOfTheOldFile) {
  plat_test::TempDir dir;
  const auto path = dir.path() / "secret.ini";
  ASSERT_TRUE(plat::WriteFileAtomic(path, "1"));
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  ASSERT_TRUE(plat::WriteFileAtomic(path, "2"));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(FileUtilTest, FailuresLeaveNothingBehind) {
  plat_test::TempDir dir;
  EXPECT_FALSE(plat::WriteFileAtomic(dir.path() / "missing" / "f", "x"));
  fs::create_directory(dir.path() / "folder");
  EXPECT_FALSE(plat::WriteFileAtomic(dir.path() / "folder", "x"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "folder"));
  EXPECT_FALSE(plat::WriteFileAtomic("", "x"));
  EXPECT_EQ(EntriesIn(dir.path()), 1);
}

TEST(FileUtilTest, ReadFailsForMissingAndNonRegularFiles) {
  plat_test::TempDir dir;
  EXPECT_FALSE(plat::ReadFile(dir.path() / "missing"));
  EXPECT_FALSE(plat::ReadFile(dir.path()));
}

}  // namespace
