/*
 * Tests whole-file replacement that goes through a hidden temporary file in the same folder. The
 * temporary must already carry the target's old permission bits before any byte goes into it, and
 * none may be left behind on success or failure. A write(2) defined here records the mode of each
 * regular file while watching is on, which lets a test see the mode at each write. Each write also
 * clears the folder's stale temporaries. A temporary counts as stale when its writer pid is gone
 * or it is old. Only plain files with the temporary name pattern are removed.
 */
#include "platform/fileutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "temp_dir.h"

// Sees every write(2) of this test program, so a test can tell what mode a
// file had at the moment bytes went into it.
namespace {
// Off except around the single write under test, so fixture writes are not recorded.
bool gWatchWrites = false;
// Permission bits (mode & 07777) of the file at each recorded write; cleared before each watched
// write.
std::vector<mode_t> gModesAtWrite;
}  // namespace

// Defined with C linkage in the program itself, so calls that bind to write land here. It forwards
// through syscall(SYS_write) so that it does not call itself.
extern "C" ssize_t write(int fd, const void* data, size_t size) {
  if (gWatchWrites) {
    struct stat st {};
    // Only regular files count, so writes to a terminal or a pipe are not recorded.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) gModesAtWrite.push_back(st.st_mode & 07777);
  }
  return syscall(SYS_write, fd, data, size);
}

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Counts every entry in the folder, dot files included, so a hidden temporary would be noticed.
int EntriesIn(const fs::path& dir) {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(FileUtilTest, WritesAndReplacesWholeFile) {
  plat_test::TempDir dir;
  const auto path = dir.path() / "data.bin";
  // An embedded NUL, CR LF and a high byte show that the contents are stored raw; the s suffix
  // keeps the NUL in the string.
  const std::string bytes = "a\0b\r\n\xFF"s;
  ASSERT_TRUE(plat::WriteFileAtomic(path, bytes));
  EXPECT_EQ(plat::ReadFile(path), bytes);
  ASSERT_TRUE(plat::WriteFileAtomic(path, "short"));
  EXPECT_EQ(plat::ReadFile(path), "short");
  // An empty write still replaces the file with zero bytes rather than failing.
  ASSERT_TRUE(plat::WriteFileAtomic(path, ""));
  EXPECT_EQ(plat::ReadFile(path), "");
  EXPECT_EQ(EntriesIn(dir.path()), 1) << "no temporary file left";
}

TEST(FileUtilTest, KeepsPermissionBitsOfTheOldFile) {
  plat_test::TempDir dir;
  const auto path = dir.path() / "secret.ini";
  ASSERT_TRUE(plat::WriteFileAtomic(path, "1"));
  // The mode is changed after the first write, so the second write must take it from the existing
  // file.
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  ASSERT_TRUE(plat::WriteFileAtomic(path, "2"));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A protected file must never be readable by others through its temporary
// copy, not even while the copy is being written.
TEST(FileUtilTest, TemporaryCopyHasTheTargetsModeBeforeAnyByte) {
  struct Case {
    mode_t target;
    mode_t umask;
  } cases[] = {{0600, 022}, {0600, 0}, {0640, 077}, {0644, 022}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << "target " << c.target << " umask " << c.umask);
    plat_test::TempDir dir;
    const auto path = dir.path() / "RUControl.ini";
    ASSERT_TRUE(plat::WriteFileAtomic(path, "old"));
    ASSERT_EQ(chmod(path.c_str(), c.target), 0);
    const mode_t oldMask = umask(c.umask);
    gModesAtWrite.clear();
    gWatchWrites = true;
    const bool ok = plat::WriteFileAtomic(path, std::string(100000, 'p'));
    gWatchWrites = false;
    umask(oldMask);
    ASSERT_TRUE(ok);
    // At least one write must have been seen, or the loop below would pass with nothing checked.
    ASSERT_FALSE(gModesAtWrite.empty());
    for (mode_t m : gModesAtWrite) EXPECT_EQ(m, c.target);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.target);
  }
}

// Three failures: a missing parent folder, a target that is itself a folder, and an empty path.
// The folder survives, and it stays the only entry.
TEST(FileUtilTest, FailuresLeaveNothingBehind) {
  plat_test::TempDir dir;
  EXPECT_FALSE(plat::WriteFileAtomic(dir.path() / "missing" / "f", "x"));
  fs::create_directory(dir.path() / "folder");
  EXPECT_FALSE(plat::WriteFileAtomic(dir.path() / "folder", "x"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "folder"));
  EXPECT_FALSE(plat::WriteFileAtomic("", "x"));
  EXPECT_EQ(EntriesIn(dir.path()), 1);
}

// A pid that no process has now.
pid_t DeadPid() {
  // The child exits at once and is reaped, so its pid is free until the system hands it out again.
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

// Leftovers of killed writers go when the folder is next written; files that
// are not ours, not stale, or not plain files of ours stay.
TEST(FileUtilTest, NextWriteRemovesStaleTemporariesOfOursOnly) {
  plat_test::TempDir dir;
  const std::string dead = std::to_string(DeadPid());
  const std::string alive = std::to_string(getpid());
  // Each name with the age its file is given, in seconds, and whether the write below must delete
  // it.
  const struct {
    std::string name;
    int ageSeconds;
    bool removed;
  } cases[] = {
      {".token.img.tmp-Ab3xZ9", 3600, true},  // older writers' names carry no pid
      {".token.img.insert-Zz9Zz9", 3600, true},
      {".Alice.cer.tmp-0123456789ab", 3600, true},
      {".MY.middleware.json.tmp-0123456789ab", 3600, true},
      {".token.img.tmp-" + dead + "-Ab3xZ9", 60, true},  // its writer is gone
      {".RUControl.ini.tmp-" + dead + "-0123456789ab", 60, true},
      {".RUControl.ini.tmp-" + dead + "-0123456789ac", 0, false},     // just written
      {".RUControl.ini.tmp-" + alive + "-0123456789ab", 60, false},   // still being written
      {".RUControl.ini.tmp-" + alive + "-0123456789ac", 3600, true},  // alive but hung for an hour
      {".token.img.tmp-Ab3xZ9q", 0, false},
      {"token.img", 3600, false},
      {".hidden", 3600, false},
      {"plain.tmp-0123456789ab", 3600, false},
      {".x.tmp-ab", 3600, false},
      {".x.tmp-0123-45-6789ab", 3600, false},
      {".x.tmp-0123456789ab.bak", 3600, false},
  };
  // Ages are measured from one instant. With a dead pid, 60 seconds is stale but 0 is not. A live
  // writer's file survives 60 seconds but not an hour. Names without the leading dot, with a 2- or
  // 7-character suffix, extra dashes or a trailing extension are never touched.
  const auto now = fs::file_time_type::clock::now();
  for (const auto& c : cases) {
    std::ofstream(dir.path() / c.name) << "bank record";
    fs::last_write_time(dir.path() / c.name, now - std::chrono::seconds(c.ageSeconds));
  }
  // Only plain files: a folder or a link of that name is left alone.
  fs::create_directory(dir.path() / ".d.tmp-0123456789ab");
  fs::create_symlink(dir.path() / "token.img", dir.path() / ".l.tmp-0123456789ab");
  for (const char* name : {".d.tmp-0123456789ab", ".l.tmp-0123456789ab"}) {
    // Moves only the modification time an hour back and leaves the access time alone.
    // AT_SYMLINK_NOFOLLOW dates the link itself, so age alone would make both entries stale.
    const struct timespec old[2] = {{0, UTIME_OMIT}, {time(nullptr) - 3600, 0}};
    utimensat(AT_FDCWD, (dir.path() / name).c_str(), old, AT_SYMLINK_NOFOLLOW);
  }

  // Writing any file in the folder sets off the cleanup.
  ASSERT_TRUE(plat::WriteFileAtomic(dir.path() / "RUControl.ini", "[WebBridge]\n"));
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(dir.path() / c.name), !c.removed) << c.name;
  }
  EXPECT_TRUE(fs::is_directory(dir.path() / ".d.tmp-0123456789ab"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / ".l.tmp-0123456789ab"));
  EXPECT_EQ(plat::ReadFile(dir.path() / "RUControl.ini"), "[WebBridge]\n");
}

TEST(FileUtilTest, TemporaryNamesCarryTheWriter) {
  const std::string pid = std::to_string(getpid());
  // A third argument of 0 gives the literal XXXXXX as the suffix, so the whole name can be
  // predicted.
  EXPECT_EQ(plat::TempNameFor("/r/token.img", "tmp", 0),
            fs::path("/r/.token.img.tmp-" + pid + "-XXXXXX"));
  const fs::path a = plat::TempNameFor("/r/x.cer", "tmp"), b = plat::TempNameFor("/r/x.cer", "tmp");
  EXPECT_NE(a, b);
  // By default, 12 characters follow the pid and a dash, and two calls give different names.
  EXPECT_EQ(a.filename().string().size(), std::string(".x.cer.tmp-").size() + pid.size() + 1 + 12);
}

TEST(FileUtilTest, ReadFailsForMissingAndNonRegularFiles) {
  plat_test::TempDir dir;
  EXPECT_FALSE(plat::ReadFile(dir.path() / "missing"));
  // The temporary folder itself is not a regular file, so reading it also fails.
  EXPECT_FALSE(plat::ReadFile(dir.path()));
}

}  // namespace
