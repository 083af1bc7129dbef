// Which origins may call through the bridge: the [WebBridge] settings, the
// origin's normal form, and the allow-list.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "origin_policy.h"
#include "test_root.h"

namespace {

namespace bridge = opalgate::bridge;

// Normalizing lowercases the scheme and host and drops the scheme's default port (443 for https,
// 80 for http), even when written 0443. It refuses a path, even a bare "/", as well as a query,
// fragment, user info, an empty or out-of-range port, a space, a raw non-ASCII byte, or any scheme
// but http and https. Punycode hosts pass unchanged.
TEST(BridgeOrigin, NormalFormOfAnOrigin) {
  const struct {
    const char* text;
    const char* normal;  // null: not a well-formed origin
  } cases[] = {
      {"https://bank.example", "https://bank.example"},
      {"HTTPS://Bank.EXAMPLE", "https://bank.example"},
      {"https://bank.example:443", "https://bank.example"},
      {"https://bank.example:0443", "https://bank.example"},
      {"https://bank.example:8443", "https://bank.example:8443"},
      {"http://localhost:80", "http://localhost"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"https://[::1]:8443", "https://[::1]:8443"},
      {"https://xn--bnk-sna.example", "https://xn--bnk-sna.example"},
      {"https://bank.example/", nullptr},
      {"https://bank.example/login", nullptr},
      {"https://bank.example?x=1", nullptr},
      {"https://bank.example#top", nullptr},
      {"https://user@bank.example", nullptr},
      {"https://user:pw@bank.example", nullptr},
      {"https://bank.example:", nullptr},
      {"https://bank.example:65536", nullptr},
      {"https://bank.example:-1", nullptr},
      {"https://bank .example", nullptr},
      {"https://b\xc3\xa4nk.example", nullptr},
      {"https://", nullptr},
      {"https://[]", nullptr},
      {"ftp://bank.example", nullptr},
      {"chrome-extension://ehhibkoigjohflkjpbjiombbnnmhjcod", nullptr},
      {"bank.example", nullptr},
      {"null", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Both sides are optionals, so a refused text must give nullopt rather than an empty string.
    const std::optional<std::string> normal = bridge::NormalizeOrigin(c.text);
    EXPECT_EQ(normal, c.normal ? std::optional<std::string>(c.normal) : std::nullopt);
  }
  // A settings entry may end with one slash.
  EXPECT_EQ(bridge::NormalizeOrigin("https://bank.example/", true), "https://bank.example");
  // The true flag allows one trailing slash for settings entries. A second slash still makes a
  // path, so it is refused.
  EXPECT_EQ(bridge::NormalizeOrigin("https://bank.example//", true), std::nullopt);
}

// Entries may be separated by semicolons or commas, with spaces around them, and empty entries
// between ";;" are skipped.
TEST(BridgeOrigin, AllowListWithAndWithoutLocalHttp) {
  const std::string list =
      " https://Bank.Example ; https://pay.example:8443,http://127.0.0.1:8080 , http://localhost,"
      "http://localhost.evil.example, http://shop.example, ftp://files.example, "
      "https://news.example/,"
      "https://bad.example/path;;";
  const bridge::OriginPolicy strict(list, false), local(list, true);
  EXPECT_EQ(strict.Origins(),
            (std::vector<std::string>{"https://bank.example", "https://pay.example:8443",
                                      "https://news.example"}));

  const struct {
    const char* origin;
    bool strict;
    bool local;
  } cases[] = {
      {"https://bank.example", true, true},
      {"https://bank.example:443", true, true},
      {"https://BANK.example", true, true},
      {"https://pay.example:8443", true, true},
      {"https://pay.example", false, false},
      {"https://news.example", true, true},
      {"http://127.0.0.1:8080", false, true},
      {"http://127.0.0.1", false, false},
      {"http://localhost", false, true},
      {"http://localhost:80", false, true},
      {"http://localhost:8080", false, false},
      {"http://localhost.evil.example", false, false},  // not a local entry
      {"http://shop.example", false, false},            // http only for the local hosts
      {"http://bank.example", false, false},
      {"https://bad.example", false, false},    // its entry had a path
      {"https://bank.example/", false, false},  // an origin has no path
      {"https://bank.example/login", false, false},
      {"https://x@bank.example", false, false},
      {"https://evil.example", false, false},
      {"null", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    // Each origin is checked against both policies built from the same list, so the two columns
    // differ only by the local http flag.
    EXPECT_EQ(strict.Allows(c.origin), c.strict);
    EXPECT_EQ(local.Allows(c.origin), c.local);
  }
  // An empty list, or a policy made with no arguments, allows nothing.
  EXPECT_FALSE(bridge::OriginPolicy("", true).Allows("https://bank.example"));
  EXPECT_FALSE(bridge::OriginPolicy().Allows("https://bank.example"));
}

// Installed from packages, the settings are the machine's configuration
// files: the bridge's own first, else the control's, whatever bank package
// is installed.
TEST(BridgeOrigin, SettingsOfTheMachineComeBeforeTheBankPackages) {
  kstest::TempRoot root;
  const std::filesystem::path package = root.programFiles() / "RUCSP20961";
  kstest::TempRoot::Touch(package / "RUCSP20961.so", "");
  const std::string control = "/usr/lib/opalgate/Opalgate20961.so";
  const std::filesystem::path etc = root.path() / "etc" / "opalgate";
  // With only the bank package's module in program files, the settings path points into that
  // package's folder.
  ASSERT_EQ(bridge::SettingsPathForModule(control),
            (package / "RUCSP20961" / "RUControl.ini").string());
  kstest::TempRoot::Touch(etc / "RUControl.ini", "[RUControl]\n");
  // A RUControl.ini in the machine's configuration folder takes precedence over the package's
  // file.
  EXPECT_EQ(bridge::SettingsPathForModule(control), (etc / "RUControl.ini").string());
  kstest::TempRoot::Touch(etc / "opalgate-bridge.ini",
                          "[WebBridge]\nAllowedOrigins=https://bank.example\n");
  // The bridge's own file there takes precedence over both, and its [WebBridge] values are the
  // ones read.
  EXPECT_EQ(bridge::SettingsPathForModule(control), (etc / "opalgate-bridge.ini").string());
  EXPECT_EQ(bridge::ReadBridgeSettings(bridge::SettingsPathForModule(control)).allowedOrigins,
            "https://bank.example");
}

// The package name is RUCSP followed by the last five characters of the control's file name before
// .so. Opalgate3A7B9.so gives RUCSP3A7B9, and libopalgate.so gives RUCSPlgate. With no package
// installed, the path still points into program files.
TEST(BridgeOrigin, SettingsComeFromTheBankPackage) {
  kstest::TempRoot root;
  const std::string ini = bridge::SettingsPathForModule("/home/u/.browser/Opalgate20961.so");
  EXPECT_EQ(ini, (root.programFiles() / "RUCSP20961" / "RUCSP20961" / "RUControl.ini").string());
  EXPECT_EQ(bridge::SettingsPathForModule("/x/Opalgate3A7B9.so"),
            (root.programFiles() / "RUCSP3A7B9" / "RUCSP3A7B9" / "RUControl.ini").string());
  // The tag is the control's own: the last five characters of its name.
  EXPECT_EQ(bridge::SettingsPathForModule("/x/libopalgate.so"),
            (root.programFiles() / "RUCSPlgate" / "RUCSPlgate" / "RUControl.ini").string());

  // The settings are the machine's: a bank CSP module beside the control (a
  // build folder) is bound by the control but is no installed package, so it
  // changes nothing; a package in program files or the system folder does.
  const std::filesystem::path build = root.path() / "build" / "out";
  kstest::TempRoot::Touch(build / "RUCSP20961.so", "");
  // A matching CSP module beside the control in a build folder does not move the settings path.
  EXPECT_EQ(bridge::SettingsPathForModule((build / "Opalgate20961.so").string()), ini);
  kstest::TempRoot::Touch(root.system() / "RUCSP20961.so", "");
  // A module in the system folder moves the settings into a folder named after it there.
  EXPECT_EQ(bridge::SettingsPathForModule((build / "Opalgate20961.so").string()),
            (root.system() / "RUCSP20961" / "RUControl.ini").string());
  std::filesystem::remove(root.system() / "RUCSP20961.so");
  kstest::TempRoot::Touch(root.programFiles() / "RUCSP20961" / "RUCSP20961.so", "");
  // With the system module gone and the package installed under program files, the path is back in
  // program files, wherever the control lives.
  EXPECT_EQ(bridge::SettingsPathForModule((build / "Opalgate20961.so").string()), ini);
  EXPECT_EQ(bridge::SettingsPathForModule("/home/u/.browser/Opalgate20961.so"), ini);

  // Missing file: nothing allowed, no log.
  bridge::BridgeSettings s = bridge::ReadBridgeSettings(ini);
  // A missing file yields empty origins, no local http and no log file, so the policy built from
  // it allows nothing.
  EXPECT_EQ(s.allowedOrigins, "");
  EXPECT_FALSE(s.allowLocalHttp);
  EXPECT_EQ(s.logFile, "");

  // The file uses CRLF line ends and has spaces around "=". The [RUControl] section's keys sit
  // beside [WebBridge] without being taken for it.
  kstest::TempRoot::Touch(ini,
                          "[RUControl]\r\nPressButtonOverTime=300\r\n[WebBridge]\r\n"
                          "AllowedOrigins = https://bank.example; http://localhost:8080\r\n"
                          "AllowLocalHttp=1\r\nLogFile=/var/log/opalgate-bridge.log\r\n");
  s = bridge::ReadBridgeSettings(ini);
  // Only the spaces around the equals sign are trimmed; the value keeps its inner spacing after
  // the semicolon.
  EXPECT_EQ(s.allowedOrigins, "https://bank.example; http://localhost:8080");
  EXPECT_TRUE(s.allowLocalHttp);
  EXPECT_EQ(s.logFile, "/var/log/opalgate-bridge.log");
  // Policy() builds an OriginPolicy from these settings. The http entry passes only because
  // AllowLocalHttp=1 was read as true.
  EXPECT_TRUE(s.Policy().Allows("http://localhost:8080"));
}

}  // namespace
