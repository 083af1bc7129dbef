// Where the control looks for the bank CSP module and the reader module, and
// how it binds them, on a fake machine root.
#include <gtest/gtest.h>

#include <filesystem>

#include "bank_package.h"
#include "binding.h"
#include "last_error.h"
#include "platform/registry.h"
#include "test_root.h"

namespace {

namespace fs = std::filesystem;
using kstest::TempRoot;
using opalgate::ControlNames;

// Each case feeds FromPath a module path and checks the four parts derived from it. For
// "/opt/web/Opalgate20961.so" the directory keeps its trailing slash ("/opt/web/"), the module tag
// is "20961.so", the short tag drops ".so" to give "20961", and the CSP name is "RUCSP" followed
// by the module tag. The "/x.y/" case shows that a dot in the directory is not taken for the
// file's extension.
TEST(ControlNames, DerivesTheTagsFromTheModuleName) {
  struct Case {
    const char* path;
    const char* directory;
    const char* moduleTag;
    const char* shortTag;
    const char* csp;
  };
  const Case cases[] = {
      {"/opt/web/Opalgate20961.so", "/opt/web/", "20961.so", "20961", "RUCSP20961.so"},
      {"/x/Opalgate12345.so", "/x/", "12345.so", "12345", "RUCSP12345.so"},
      {"/x/ab.so", "/x/", "ab.so", "ab", "RUCSPab.so"},  // shorter than a tag: what there is
      {"/x.y/Opalgate20961", "/x.y/", "20961", "20961", "RUCSP20961"},
  };
  for (const Case& c : cases) {
    ControlNames n = ControlNames::FromPath(c.path);
    EXPECT_EQ(n.directory, c.directory) << c.path;
    EXPECT_EQ(n.moduleTag, c.moduleTag) << c.path;
    EXPECT_EQ(n.shortTag, c.shortTag) << c.path;
    EXPECT_EQ(n.bankCspName, c.csp) << c.path;
  }
}

// The fixture is a fake machine root with the control module at browser/Opalgate20961.so, so every
// candidate below carries the tag 20961.
class BankCspSearch : public ::testing::Test {
 protected:
  TempRoot root;
  // This initializer reads root, so root has to stay declared above names; members are built in
  // declaration order.
  ControlNames names =
      ControlNames::FromPath((root.path() / "browser" / "Opalgate20961.so").string());

  fs::path ownFolder() const { return root.path() / "browser" / "RUCSP20961.so"; }
  fs::path systemFolder() const { return root.system() / "RUCSP20961.so"; }
  fs::path programFiles() const { return root.programFiles() / "RUCSP20961" / "RUCSP20961.so"; }
  fs::path systemPackage() const { return root.system() / "RUCSP20961" / "RUCSP20961.so"; }
  // The only path outside every searched folder, so it can be reached only through the registered
  // realPath.
  fs::path elsewhere() const { return root.path() / "bank" / "csp.so"; }

  // Writes realPath under the provider's LocalMachine key. A failed ASSERT here ends only this
  // helper, not the calling test.
  void registerRealPath(const std::string& path) {
    auto key =
        plat::RegKey::Create(plat::Hive::LocalMachine,
                             std::string(opalgate::kProviderKeyPrefix) + opalgate::kProviderName);
    ASSERT_TRUE(key);
    ASSERT_EQ(key->SetString("realPath", path), plat::RegStatus::Ok);
  }

  // The path starts as "stale" so a test can see that the search overwrote it; the not-found cases
  // below expect it cleared to "".
  std::string find(int expected = opalgate::kCspFound) {
    std::string path = "stale";
    EXPECT_EQ(opalgate::FindBankCspLibrary(names, &path), expected);
    return path;
  }
};

// Each of the four folder candidates is touched alone, found, then removed, so the next one is
// searched with no rival. The registered path comes last because it needs the registry entry.
TEST_F(BankCspSearch, EachCandidateIsFoundOnItsOwn) {
  const fs::path candidates[] = {ownFolder(), systemFolder(), programFiles(), systemPackage()};
  for (const fs::path& c : candidates) {
    TempRoot::Touch(c);
    EXPECT_EQ(find(), c.string());
    fs::remove(c);
  }
  TempRoot::Touch(elsewhere());
  registerRealPath(elsewhere().string());
  EXPECT_EQ(find(), elsewhere().string());
}

// Files appear from the lowest priority to the highest, and each one must win as it appears. The
// search order is therefore ownFolder, systemFolder, programFiles, systemPackage, then the
// registered realPath.
TEST_F(BankCspSearch, EarlierCandidatesWin) {
  registerRealPath(elsewhere().string());
  const fs::path order[] = {elsewhere(), systemPackage(), programFiles(), systemFolder(),
                            ownFolder()};
  for (const fs::path& c : order) {
    TempRoot::Touch(c);
    EXPECT_EQ(find(), c.string());  // the newest file is the earliest candidate
  }
}

TEST_F(BankCspSearch, RegisteredPathMustExistAndFitItsBuffer) {
  EXPECT_EQ(find(opalgate::kCspNotFound), "");
  registerRealPath(elsewhere().string());
  EXPECT_EQ(find(opalgate::kCspNotFound), "");  // named but missing
  // The 130-character folder name alone pushes the full path past the 128-byte limit.
  fs::path longName = root.path() / std::string(130, 'x') / "RUCSP20961.so";
  TempRoot::Touch(longName);
  registerRealPath(longName.string());
  EXPECT_EQ(find(opalgate::kCspNotFound), "");  // longer than 128 bytes: unreadable
}

// The reader module is looked for in the CSP module's folder, with 0 meaning found and 1 not
// found. Because each newly touched file must win, the tagged LCD name outranks the plain LCD
// name, which outranks BXCommand.so.
TEST_F(BankCspSearch, ReaderModuleIsLookedForBesideTheCspModule) {
  const fs::path dir = programFiles().parent_path();
  const fs::path lcdTagged = dir / "BXCommandLCD_20961.so", lcd = dir / "BXCommandLCD.so",
                 plain = dir / "BXCommand.so";
  std::string path = "stale";
  EXPECT_EQ(opalgate::FindReaderLibrary(names, programFiles().string(), &path), 1);
  EXPECT_EQ(path, "");
  for (const fs::path& f : {plain, lcd, lcdTagged}) {
    TempRoot::Touch(f);
    EXPECT_EQ(opalgate::FindReaderLibrary(names, programFiles().string(), &path), 0);
    EXPECT_EQ(path, f.string());
  }
  // A path that does not fit the caller's buffer counts as not found.
  EXPECT_EQ(
      opalgate::FindReaderLibrary(names, programFiles().string(), &path, lcdTagged.string().size()),
      1);
  // An empty CSP path leaves no folder to search, so nothing is found even though all three files
  // exist.
  EXPECT_EQ(opalgate::FindReaderLibrary(names, "", &path), 1);
}

// The settings file sits in a folder named after the module, inside the module's own folder. With
// no module or no file, the timeout is 300.
TEST_F(BankCspSearch, PressButtonTimeoutComesFromTheFolderNamedAfterTheModule) {
  EXPECT_EQ(opalgate::ReadPressButtonTimeout(names), 300u);  // no module at all
  TempRoot::Touch(programFiles());
  EXPECT_EQ(opalgate::ReadPressButtonTimeout(names), 300u);  // no settings file
  const fs::path ini = root.programFiles() / "RUCSP20961" / "RUCSP20961" / "RUControl.ini";
  // CRLF line ends and spaces around '=' are accepted.
  TempRoot::Touch(ini, "[RUControl]\r\nPressButtonOverTime = 45\r\n");
  EXPECT_EQ(opalgate::ReadPressButtonTimeout(names), 45u);
  // The same key under another section is ignored, so the default comes back.
  TempRoot::Touch(ini, "[Other]\nPressButtonOverTime=45\n");
  EXPECT_EQ(opalgate::ReadPressButtonTimeout(names), 300u);
  // Beside the control the same rule applies to the copy found there.
  TempRoot::Touch(ownFolder());
  TempRoot::Touch(root.path() / "browser" / "RUCSP20961" / "RUControl.ini",
                  "[RUControl]\nPressButtonOverTime=7\n");
  EXPECT_EQ(opalgate::ReadPressButtonTimeout(names), 7u);
}

// Installed from packages, the settings are the machine's configuration file,
// whichever bank package binds; a machine file without the key (or one the
// user may not read) gives the default, never the package's value.
TEST_F(BankCspSearch, TheMachinesSettingsFileComesBeforeThePackages) {
  TempRoot::Touch(programFiles());
  TempRoot::Touch(root.programFiles() / "RUCSP20961" / "RUCSP20961" / "RUControl.ini",
                  "[RUControl]\nPressButtonOverTime=7\n");
  // The package's own file says 7; RUControlIniPath still names this machine file and its 60 is
  // used.
  const fs::path machine = root.path() / "etc" / "opalgate" / "RUControl.ini";
  TempRoot::Touch(machine, "[RUControl]\nPressButtonOverTime=60\n");
  EXPECT_EQ(opalgate::RUControlIniPath(names), machine.string());
  EXPECT_EQ(opalgate::ReadPressButtonTimeout(names), 60u);
  // Once the key is gone from the machine file, the result is 300, never the package's 7.
  TempRoot::Touch(machine, "[WebBridge]\n");
  EXPECT_EQ(opalgate::ReadPressButtonTimeout(names), 300u);
}

TEST_F(BankCspSearch, NothingInstalledSetsError1001) {
  // The code is zeroed first, so a 1001 afterwards can only come from this binding.
  opalgate::SetLastErrorCode(0);
  opalgate::MiddlewareBinding binding(names);
  EXPECT_FALSE(binding.EnsureMiddleware());
  EXPECT_EQ(opalgate::GetLastErrorCode(), 1001);
  EXPECT_EQ(binding.MiddlewareHandle(), nullptr);
  EXPECT_EQ(binding.Api().BXListReaders, nullptr);
}

// Files with the right names but text content fail to load and end in the same 1001 as having
// nothing installed.
TEST_F(BankCspSearch, FilesThatAreNotModulesDoNotBind) {
  TempRoot::Touch(programFiles(), "not a module");
  TempRoot::Touch(programFiles().parent_path() / "BXCommand.so", "not a module");
  opalgate::SetLastErrorCode(0);
  opalgate::MiddlewareBinding binding(names);
  EXPECT_FALSE(binding.EnsureMiddleware());
  EXPECT_EQ(opalgate::GetLastErrorCode(), 1001);
}

class RealModules : public BankCspSearch {
 protected:
  void SetUp() override {
    if (!kstest::SoftTokenModulesBuilt())
      GTEST_SKIP() << "the software token's modules are not built";
  }
  // Copies the built package into the fake root; a failed install ends only this helper.
  void install() {
    opalgate::package::PackageOptions o;
    o.from = kstest::BuildOut();
    std::string error;
    ASSERT_TRUE(opalgate::package::InstallBankPackage(o, &error)) << error;
  }
};

// One binding object is asked twice: it fails before the install and binds after it. This shows
// that a failure is not remembered.
TEST_F(RealModules, BindsTheInstalledPackageOnceItAppears) {
  opalgate::MiddlewareBinding binding(names);
  opalgate::SetLastErrorCode(0);
  EXPECT_FALSE(binding.EnsureMiddleware());
  EXPECT_EQ(opalgate::GetLastErrorCode(), 1001);

  install();
  ASSERT_TRUE(binding.EnsureMiddleware());
  EXPECT_NE(binding.MiddlewareHandle(), nullptr);
  EXPECT_NE(binding.ReaderHandle(), nullptr);
  const opalgate::EntryPoints& api = binding.Api();
  EXPECT_NE(api.HC_GetSerial, nullptr);
  EXPECT_NE(api.HWGetChallenge, nullptr);
  EXPECT_NE(api.LngLoadString, nullptr);

  // The range is the module's own answer.
  uint32_t minimum = 0, maximum = 0;
  ASSERT_EQ(api.HRGetPinLen(&minimum, &maximum), VR_OK);
  // Whatever HRGetPinLen reports is taken as the PIN length range.
  EXPECT_EQ(binding.PinMinLength(), minimum);
  EXPECT_EQ(binding.PinMaxLength(), maximum);
  EXPECT_LE(minimum, maximum);
  EXPECT_GT(maximum, 0u);

  // A success leaves the earlier failure's code in place.
  EXPECT_EQ(opalgate::GetLastErrorCode(), 1001);

  // Removed from disk, the loaded package keeps working.
  std::string error;
  ASSERT_TRUE(opalgate::package::UninstallBankPackage("20961", &error)) << error;
  EXPECT_TRUE(binding.EnsureMiddleware());
  uint32_t length = 0, count = 0;
  // Called with no buffer, only the length and count outputs, on modules whose files are already
  // deleted.
  EXPECT_EQ(api.BXListReaders(nullptr, &length, &count), VR_OK);
}

TEST_F(RealModules, MissingReaderModuleLeavesTheMiddlewareUnbound) {
  install();
  // These are the three names FindReaderLibrary tries, so with them gone no reader module can be
  // found.
  for (const char* reader : {"BXCommandLCD_20961.so", "BXCommandLCD.so", "BXCommand.so"})
    fs::remove(opalgate::package::PackageFolder("20961") / reader);
  opalgate::SetLastErrorCode(0);
  opalgate::MiddlewareBinding binding(names);
  EXPECT_FALSE(binding.EnsureMiddleware());
  EXPECT_NE(binding.MiddlewareHandle(), nullptr);  // the CSP module itself loaded
  EXPECT_EQ(binding.Api().BXListReaders, nullptr);
  EXPECT_EQ(opalgate::GetLastErrorCode(), 1001);
}

TEST_F(RealModules, RegisteredRealPathBinds) {
  install();
  // Move the package out of every searched folder; only the registry names it.
  const fs::path moved = root.path() / "bank";
  // The whole folder moves, reader module included, so the reader is still found beside the
  // registered CSP.
  fs::rename(opalgate::package::PackageFolder("20961"), moved);
  registerRealPath((moved / "RUCSP20961.so").string());
  opalgate::MiddlewareBinding binding(names);
  EXPECT_TRUE(binding.EnsureMiddleware());
}

}  // namespace
