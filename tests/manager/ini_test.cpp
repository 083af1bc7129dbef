/*
 * Tests the manager's INI helpers inside a FakeRoot, which points KS_ROOT into a temporary folder.
 * The tests cover how CProfile derives an INI path from the program path and how CIni::ReadString
 * reads a whole value, then cuts it to the caller's buffer. They also cover where the per-user
 * URLSet.ini lives and how it is copied from the installed default, and how LoadMiddleware binds
 * the libraries the INI names, with CheckBinding naming what failed. SetProgramPathForTesting
 * changes process-wide state, so the tests that set it clear it again with an empty path, at the
 * end of the test or in TearDown.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <iterator>

#include <fstream>
#include <string>

#include "INI/ini.h"
#include "fake_root.h"
#include "middleware_table.h"
#include "program_path.h"

namespace {

struct IniPathCase {
  const char* program;
  const char* ini;
};

class IniPathRule : public ::testing::TestWithParam<IniPathCase> {};

TEST_P(IniPathRule, OnlyADotInTheFileNameCounts) {
  EXPECT_EQ(CProfile::IniPathFor(GetParam().program), GetParam().ini);
}

// The extension is replaced only when the last dot is inside the file name: "tools.new" keeps its
// dot and gets ".ini" appended, a leading dot as in ".kestrand" is not an extension, and
// "kestrand.bin.old" loses only ".old".
INSTANTIATE_TEST_SUITE_P(
    Table, IniPathRule,
    ::testing::Values(IniPathCase{"/opt/Kestrand/Kestrand.exe", "/opt/Kestrand/Kestrand.ini"},
                      IniPathCase{"/home/ann/.local/bin/kestrand",
                                  "/home/ann/.local/bin/kestrand.ini"},
                      IniPathCase{"/srv/tools.new/kestrand", "/srv/tools.new/kestrand.ini"},
                      IniPathCase{"/srv/tools.new/Kestrand.exe", "/srv/tools.new/Kestrand.ini"},
                      IniPathCase{"/usr/bin/kestrand.bin.old", "/usr/bin/kestrand.bin.ini"},
                      IniPathCase{"/home/ann/.kestrand", "/home/ann/.kestrand.ini"},
                      IniPathCase{"kestrand", "kestrand.ini"}));

// The file beside the program wins (a build tree, a copy of the program);
// an installed program has none and reads the machine's configuration file.
TEST(CProfileTest, GetIniPathTakesTheFileBesideTheProgramElseTheMachines) {
  FakeRoot root;
  // With no INI beside root/bin/kestrand, the answer is the machine file under KS_ROOT,
  // root/etc/kestrand/kestrand.ini.
  SetProgramPathForTesting(root.path() / "bin" / "kestrand");
  char buf[260] = {};
  EXPECT_EQ(CProfile().GetIniPath(buf), 0);
  EXPECT_EQ(std::string(buf), (root.path() / "etc" / "kestrand" / "kestrand.ini").string());
  root.Write("bin/kestrand.ini", "[Module]\n");
  // Filling the buffer with 'x' makes the next check prove that GetIniPath writes its own
  // terminator instead of relying on the zeros left from the first call.
  std::fill(std::begin(buf), std::end(buf), 'x');
  EXPECT_EQ(CProfile().GetIniPath(buf), 0);
  EXPECT_EQ(std::string(buf), (root.path() / "bin" / "kestrand.ini").string());
  // A null buffer is refused with 1, while both successful calls return 0.
  EXPECT_EQ(CProfile().GetIniPath(nullptr), 1);
  SetProgramPathForTesting({});
}

class CIniRead : public ::testing::Test {
 protected:
  FakeRoot root;
  // CRLF line endings mean ReadString must drop the carriage return for Rel to read back as
  // "lib.so".
  std::string ini = root.Write("k.ini", "[Module]\r\nRel=lib.so\r\nEmpty=\r\n").string();
};

struct GrowthCase {
  size_t valueLength;
  size_t callerSize;
  size_t expectedReturn;
  // Number of characters expected in the caller's buffer before the terminator, while
  // expectedReturn is what ReadString returns.
  size_t expectedCopied;
};

class CIniGrowth : public ::testing::TestWithParam<GrowthCase> {};

TEST_P(CIniGrowth, ReadsTheWholeValueThenCutsToTheCallerBuffer) {
  FakeRoot root;
  const GrowthCase c = GetParam();
  std::string value;
  // Cycling through a..z makes a value that was cut or shifted in the wrong place differ from
  // value.substr, not only in length.
  for (size_t i = 0; i < c.valueLength; ++i) value.push_back(static_cast<char>('a' + i % 26));
  const std::string path = root.Write("g.ini", "[S]\nK=" + value + "\n").string();
  CIni ini(path.c_str());
  // The '#' filler shows a missing terminator, because c_str() would then run on through the '#'
  // characters.
  std::string out(c.callerSize, '#');
  EXPECT_EQ(ini.ReadString("S", "K", out.data(), c.callerSize, "dflt"), c.expectedReturn);
  EXPECT_EQ(std::string(out.c_str()), value.substr(0, c.expectedCopied));
}

// Worked case: a 600-character value into a 260-byte buffer returns 260 and copies 259 characters
// plus the terminator. A 259-character value fits and returns 259, while a 260-character value
// returns 260 and is cut to 259.
INSTANTIATE_TEST_SUITE_P(
    Table, CIniGrowth,
    ::testing::Values(GrowthCase{5, 260, 5, 5},
                      GrowthCase{510, 2048, 510, 510},  // fits the first 512 buffer
                      GrowthCase{511, 2048, 511, 511},  // exactly fills it: grows once
                      GrowthCase{512, 2048, 512, 512},
                      GrowthCase{600, 2048, 600, 600},  // read whole by the grown buffer
                      GrowthCase{1100, 2048, 1100, 1100},
                      GrowthCase{600, 260, 260, 259},  // longer than the caller's buffer
                      GrowthCase{259, 260, 259, 259},  // exactly fits
                      GrowthCase{260, 260, 260, 259}));

TEST_F(CIniRead, MissingPartsGiveTheDefaultAndAnEmptyValueIsNotMissing) {
  CIni reader(ini.c_str());
  char out[64];
  // A key that is present with an empty value returns 0 and an empty string, not the default.
  EXPECT_EQ(reader.ReadString("Module", "Empty", out, sizeof out, "dflt"), 0u);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(reader.ReadString("Module", "Nope", out, sizeof out, "dflt"), 4u);
  EXPECT_STREQ(out, "dflt");
  // A missing section with a null default gives 0 and an empty output.
  EXPECT_EQ(reader.ReadString("Nope", "Rel", out, sizeof out, nullptr), 0u);
  EXPECT_STREQ(out, "");
  // No key: the default itself, as given.
  EXPECT_EQ(reader.ReadString("Module", nullptr, out, sizeof out, "whole"), 5u);
  EXPECT_STREQ(out, "whole");
  CIni noFile((root.path() / "absent.ini").c_str());
  // A file that does not exist reads like missing keys: the 17-character default comes back with
  // its length.
  EXPECT_EQ(noFile.ReadString("Module", "Rel", out, sizeof out, "QuenGeneralCSP.so"), 17u);
  EXPECT_STREQ(out, "QuenGeneralCSP.so");
}

TEST_F(CIniRead, KeepsItsOwnCopyOfThePath) {
  std::string path = ini;
  CIni reader(path.c_str());
  // Overwriting the caller's string after construction shows that CIni reads from its own copy of
  // the path.
  path.assign(path.size(), 'x');
  char out[64];
  reader.ReadString("Module", "Rel", out, sizeof out);
  EXPECT_STREQ(out, "lib.so");
  // SetPath(nullptr) leaves Path() returning null.
  reader.SetPath(nullptr);
  EXPECT_EQ(reader.Path(), nullptr);
}

class UrlSetLocation : public ::testing::Test {
 protected:
  void SetUp() override {
    SetProgramPathForTesting(root.path() / "prefix" / "bin" / "kestrand");
    // The installed default holds SetEvent=1 while user files in these tests hold 7. The value
    // read therefore tells the file used: 0 means none, 1 means a copy of the default, 7 means the
    // user's own file.
    root.Write("etc/kestrand/URLSet.ini", "[Setting]\nSetEvent=1\n");
  }
  void TearDown() override { SetProgramPathForTesting({}); }
  FakeRoot root;
};

TEST_F(UrlSetLocation, LivesInTheUserConfigFolderAndIsMadeFromTheInstalledDefault) {
  const auto user = root.path() / "home" / "config" / "URLSet.ini";
  EXPECT_EQ(UrlSetIniPath(), user);
  // Before EnsureUrlSetIni the user file does not exist, and UrlSetInt gives 0 even though the
  // installed default holds 1, so reads do not fall back to the default file.
  EXPECT_EQ(UrlSetInt("Setting", "SetEvent"), 0);  // nothing yet: defaults
  EXPECT_EQ(EnsureUrlSetIni(), user);
  EXPECT_TRUE(std::filesystem::exists(user));
  EXPECT_EQ(UrlSetInt("Setting", "SetEvent"), 1);
}

TEST_F(UrlSetLocation, AnExistingUserFileIsKept) {
  root.Write("home/config/URLSet.ini", "[Setting]\nSetEvent=7\n");
  // The user's file with 7 is not replaced by the default's 1.
  EnsureUrlSetIni();
  EXPECT_EQ(UrlSetInt("Setting", "SetEvent"), 7);
}

// The first start on a full disk: nothing of the copy may stay behind for
// later starts to take as the holder's own file.
TEST_F(UrlSetLocation, ACopyCutShortLeavesNoFileAndTheNextStartCopiesAgain) {
  const auto user = root.path() / "home" / "config" / "URLSet.ini";
  {
    // Files may not grow beyond 8 bytes: the copy fails part way, as on a full disk.
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // Writing past RLIMIT_FSIZE raises SIGXFSZ, which would end the process; ignored, the write
    // fails with an error instead.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 8;
    // The default's 21 bytes do not fit under the 8-byte soft limit, so the copy stops part way.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string problem;
    EnsureUrlSetIni(&problem);
    // The limit and the handler are restored right after the call, before any check can report.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_NE(problem.find("could not be made"), std::string::npos) << problem;
  }
  EXPECT_FALSE(std::filesystem::exists(user));
  // The config folder must exist but hold nothing: neither the target nor a leftover temporary
  // file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(user.parent_path()), {}), 0)
      << "no temporary left";

  std::string problem;
  // Without the limit the second start copies fully, reports nothing and reads the default's 1.
  EnsureUrlSetIni(&problem);
  EXPECT_EQ(problem, "");
  EXPECT_EQ(UrlSetInt("Setting", "SetEvent"), 1);
}

TEST_F(UrlSetLocation, AnEmptyOrUnreadableUserFileIsReported) {
  const auto user = root.path() / "home" / "config" / "URLSet.ini";
  // An empty file is reported and then reads 1, so it was refilled from the default. A folder in
  // the file's place is reported as unreadable and reads 0, yet its path is still returned.
  const struct {
    const char* content;  // null: a folder stands in the file's place
    int setEvent;
    const char* report;  // part of the sentence, or "" for none
  } cases[] = {
      {"", 1, "was empty"},
      {"[Setting]\nSetEvent=7\n", 7, ""},
      {nullptr, 0, "cannot be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(folder)");
    // remove_all clears whichever of file or folder the previous round left.
    std::filesystem::remove_all(user);
    if (c.content)
      root.Write("home/config/URLSet.ini", c.content);
    else
      std::filesystem::create_directories(user);
    std::string problem;
    EXPECT_EQ(EnsureUrlSetIni(&problem), user);
    if (*c.report)
      EXPECT_NE(problem.find(c.report), std::string::npos) << problem;
    else
      EXPECT_EQ(problem, "");
    EXPECT_EQ(UrlSetInt("Setting", "SetEvent"), c.setEvent);
  }
}

// LoadMiddleware's reading of the manager INI and its refusals.
class Binding : public ::testing::Test {
 protected:
  void TearDown() override {
    UnloadMiddleware();
    SetProgramPathForTesting({});
  }
  FakeRoot root;
};

TEST_F(Binding, NoIniFileBindsTheDefaultNamesBesideTheProgramFirst) {
  // A stand-in named like the default reader module sits beside the program;
  // it wins over any other BXCommand.so the system search would find.
  std::filesystem::create_directories(root.path() / "bin");
  std::filesystem::copy_file(KS_PARTIAL_READER_PATH, root.path() / "bin" / "BXCommand.so");
  SetProgramPathForTesting(root.path() / "bin" / "kestrand");
  LoadMiddleware((root.path() / "absent.ini").c_str());
  EXPECT_STREQ(Mw().middlewareFile, "QuenGeneralCSP.so");
  EXPECT_STREQ(Mw().readerFile, "BXCommand.so");
  ASSERT_NE(Mw().readerLibrary, nullptr);
  const BindingProblem p = CheckBinding(Mw());
  EXPECT_EQ(p.file, "BXCommand.so");
  EXPECT_EQ(p.entry, "BXGetDevState");
}

TEST_F(Binding, ALibraryThatDoesNotLoadIsNamedAndLeavesItsSlotsEmpty) {
  const auto ini = root.Write("k.ini", "[Module]\nBXC=NoSuchReader.dll\n");
  // A library that fails to load leaves readerLibrary and its entry slots null, and the problem
  // has a file but no entry.
  LoadMiddleware(ini.c_str());
  const BindingProblem p = CheckBinding(Mw());
  EXPECT_EQ(p.file, "NoSuchReader.dll");
  EXPECT_EQ(p.entry, "");
  EXPECT_EQ(Mw().readerLibrary, nullptr);
  EXPECT_EQ(Mw().BXListReaders, nullptr);
}

TEST_F(Binding, AMissingExportIsNamed) {
  // The partial reader exports BXListReaders only; a ".dll" name finds the ".so".
  const std::filesystem::path partial = KS_PARTIAL_READER_PATH;
  std::string dllName = partial.parent_path() / (partial.stem().string() + ".dll");
  const auto ini = root.Write("k.ini", "[Module]\nBXC=" + dllName + "\nRel=" + dllName + "\n");
  LoadMiddleware(ini.c_str());
  ASSERT_NE(Mw().readerLibrary, nullptr);
  // BXListReaders is bound, so the problem names the next missing entry, BXGetDevState, under the
  // name as written in the INI.
  EXPECT_NE(Mw().BXListReaders, nullptr);
  const BindingProblem p = CheckBinding(Mw());
  EXPECT_EQ(p.file, dllName);
  EXPECT_EQ(p.entry, "BXGetDevState");
}

TEST_F(Binding, ANameTooLongForItsBufferIsNotLoaded) {
  // A 303-character name is cut to the 259 characters that fit readerFile, and the cut name is
  // neither loaded nor accepted by CheckBinding.
  const std::string longName = std::string(300, 'a') + ".so";
  const auto ini = root.Write("k.ini", "[Module]\nBXC=" + longName + "\n");
  LoadMiddleware(ini.c_str());
  EXPECT_EQ(Mw().readerLibrary, nullptr);
  EXPECT_EQ(std::string(Mw().readerFile).size(), 259u);
  EXPECT_FALSE(CheckBinding(Mw()).ok());
}

}  // namespace
