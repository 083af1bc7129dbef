// Lays out the bank's CSP package on the (possibly fake) machine root the way
// the bank's installer does, from the modules of our build:
//
//   <program files>/RUCSP20961/RUCSP20961.so         bank CSP module (middleware)
//   <program files>/RUCSP20961/BXCommandLCD.so       reader module
//   <program files>/RUCSP20961/libksreader.so        the reader library behind the reader module
//   <program files>/RUCSP20961/libkscard.so          the chip, for its virtual readers
//   <program files>/RUCSP20961/lang/<id>.json        language data
//   <program files>/RUCSP20961/RUCSP20961/RUControl.ini   [RUControl] PressButtonOverTime and
//                                                         the deployment's scrambled settings,
//                                                         [WebBridge] the deployment's bridge
//                                                         settings
//   <program files>/RUCSP20961/RUCSP20961/Kessavic.so     version probe, when built
//   HKLM\SOFTWARE\Microsoft\Cryptography\Defaults\Provider\TARNWELL CSP FOR ORBANK
//       "realPath" and "Image Path" = the bank CSP module's path
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace opalgate::package {

struct PackageOptions {
  std::filesystem::path from;                  // folder holding the built modules
  std::string tag = "20961";                   // the deployment's five-character tag
  std::string readerName = "BXCommandLCD.so";  // the reader module's name in the package
  uint32_t pressButtonTimeout = 300;           // seconds, written to RUControl.ini
  bool registerProvider = true;                // write the provider key
  // The deployment's own settings file: its [RUControl] keys DefaultUserPin,
  // DefaultSoPin, FactorySeed and SecondSeed (already scrambled) are copied
  // into the package's RUControl.ini, and so are its [WebBridge] keys
  // AllowedOrigins, AllowLocalHttp and LogFile (the web bridge's). Empty: none.
  std::filesystem::path settingsFrom;
  // RUControl.ini holds the deployment's scrambled default PINs and factory
  // seed: it is written readable by its owner only (0600) and, when root
  // installs and this group exists, handed to root:<group> with mode 0640,
  // so the users of the group (whose control and web bridge read it) can
  // read it and nobody else.
  std::string settingsGroup = "kestrand";
};

// The package folder: <program files>/RUCSP<tag>.
std::filesystem::path PackageFolder(const std::string& tag);
// The bank CSP module's path inside the package.
std::filesystem::path BankCspPath(const std::string& tag);

// Where the built modules are by default: this program's folder when they sit
// beside it (a build's out/), else the installed module folder
// (<libdir>/kestrand, found from the program's folder).
std::filesystem::path DefaultModuleFolder();

// Copies the files and writes the provider key; false with a reason when a
// required module is missing or a write fails.
bool InstallBankPackage(const PackageOptions& options, std::string* error);

// Removes the package folder and the provider key.
bool UninstallBankPackage(const std::string& tag, std::string* error);

}  // namespace opalgate::package
