// The command-line host as a separate process, embedding a copy of the
// control on a fake machine root.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "bank_package.h"
#include "platform/registry.h"
#include "run_process.h"
#include "test_root.h"

namespace {

namespace fs = std::filesystem;
using kstest::RunProcess;

// Each test gets a fresh fake machine root, plus its own copy of the control module under that
// root; every host run is pointed at the copy, so nothing touches the build's module.
class Host : public ::testing::Test {
 protected:
  // root is declared before module, so it is constructed first and root.path() is valid when
  // module's initializer runs; swapping the two members would read an unconstructed root.
  kstest::TempRoot root;
  // A copy of the control away from the build's modules, as a browser's cache holds it.
  fs::path module = root.path() / "browser" / "Opalgate20961.so";

  void SetUp() override {
    // copy_file does not create missing directories, so the parent must exist first; the root is
    // new for each test, so the copy never meets an existing file.
    fs::create_directories(module.parent_path());
    fs::copy_file(OPALGATE_MODULE, module);
  }
  kstest::ProcessResult host(std::vector<std::string> args, const std::string& input = "") {
    // Prepends the host executable and "--module <copy>" to the test's own arguments; input, if
    // any, is written to the host's standard input.
    args.insert(args.begin(), {OPALGATE_HOST, "--module", module.string()});
    return RunProcess(args, input);
  }
  // Splits on newlines; getline drops the final newline and yields no trailing empty element, so
  // "a\nb\n" gives {"a", "b"}.
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

// Method names match whatever their case ("getlasterrorstring" works); an error number with no
// text gives an empty string, and an unknown name prints only the hr and makes the exit code 1.
TEST_F(Host, CallPrintsTheResultCodeAndValue) {
  auto r = host({"call", "getErrorCode"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "hr=0x00000000 result=0\n");
  r = host({"call", "GetLastErrorString", "1006"});
  EXPECT_EQ(r.out, "hr=0x00000000 result=\"UKey SOPIN Error\"\n");
  r = host({"call", "getlasterrorstring", "999"});
  EXPECT_EQ(r.out, "hr=0x00000000 result=\"\"\n");
  r = host({"call", "NoSuchMethod"});
  EXPECT_EQ(r.out, "hr=0x80020006\n");
  EXPECT_EQ(r.exitCode, 1);
}

TEST_F(Host, SessionKeepsOneObjectAndAnswersInJson) {
  // Each line is one call on the same object: getErrorCode answers 1001 only because Initialize
  // ran on an earlier line.
  const std::string input =
      "[\"GetLastErrorString\"]\n"
      "[\"Initialize\"]\n"
      "[\"getErrorCode\"]\n"
      "[\"GetLastErrorString\", 0]\n"
      "[\"GetLastErrorString\", \"1008\"]\n"
      "[\"GetLastErrorString\", \"abc\"]\n"
      "[\"VerifyPin\", null]\n"
      "[\"GetLastErrorString\", 1007.5]\n"
      "[\"GetLastErrorString\", [1008]]\n"
      "{\"method\": \"getErrorCode\"}\n"
      "[\"Finalize\"]\n";
  // The exit code stays 0 although some lines fail: failures are answered on their own line, and
  // the session goes on.
  auto r = host({"session"}, input);
  EXPECT_EQ(r.exitCode, 0);
  // The string "1008" is taken as a number, while "abc" is refused with an hr. An array argument
  // or an object line gets an "error" answer with no method or hr.
  const std::vector<std::string> expected = {
      R"({"method":"GetLastErrorString","hr":"S_OK","result":""})",
      R"({"method":"Initialize","hr":"S_OK","result":1})",
      R"({"method":"getErrorCode","hr":"S_OK","result":1001})",
      R"({"method":"GetLastErrorString","hr":"S_OK","result":"The Tool Application not installed"})",
      R"({"method":"GetLastErrorString","hr":"S_OK","result":"User Cancel"})",
      R"({"method":"GetLastErrorString","hr":"0x80020005"})",
      R"({"method":"VerifyPin","hr":"0x8002000E"})",
      R"({"method":"GetLastErrorString","hr":"S_OK","result":"User Cancel"})",  // VT_R8 1007.5
                                                                                // rounds to even
      R"({"error":"argument 1 must be a string, a number, true, false or null"})",
      R"({"error":"expected a JSON array [\"METHOD\", arg, ...]"})",
      R"({"method":"Finalize","hr":"S_OK","result":0})",
  };
  EXPECT_EQ(lines(r.out), expected);
}

TEST_F(Host, ReplTypesArgumentsByTheMethodTable) {
  // Comment and blank lines give no answer, so six input lines give four answers. The quoted "1 0
  // 0 2" arrives as a single argument with spaces, which cannot be read as the long the method
  // expects.
  auto r = host({"repl"},
                "Initialize\n# a comment\n\nGetLastErrorString -\nGetLastErrorString \"1 0 0 "
                "2\"\nGetLastErrorString 1002\n");
  const std::vector<std::string> expected = {
      "hr=0x00000000 result=1",
      "hr=0x00000000 result=\"The Tool Application not installed\"",
      "hr=0x80020005",  // text that is no number
      "hr=0x00000000 result=\"Nofound UKey\"",
  };
  EXPECT_EQ(lines(r.out), expected);
}

TEST_F(Host, ListsEveryMethodWithItsDispid) {
  auto r = host({"list"});
  // One line per method, 87 in all. The first column is the dispid and the second the 1-based
  // position: at index 42 the 43rd method has dispid 47, so dispids are not contiguous.
  auto l = lines(r.out);
  ASSERT_EQ(l.size(), 87u);
  EXPECT_EQ(l.front(), "  1  1   GetDeviceCount() -> long pnCount");
  EXPECT_EQ(l[42], " 47  43  GetLastErrorString([optional] long nErrNum) -> BSTR pbstrErrinfo");
  EXPECT_EQ(l[50],
            " 55  51  changePassword(BSTR bstrDevID, BSTR bstrOldPsw, BSTR bstrNewPsw) -> -");
}

TEST_F(Host, RegistersAndUnregistersTheModule) {
  // Registration writes the module's path as the default value of this key.
  const std::string inproc = "CLSID\\{1D8CF72F-DFB8-42de-B215-2A37CC4C407B}\\InprocServer32";
  auto r = host({"register"});
  EXPECT_EQ(r.exitCode, 0);
  auto key = plat::RegKey::Open(plat::Hive::ClassesRoot, inproc);
  ASSERT_TRUE(key);
  std::string path;
  EXPECT_EQ(key->GetString("", &path), plat::RegStatus::Ok);
  EXPECT_EQ(path, module.string());

  // Unregistering goes through the separate regsvr tool, so both tools must agree on the key. Only
  // the class's key goes; the CLSID parent must survive.
  r = RunProcess({OPALGATE_REGSVR, "-u", module.string()});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_FALSE(plat::RegKeyExists(plat::Hive::ClassesRoot, inproc));
  EXPECT_TRUE(plat::RegKeyExists(plat::Hive::ClassesRoot, "CLSID"));

  // Registering a file that does not exist fails with exit code 1.
  r = RunProcess({OPALGATE_REGSVR, (root.path() / "missing.so").string()});
  EXPECT_EQ(r.exitCode, 1);
}

TEST_F(Host, InstalledBankPackageIsBound) {
  if (!kstest::SoftTokenModulesBuilt())
    GTEST_SKIP() << "the software token's modules are not built";
  // The installer runs as its own process from the build output, as a deployment would.
  auto r = RunProcess({INSTALL_BANK_PACKAGE, "--from", kstest::BuildOut().string(),
                       "--press-button-timeout", "30"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  const fs::path package = root.programFiles() / "RUCSP20961";
  for (const char* file : {"RUCSP20961.so", "BXCommandLCD.so", "libksreader.so", "libkscard.so",
                           "RUCSP20961/RUControl.ini"})
    EXPECT_TRUE(fs::exists(package / file)) << file;
  auto key = plat::RegKey::Open(
      plat::Hive::LocalMachine,
      "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\TARNWELL CSP FOR ORBANK");
  ASSERT_TRUE(key);
  std::string realPath, imagePath;
  // Both values must name the installed module, not a path in the build tree.
  EXPECT_EQ(key->GetString("realPath", &realPath), plat::RegStatus::Ok);
  EXPECT_EQ(key->GetString("Image Path", &imagePath), plat::RegStatus::Ok);
  EXPECT_EQ(realPath, (package / "RUCSP20961.so").string());
  EXPECT_EQ(imagePath, realPath);

  // A new host process now finds the installed package: compare the earlier session, where
  // Initialize gave 1 and getErrorCode 1001.
  r = host({"session"}, "[\"Initialize\"]\n[\"getErrorCode\"]\n");
  EXPECT_EQ(lines(r.out),
            (std::vector<std::string>{R"({"method":"Initialize","hr":"S_OK","result":0})",
                                      R"({"method":"getErrorCode","hr":"S_OK","result":0})"}));

  // Uninstalling must remove both the package directory and the provider key that the install
  // wrote.
  r = RunProcess({INSTALL_BANK_PACKAGE, "--uninstall"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_FALSE(fs::exists(package));
  EXPECT_FALSE(plat::RegKeyExists(
      plat::Hive::LocalMachine,
      "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\TARNWELL CSP FOR ORBANK"));
}

// RUControl.ini holds the scrambled default PINs and factory seed: only its
// owner reads it, or, when root installs for a group that exists, that
// group too; an earlier, looser file is tightened.
TEST_F(Host, BankSettingsAreReadableOnlyByWhomTheyMustBe) {
  if (!kstest::SoftTokenModulesBuilt())
    GTEST_SKIP() << "the software token's modules are not built";
  const fs::path ini = root.programFiles() / "RUCSP20961" / "RUCSP20961" / "RUControl.ini";
  const fs::path settings = root.path() / "deployment.ini";
  std::ofstream(settings) << "[RUControl]\nFactorySeed=KS1:20C5A67E4D15C7BA\n";
  // Sharing with the group is expected only when running as root and "nogroup" exists; the other
  // two groups must fall back to owner-only.
  const bool root_ = geteuid() == 0;
  struct group* nogroup = getgrnam("nogroup");
  const struct {
    const char* group;
    bool shared;
  } cases[] = {{"ks-no-such-group", false}, {"", false}, {"nogroup", root_ && nogroup}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    // Each case starts from a world-readable file, so the installer is seen tightening a file that
    // already exists. The install runs again over the previous case's package.
    fs::create_directories(ini.parent_path());
    std::ofstream(ini, std::ios::trunc) << "[RUControl]\n";
    fs::permissions(ini, fs::perms(0644));
    opalgate::package::PackageOptions o;
    o.from = kstest::BuildOut();
    o.settingsFrom = settings;
    o.settingsGroup = c.group;
    std::string error;
    // The install runs in this process, so the file's owner must be this process's effective uid.
    ASSERT_TRUE(opalgate::package::InstallBankPackage(o, &error)) << error;
    struct stat st {};
    ASSERT_EQ(stat(ini.c_str(), &st), 0);
    // Masking with 07777 keeps the setuid, setgid and sticky bits in the comparison, so those bits
    // must be clear too.
    EXPECT_EQ(st.st_mode & 07777, c.shared ? 0640u : 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    if (c.shared) {
      // nogroup cannot be null here, because shared is true only when it was found.
      EXPECT_EQ(st.st_gid, nogroup->gr_gid);
    }
    std::ifstream in(ini);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The value from the deployment settings file must reach the installed file in every case,
    // whatever its permissions.
    EXPECT_NE(text.find("FactorySeed=KS1:20C5A67E4D15C7BA"), std::string::npos) << text;
  }
}

}  // namespace
