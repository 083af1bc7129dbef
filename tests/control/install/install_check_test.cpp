// CheckInstallNew and GetCntlVersion through the control module itself, as a
// browser embeds it: each test loads its own copy from a folder of a fresh
// fake machine, with the bank package laid out and the version probe placed
// where the case needs it.
#include <gtest/gtest.h>

#include "bank_package.h"
#include "dispatch_client.h"
#include "platform/registry.h"
#include "test_root.h"

namespace {

namespace fs = std::filesystem;
using opalgate::client::Arg;
using opalgate::client::ControlInstance;

// Exercises CheckInstallNew, GetCntlVersion and getErrorCode by loading a copy of the control
// module through ControlInstance. Each fixture run installs the bank package from the build
// output, removes the package's probe and copies the module into a browser folder. Cases then
// place probe files built as version 4 or 3 in the folders the control searches, or set the Image
// Path value under kProviderKey. checkInstallNew reduces each call to its HRESULT and a number.
constexpr const char* kProviderKey =
    "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\TARNWELL CSP FOR ORBANK";

class InstallCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cases are skipped, not failed, when the software token's modules are absent.
    if (!kstest::SoftTokenModulesBuilt())
      GTEST_SKIP() << "the software token's modules are not built";
    opalgate::package::PackageOptions options;
    options.from = kstest::BuildOut();
    std::string error;
    ASSERT_TRUE(opalgate::package::InstallBankPackage(options, &error)) << error;
    // The package's own probe is placed by each case.
    std::error_code ec;
    // Errors go into ec and are ignored, since the probe may not exist.
    fs::remove(programFilesProbe(), ec);
    module = root.path() / "browser" / "Opalgate20961.so";
    fs::create_directories(module.parent_path());
    // The control is copied so that the folder beside it can hold its own probe.
    fs::copy_file(OPALGATE_MODULE, module);
  }

  // A failed Create is reported by EXPECT_TRUE and returns an empty optional, which each case then
  // checks with ASSERT_TRUE.
  std::optional<ControlInstance> load() {
    std::string error;
    auto control = ControlInstance::Create(module.string(), &error);
    EXPECT_TRUE(control) << error;
    return control;
  }

  static void place(const char* probe, const fs::path& where) {
    fs::create_directories(where.parent_path());
    // overwrite_existing lets a case replace one probe with another in the same place.
    fs::copy_file(probe, where, fs::copy_options::overwrite_existing);
  }
  fs::path besideProbe() const { return module.parent_path() / "RUCSP20961" / "Kessavic.so"; }
  fs::path programFilesProbe() const {
    return root.programFiles() / "RUCSP20961" / "RUCSP20961" / "Kessavic.so";
  }
  static void setImagePath(const std::string& path) {
    // A failing ASSERT here returns only from this helper, not from the calling test.
    auto key = plat::RegKey::Create(plat::Hive::LocalMachine, kProviderKey);
    ASSERT_TRUE(key);
    ASSERT_EQ(key->SetString("Image Path", path), plat::RegStatus::Ok);
  }

  kstest::TempRoot root;
  fs::path module;
};

struct Outcome {
  HRESULT hr;
  int64_t isNew;
};

Outcome checkInstallNew(const ControlInstance& control) {
  auto r = control.Call("CheckInstallNew", {});
  // -99 marks a call that returned no number.
  return {r.hr, r.hasResult && r.result.is_number() ? r.result.get<int64_t>() : -99};
}

TEST_F(InstallCheckTest, ProbeBesideTheControl) {
  // A version 4 probe reports 1 and a version 3 probe reports 0.
  const std::pair<const char*, int64_t> cases[] = {{PROBE_V4, 1}, {PROBE_V3, 0}};
  for (const auto& [probe, expected] : cases) {
    SCOPED_TRACE(probe);
    place(probe, besideProbe());
    auto control = load();
    ASSERT_TRUE(control);
    const Outcome o = checkInstallNew(*control);
    EXPECT_EQ(o.hr, S_OK);
    EXPECT_EQ(o.isNew, expected);
  }
}

TEST_F(InstallCheckTest, ProbeUnderProgramFiles) {
  place(PROBE_V4, programFilesProbe());
  auto control = load();
  ASSERT_TRUE(control);
  Outcome o = checkInstallNew(*control);
  EXPECT_EQ(o.hr, S_OK);
  EXPECT_EQ(o.isNew, 1);
  // The folder beside the control comes first.
  place(PROBE_V3, besideProbe());
  // The same loaded control gives a different answer, so it searches again on each call instead of
  // keeping the first result.
  o = checkInstallNew(*control);
  EXPECT_EQ(o.hr, S_OK);
  EXPECT_EQ(o.isNew, 0);
}

TEST_F(InstallCheckTest, ProbeBesideTheRegisteredImagePath) {
  const fs::path elsewhere = root.path() / "csp";
  place(PROBE_V4, elsewhere / "Kessavic.so");
  // The probe is looked up in the folder of the registered Image Path, not at that path itself.
  setImagePath((elsewhere / "RUCSP20961.so").string());
  auto control = load();
  ASSERT_TRUE(control);
  const Outcome o = checkInstallNew(*control);
  EXPECT_EQ(o.hr, S_OK);
  EXPECT_EQ(o.isNew, 1);
}

TEST_F(InstallCheckTest, RegisteredFolderWithoutTheProbe) {
  // The registered folder does not exist; the check still succeeds and reports 0.
  setImagePath((root.path() / "empty" / "RUCSP20961.so").string());
  auto control = load();
  ASSERT_TRUE(control);
  const Outcome o = checkInstallNew(*control);
  EXPECT_EQ(o.hr, S_OK);
  EXPECT_EQ(o.isNew, 0);
}

TEST_F(InstallCheckTest, UnreadableProviderRegistration) {
  // An "Image Path" that does not fit its 128-byte buffer, then no key at all.
  setImagePath(root.path().string() + "/" + std::string(130, 'x') + "/RUCSP20961.so");
  auto control = load();
  ASSERT_TRUE(control);
  Outcome o = checkInstallNew(*control);
  // An unreadable registration gives S_FALSE with 0, and so does a deleted key.
  EXPECT_EQ(o.hr, S_FALSE);
  EXPECT_EQ(o.isNew, 0);
  ASSERT_EQ(plat::RegDeleteTree(plat::Hive::LocalMachine, kProviderKey), plat::RegStatus::Ok);
  o = checkInstallNew(*control);
  EXPECT_EQ(o.hr, S_FALSE);
  EXPECT_EQ(o.isNew, 0);
  EXPECT_EQ(control->Call("getErrorCode", {}).result, 0);  // no code for this failure
}

TEST_F(InstallCheckTest, ControlVersion) {
  auto control = load();
  ASSERT_TRUE(control);
  auto r = control->Call("GetCntlVersion", {});
  EXPECT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.result, "2.0.2013.4231");
}

TEST_F(InstallCheckTest, WithoutTheMiddleware) {
  std::string error;
  // With the middleware uninstalled, even a version 4 probe beside the control gives S_FALSE, and
  // getErrorCode reports 1001.
  ASSERT_TRUE(opalgate::package::UninstallBankPackage("20961", &error)) << error;
  place(PROBE_V4, besideProbe());
  auto control = load();
  ASSERT_TRUE(control);
  const Outcome o = checkInstallNew(*control);
  EXPECT_EQ(o.hr, S_FALSE);
  EXPECT_EQ(o.isNew, 0);
  EXPECT_EQ(control->Call("getErrorCode", {}).result, 1001);
  // GetCntlVersion still answers without the middleware.
  auto version = control->Call("GetCntlVersion", {});
  EXPECT_EQ(version.hr, S_OK);
  EXPECT_EQ(version.result, "2.0.2013.4231");
}

}  // namespace
