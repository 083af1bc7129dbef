// Where the holder's browsers look for tokens on Linux: the PKCS#11 modules
// listed in their NSS databases (Chromium's ~/.pki/nssdb, each Firefox
// profile). Kestrand makes sure the token's module is listed there, through
// NSS's own modutil (never by editing NSS's files), so a certificate of an
// inserted token can be chosen for a bank's TLS client authentication; the
// module itself reports insertion and removal to the browser.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

// The name the module is listed under.
inline constexpr const char* kNssModuleName = "Kestrand token";

struct NssRegistration {
  std::filesystem::path home;       // the holder's home folder
  std::filesystem::path module;     // libkestrand-pkcs11.so
  std::string modutil = "modutil";  // NSS's tool, found on PATH unless a path is given
};

// The Firefox profiles under `home`: every profile that profiles.ini lists
// under ~/.mozilla/firefox or ~/.config/mozilla/firefox, and any folder
// there that holds an NSS database.
std::vector<std::filesystem::path> FirefoxProfiles(const std::filesystem::path& home);

// The NSS databases of the holder's browsers under `home`: Chromium's and
// every Firefox profile's (each made when absent, as the browser would).
std::vector<std::filesystem::path> BrowserNssDatabases(const std::filesystem::path& home);

// Lists the module in every database that does not list it yet (or lists
// another file under our name) and flags the slots of the readers present as
// friendly, so NSS lists the token's certificates before login. Returns the
// databases that now list it.
std::vector<std::filesystem::path> RegisterPkcs11Module(const NssRegistration& r);

// Start-up step: reads section [PKCS11] of the manager INI at `iniPath`
// (RegisterInBrowsers=0 turns it off; Module= names another module file) and
// registers the module found beside the program or in the installed
// modules folder, for the home in $HOME ($KS_ROOT/home on a fake machine).
void RegisterPkcs11ModuleOnStart(const char* iniPath);
