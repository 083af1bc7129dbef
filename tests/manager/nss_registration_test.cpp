// The PKCS#11 module listed in the NSS databases of a fake home, checked with
// NSS's own modutil.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "nss_registration.h"
#include "outside_loaders.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Runs modutil with the given arguments, with stdin from /dev/null and stderr discarded. Its
// stdout goes to modutil.out in scratch, and the function waits for the process and then returns
// what that file holds. The argv pointers point into all, so all must outlive the spawn.
std::string Modutil(const std::vector<std::string>& args, const fs::path& scratch) {
  const fs::path outPath = scratch / "modutil.out";
  // KS_MODUTIL is argv[0], the path posix_spawn runs. The caller's arguments follow, and a null
  // pointer ends the array.
  std::vector<std::string> all = {KS_MODUTIL};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // The wait comes before the output file is read, so the file is complete when it is read.
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0)
    waitpid(pid, nullptr, 0);
  posix_spawn_file_actions_destroy(&actions);
  std::ifstream in(outPath);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Counts the occurrences of what in text. The search resumes one character past each hit, so
// overlapping hits count: "aa" occurs twice in "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class NssRegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips the test where outside programs cannot load the module.
    KS_SKIP_WHEN_OUTSIDE_PROGRAMS_CANNOT_LOAD_US();
    char tmpl[] = "/tmp/ks-nss-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so tmpl must be a writable array. It returns a new
    // folder for this test alone.
    home = ::mkdtemp(tmpl);
    profile = home / ".mozilla" / "firefox" / "abcd1234.default-esr";
    fs::create_directories(profile);
    // Makes an NSS database in the sql format for the one profile. The folder made next has no
    // database and is listed by no profiles.ini.
    Modutil({"-create", "-dbdir", "sql:" + profile.string(), "-force"}, home);
    fs::create_directories(home / ".mozilla" / "firefox" / "not-a-profile");
  }
  // Removes the whole fake home, databases and command output alike.
  void TearDown() override { fs::remove_all(home); }

  std::string List(const fs::path& db) {
    return Modutil({"-list", "-dbdir", "sql:" + db.string()}, home);
  }

  fs::path home, profile;
};

TEST_F(NssRegistrationTest, ListsTheModuleOnceInChromiumsAndEachFirefoxDatabase) {
  NssRegistration r{home, KS_PKCS11_MODULE, KS_MODUTIL};
  const auto first = RegisterPkcs11Module(r);
  // Two databases: Chromium's and the one profile's. The not-a-profile folder is not counted.
  ASSERT_EQ(first.size(), 2u);
  // Chromium's database did not exist: it is made, private to the holder.
  EXPECT_TRUE(fs::exists(home / ".pki" / "nssdb" / "cert9.db"));
  // Masking with perms::all keeps only the owner, group and others bits. Only the owner may read,
  // write and enter the folder.
  EXPECT_EQ(fs::status(home / ".pki" / "nssdb").permissions() & fs::perms::all,
            fs::perms::owner_all);
  for (const fs::path& db : {home / ".pki" / "nssdb", profile}) {
    const std::string listing = List(db);
    EXPECT_NE(listing.find(kNssModuleName), std::string::npos) << listing;
    EXPECT_NE(listing.find(std::string("library name: ") + KS_PKCS11_MODULE), std::string::npos)
        << listing;
  }
  // On every later start: still listed once.
  EXPECT_EQ(RegisterPkcs11Module(r).size(), 2u);
  // Count is used rather than find, so a second registration that added a duplicate entry would
  // show up here as 2.
  EXPECT_EQ(Count(List(profile), kNssModuleName), 1u);
}

TEST_F(NssRegistrationTest, AnotherFileUnderOurNameIsReplacedAndAMissingModuleChangesNothing) {
  // Lists a different library under the same module name, as another program might have left it.
  Modutil({"-add", kNssModuleName, "-libfile", "/usr/lib/x86_64-linux-gnu/pkcs11/p11-kit-client.so",
           "-dbdir", "sql:" + profile.string(), "-force"},
          home);
  NssRegistration missing{home, home / "no-such-module.so", KS_MODUTIL};
  // With a module file that does not exist, nothing is registered and Chromium's folder is not
  // even made.
  EXPECT_TRUE(RegisterPkcs11Module(missing).empty());
  EXPECT_FALSE(fs::exists(home / ".pki"));
  NssRegistration r{home, KS_PKCS11_MODULE, KS_MODUTIL};
  ASSERT_EQ(RegisterPkcs11Module(r).size(), 2u);
  const std::string listing = List(profile);
  EXPECT_EQ(Count(listing, kNssModuleName), 1u) << listing;
  EXPECT_NE(listing.find(KS_PKCS11_MODULE), std::string::npos) << listing;
}

TEST_F(NssRegistrationTest, TheSettingTurnsItOff) {
  const fs::path ini = home / "kestrand.ini";
  // The temporary stream is destroyed, and so flushed and closed, at the end of this statement,
  // before the start-up call reads the file.
  std::ofstream(ini) << "[PKCS11]\nRegisterInBrowsers=0\nModule=" << KS_PKCS11_MODULE << "\n";
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("KS_ROOT");
  // HOME now points at the fake home, so the start-up call works on its databases. With the
  // setting at 0 the profile gets no entry.
  RegisterPkcs11ModuleOnStart(ini.c_str());
  EXPECT_EQ(List(profile).find(kNssModuleName), std::string::npos);
  std::ofstream(ini) << "[PKCS11]\nRegisterInBrowsers=1\nModule=" << KS_PKCS11_MODULE << "\n";
  // The same file with the setting at 1: the next start registers the module.
  RegisterPkcs11ModuleOnStart(ini.c_str());
  EXPECT_NE(List(profile).find(kNssModuleName), std::string::npos);
}

// A profile as a new Firefox ESR makes it: listed in profiles.ini under the
// XDG folder, with no NSS database until Firefox first runs in it.
TEST_F(NssRegistrationTest, AProfileMadeByFirefoxItselfGetsTheModule) {
  if (!fs::exists(KS_FIREFOX)) GTEST_SKIP() << KS_FIREFOX << " is not installed";
  const fs::path ffHome = home / "ff";
  fs::create_directories(ffHome);
  // The paths are single-quoted for the shell. Firefox runs headless with HOME set to a folder of
  // its own, so the new profile is made under that folder.
  const std::string script = "HOME='" + ffHome.string() +
                             "' MOZ_HEADLESS=1 '" KS_FIREFOX
                             "' --headless -CreateProfile bank >/dev/null 2>&1";
  ASSERT_EQ(std::system(script.c_str()), 0);
  const auto profiles = FirefoxProfiles(ffHome);
  ASSERT_EQ(profiles.size(), 1u);
  const fs::path made = profiles.front();
  // The new profile has no NSS database yet, so registration has to make one.
  EXPECT_FALSE(fs::exists(made / "cert9.db"));

  NssRegistration r{ffHome, KS_PKCS11_MODULE, KS_MODUTIL};
  const auto done = RegisterPkcs11Module(r);
  // The list of databases done includes the new profile's path.
  EXPECT_NE(std::find(done.begin(), done.end(), made), done.end());
  EXPECT_EQ(Count(List(made), kNssModuleName), 1u) << List(made);
}

// Both places Firefox keeps profiles, each profile profiles.ini lists
// (relative or absolute), once even when listed twice; stray folders none.
TEST_F(NssRegistrationTest, ProfilesListedInEitherPlaceAreFound) {
  const fs::path xdg = home / ".config" / "mozilla" / "firefox";
  const fs::path absolute = home / "elsewhere" / "work";
  fs::create_directories(xdg / "x1.default");
  fs::create_directories(absolute);
  // CRLF line ends. The [General] section's Path is not a profile, and Profile2 names a folder
  // that does not exist.
  std::ofstream(xdg / "profiles.ini")
      << "[General]\r\nPath=ignored\r\n[Profile0]\r\nName=a\r\nIsRelative=1\r\n"
         "Path=x1.default\r\n[Profile1]\r\nName=b\r\nIsRelative=0\r\nPath="
      << absolute.string() << "\r\n[Profile2]\r\nIsRelative=1\r\nPath=missing\r\n";
  // The legacy location lists the default profile and lists the absolute profile a second time.
  std::ofstream(home / ".mozilla" / "firefox" / "profiles.ini")
      << "[Profile0]\nIsRelative=1\nPath=abcd1234.default-esr\n"
         "[Profile1]\nIsRelative=0\nPath="
      << absolute.string() << "\n";
  const auto found = FirefoxProfiles(home);
  // Expected order: the legacy location's profiles come first, then the XDG location's. The
  // absolute profile appears once, and the missing and unlisted folders do not appear.
  EXPECT_EQ(found, (std::vector<fs::path>{profile, absolute, xdg / "x1.default"}));
}

}  // namespace
