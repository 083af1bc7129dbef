/*
 * Tests a registry kept in per-hive files, using a fresh temporary root for each test. Keys are
 * addressed by backslash paths under a hive. They are created along with any missing parents and
 * opened regardless of case. Each key holds typed string or 32-bit values. The tests check that
 * data survives a new open and that files appear only for hives that were written. They also cover
 * input the registry must refuse, other processes writing at once, and storage that cannot be
 * used.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/fileutil.h"
#include "temp_dir.h"

namespace {

using plat::Hive;
using plat::RegDeleteKey;
using plat::RegDeleteTree;
using plat::RegKey;
using plat::RegKeyExists;
using plat::RegStatus;
using plat::RegType;

class RegistryTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so the folder exists before root_ reads its path, and
  // on teardown the variables are restored before the folder is removed.
  plat_test::TempDir dir_;
  plat_test::ScopedEnv root_{"KS_ROOT", dir_.path().c_str()};
  // Unset, so the registry files go to the default location, the "registry" folder under KS_ROOT,
  // which the later file checks rely on.
  plat_test::ScopedEnv regDir_{"KS_REGISTRY_DIR", nullptr};

  // Returns no names when the key cannot be opened, so a missing key and an empty key look the
  // same to callers.
  static std::vector<std::string> SubKeys(Hive hive, const std::string& path) {
    std::vector<std::string> names;
    auto key = RegKey::Open(hive, path);
    if (key) key->SubKeys(&names);
    return names;
  }
};

// A deep mixed-case path that CreateSetAndReadBack reopens in other letter cases.
const char* kProvider =
    "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\TARNWELL CSP FOR ORBANK";

TEST_F(RegistryTest, CreateSetAndReadBack) {
  RegStatus st = RegStatus::IoError;
  auto key = RegKey::Create(Hive::LocalMachine, kProvider, &st);
  ASSERT_TRUE(key);
  EXPECT_EQ(st, RegStatus::Ok);
  EXPECT_EQ(key->SetString("realPath", "/opt/bank/RUCSP20961.so"), RegStatus::Ok);
  // An empty value name is the key's default value and is stored like any other name.
  EXPECT_EQ(key->SetString("", "default text"), RegStatus::Ok);
  // The largest 32-bit value, to show that no bits are lost or sign-extended on the way through
  // the file.
  EXPECT_EQ(key->SetDword("Type", 0xFFFFFFFFu), RegStatus::Ok);

  // A fresh open, with the "prefix\" + name spelling and other case, sees it.
  auto again = RegKey::Open(Hive::LocalMachine,
                            "software\\microsoft\\cryptography\\defaults\\provider\\"
                            "Tarnwell CSP for ORBANK\\");
  ASSERT_TRUE(again);
  std::string text;
  uint32_t number = 0;
  EXPECT_EQ(again->GetString("REALPATH", &text), RegStatus::Ok);
  EXPECT_EQ(text, "/opt/bank/RUCSP20961.so");
  EXPECT_EQ(again->GetString("", &text), RegStatus::Ok);
  EXPECT_EQ(text, "default text");
  EXPECT_EQ(again->GetDword("type", &number), RegStatus::Ok);
  EXPECT_EQ(number, 0xFFFFFFFFu);
  // Asking for the wrong type gives WrongType, which is distinct from NotFound for a name that
  // does not exist at all.
  EXPECT_EQ(again->GetDword("realPath", &number), RegStatus::WrongType);
  EXPECT_EQ(again->GetString("Type", &text), RegStatus::WrongType);
  EXPECT_EQ(again->GetString("absent", &text), RegStatus::NotFound);

  // Only the hive that was written gets a file, so this test leaves no HKCU.reg.
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "registry" / "HKLM.reg"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "registry" / "HKCU.reg"));
}

TEST_F(RegistryTest, CreateMakesParentsAndKeepsCase) {
  ASSERT_TRUE(RegKey::Create(Hive::CurrentUser, "Software\\Kestrand\\Sites"));
  ASSERT_TRUE(RegKey::Create(Hive::CurrentUser, "SOFTWARE\\kestrand\\Options"));
  EXPECT_TRUE(RegKeyExists(Hive::CurrentUser, "software\\KESTRAND"));
  // The root lists "Software" as first spelled. The later "SOFTWARE" call reuses that key and does
  // not rename it.
  EXPECT_EQ(SubKeys(Hive::CurrentUser, ""), std::vector<std::string>{"Software"});
  // Subkeys come back in creation order, not sorted: "Sites" comes before "Options" even though
  // "Options" sorts first.
  EXPECT_EQ(SubKeys(Hive::CurrentUser, "software\\kestrand"),
            (std::vector<std::string>{"Sites", "Options"}));
  EXPECT_FALSE(RegKeyExists(Hive::LocalMachine, "Software\\Kestrand")) << "hives are separate";
}

TEST_F(RegistryTest, OpenMissingKeyFails) {
  RegStatus st = RegStatus::Ok;
  EXPECT_FALSE(RegKey::Open(Hive::LocalMachine, "SOFTWARE\\Nothing", &st));
  EXPECT_EQ(st, RegStatus::NotFound);
  // An empty path names the hive root, which exists with no file behind it.
  EXPECT_TRUE(RegKeyExists(Hive::LocalMachine, "")) << "a hive root always exists";
}

TEST_F(RegistryTest, MalformedPathsAreRejected) {
  for (const char* bad : {"a\\\\b", "\\a", "a\\\\", "\\\\"}) {
    RegStatus st = RegStatus::Ok;
    EXPECT_FALSE(RegKey::Create(Hive::LocalMachine, bad, &st)) << bad;
    EXPECT_EQ(st, RegStatus::InvalidArgument) << bad;
  }
  // An empty path would mean the hive root itself, and neither kind of delete accepts it.
  EXPECT_EQ(RegDeleteKey(Hive::LocalMachine, ""), RegStatus::InvalidArgument);
  EXPECT_EQ(RegDeleteTree(Hive::ClassesRoot, ""), RegStatus::InvalidArgument);
}

TEST_F(RegistryTest, ValuesEnumerateInOrderAndDelete) {
  auto key = RegKey::Create(Hive::LocalMachine, "SOFTWARE\\K");
  ASSERT_TRUE(key);
  key->SetString("b", "1");
  key->SetDword("a", 2);
  // A name that differs only in case overwrites the existing value, so the count stays at two.
  key->SetString("B", "3");  // replaces "b", keeps its spelling and place
  std::vector<plat::RegValue> values;
  ASSERT_EQ(key->Values(&values), RegStatus::Ok);
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].name, "b");
  EXPECT_EQ(values[0].type, RegType::String);
  EXPECT_EQ(values[0].text, "3");
  EXPECT_EQ(values[1].name, "a");
  EXPECT_EQ(values[1].type, RegType::Dword);
  EXPECT_EQ(values[1].number, 2u);

  // Deleting a value also ignores case, so "A" removes "a", and a second delete finds nothing.
  EXPECT_EQ(key->DeleteValue("A"), RegStatus::Ok);
  EXPECT_EQ(key->DeleteValue("a"), RegStatus::NotFound);
  ASSERT_EQ(key->Values(&values), RegStatus::Ok);
  EXPECT_EQ(values.size(), 1u);
}

TEST_F(RegistryTest, DeleteKeyRefusesSubkeysDeleteTreeDoesNot) {
  ASSERT_TRUE(RegKey::Create(Hive::ClassesRoot, "CLSID\\{X}\\InprocServer32"));
  ASSERT_TRUE(RegKey::Create(Hive::ClassesRoot, "CLSID\\{X}Other"));  // shares a text prefix

  // A plain delete refuses a key that still has children and leaves the child in place.
  EXPECT_EQ(RegDeleteKey(Hive::ClassesRoot, "CLSID\\{X}"), RegStatus::HasSubkeys);
  EXPECT_TRUE(RegKeyExists(Hive::ClassesRoot, "CLSID\\{X}\\InprocServer32"));
  EXPECT_EQ(RegDeleteKey(Hive::ClassesRoot, "CLSID\\{X}\\InprocServer32"), RegStatus::Ok);
  EXPECT_EQ(RegDeleteKey(Hive::ClassesRoot, "CLSID\\{X}\\InprocServer32"), RegStatus::NotFound);

  ASSERT_TRUE(RegKey::Create(Hive::ClassesRoot, "CLSID\\{X}\\A\\B"));
  EXPECT_EQ(RegDeleteTree(Hive::ClassesRoot, "clsid\\{x}"), RegStatus::Ok);
  EXPECT_FALSE(RegKeyExists(Hive::ClassesRoot, "CLSID\\{X}"));
  EXPECT_FALSE(RegKeyExists(Hive::ClassesRoot, "CLSID\\{X}\\A\\B"));
  EXPECT_TRUE(RegKeyExists(Hive::ClassesRoot, "CLSID\\{X}Other"));
  EXPECT_TRUE(RegKeyExists(Hive::ClassesRoot, "CLSID")) << "the parent stays";
}

TEST_F(RegistryTest, ClassesRootIsMachineSoftwareClasses) {
  EXPECT_TRUE(RegKeyExists(Hive::ClassesRoot, "")) << "opens before anything is registered";
  EXPECT_TRUE(SubKeys(Hive::ClassesRoot, "").empty());
  auto key = RegKey::Create(Hive::ClassesRoot, "Opalgate.HOpalgate20961");
  ASSERT_TRUE(key);
  key->SetString("", "HOpalgate20961 Class");
  auto machine = RegKey::Open(Hive::LocalMachine, "SOFTWARE\\Classes\\Opalgate.HOpalgate20961");
  ASSERT_TRUE(machine);
  std::string text;
  EXPECT_EQ(machine->GetString("", &text), RegStatus::Ok);
  EXPECT_EQ(text, "HOpalgate20961 Class");
  EXPECT_EQ(SubKeys(Hive::ClassesRoot, ""), std::vector<std::string>{"Opalgate.HOpalgate20961"});
}

TEST_F(RegistryTest, SpecialCharactersSurviveTheFile) {
  // Tab, newline, carriage return, a percent sign and non-ASCII text, used as both the value name
  // and the value data.
  const std::string odd = "tab\there\nnew line\r%25 ä 中";
  auto key = RegKey::Create(Hive::LocalMachine, "SOFTWARE\\odd%\tkey");
  ASSERT_TRUE(key);
  ASSERT_EQ(key->SetString(odd, odd), RegStatus::Ok);
  auto again = RegKey::Open(Hive::LocalMachine, "SOFTWARE\\odd%\tkey");
  ASSERT_TRUE(again);
  std::string text;
  EXPECT_EQ(again->GetString(odd, &text), RegStatus::Ok);
  EXPECT_EQ(text, odd);

  const std::string file = plat::ReadFile(dir_.path() / "registry" / "HKLM.reg").value_or("");
  EXPECT_EQ(file.rfind("KSREG 1\n", 0), 0u);
  // Four line breaks are the header, SOFTWARE, the odd key and its value. A raw newline from the
  // name or the data would add more, so both must be escaped in the file.
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 4) << "header, two keys, one value";
}

TEST_F(RegistryTest, KeyDeletedMeanwhileReportsNotFound) {
  auto key = RegKey::Create(Hive::LocalMachine, "SOFTWARE\\Gone");
  ASSERT_TRUE(key);
  ASSERT_EQ(RegDeleteKey(Hive::LocalMachine, "SOFTWARE\\Gone"), RegStatus::Ok);
  // A handle whose key was deleted reports NotFound on write and does not bring the key back.
  EXPECT_EQ(key->SetString("x", "y"), RegStatus::NotFound);
  EXPECT_FALSE(RegKeyExists(Hive::LocalMachine, "SOFTWARE\\Gone")) << "not recreated by a write";
}

TEST_F(RegistryTest, ForeignFileIsNeverOverwritten) {
  const auto file = dir_.path() / "registry" / "HKLM.reg";
  std::filesystem::create_directories(file.parent_path());
  // A file that lacks the expected "KSREG 1" header.
  ASSERT_TRUE(plat::WriteFileAtomic(file, "Windows Registry Editor Version 5.00\r\n"));
  // Reads treat such a file as holding nothing, writes fail with IoError, and the file's bytes
  // stay exactly as they were.
  EXPECT_FALSE(RegKeyExists(Hive::LocalMachine, "SOFTWARE"));
  RegStatus st = RegStatus::Ok;
  EXPECT_FALSE(RegKey::Create(Hive::LocalMachine, "SOFTWARE\\K", &st));
  EXPECT_EQ(st, RegStatus::IoError);
  EXPECT_EQ(plat::ReadFile(file).value_or(""), "Windows Registry Editor Version 5.00\r\n");
}

TEST_F(RegistryTest, UnwritableLocationReportsFailure) {
  // A regular file where the registry folder should be: nothing can be made.
  ASSERT_TRUE(plat::WriteFileAtomic(dir_.path() / "blocker", "x"));
  // This overrides the fixture's unset value for this test only. The old state comes back when reg
  // goes out of scope.
  plat_test::ScopedEnv reg("KS_REGISTRY_DIR", (dir_.path() / "blocker" / "registry").c_str());
  RegStatus st = RegStatus::Ok;
  EXPECT_FALSE(RegKey::Create(Hive::LocalMachine, "SOFTWARE\\K", &st));
  EXPECT_EQ(st, RegStatus::IoError);
  EXPECT_FALSE(RegKeyExists(Hive::LocalMachine, "SOFTWARE\\K"));
}

TEST_F(RegistryTest, TwoProcessesDoNotLoseWrites) {
  ASSERT_TRUE(RegKey::Create(Hive::LocalMachine, "SOFTWARE\\Shared"));
  constexpr int kPerProcess = 25;
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      for (int i = 0; i < kPerProcess; ++i) {
        auto key = RegKey::Open(Hive::LocalMachine, "SOFTWARE\\Shared");
        const std::string name = "p" + std::to_string(p) + "_" + std::to_string(i);
        if (!key || key->SetDword(name, static_cast<uint32_t>(i)) != RegStatus::Ok) ++failures;
      }
      // _exit stops the child from running the test framework's exit handling. The exit status
      // carries whether any write failed.
      _exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto key = RegKey::Open(Hive::LocalMachine, "SOFTWARE\\Shared");
  ASSERT_TRUE(key);
  std::vector<plat::RegValue> values;
  ASSERT_EQ(key->Values(&values), RegStatus::Ok);
  EXPECT_EQ(values.size(), 2u * kPerProcess);
}

TEST(HiveNames, ParseShortAndLongForms) {
  EXPECT_EQ(plat::HiveFromName("HKEY_LOCAL_MACHINE"), Hive::LocalMachine);
  EXPECT_EQ(plat::HiveFromName("hklm"), Hive::LocalMachine);
  EXPECT_EQ(plat::HiveFromName("HKEY_CURRENT_USER"), Hive::CurrentUser);
  EXPECT_EQ(plat::HiveFromName("HKCR"), Hive::ClassesRoot);
  // A hive name outside the supported set gives an empty result and not a default hive.
  EXPECT_FALSE(plat::HiveFromName("HKEY_USERS"));
}

}  // namespace
