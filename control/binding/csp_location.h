// Where the control finds the bank's CSP package, from its own file name:
// the bank CSP module, the reader module beside it and the package's
// RUControl.ini. The web bridge links this too, so it reads the very
// settings file that the control it loads reads.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace opalgate {

// Names derived from the control's own file, e.g. /opt/x/Opalgate20961.so.
struct ControlNames {
  std::string path;         // the control's full path
  std::string directory;    // up to and including its last '/'
  std::string suffix;       // ".so"
  std::string moduleTag;    // five characters before the suffix, plus it: "20961.so"
  std::string shortTag;     // "20961"
  std::string bankCspName;  // "RUCSP20961.so"

  // A name shorter than the five-character tag uses what there is.
  static ControlNames FromPath(std::string_view controlPath);
  // The names of the module this code was loaded from.
  static const ControlNames& OfThisModule();
};

// Results of FindBankCspLibrary.
inline constexpr int kCspFound = 0;
inline constexpr int kCspNoProgramFiles = 1;
inline constexpr int kCspNotFound = -1;

// The provider whose registration names the bank package.
inline constexpr const char* kProviderName = "TARNWELL CSP FOR ORBANK";
inline constexpr const char* kProviderKeyPrefix =
    "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\";

// The first existing bank CSP module of: the control's folder, the system
// folder, the package folder under program files, the package folder under
// the system folder, the provider's registered "realPath".
int FindBankCspLibrary(const ControlNames& names, std::string* path);

// The reader module beside `cspPath`: BXCommandLCD_<short tag>.so,
// BXCommandLCD.so, BXCommand.so. 0 when found and shorter than `capacity`.
int FindReaderLibrary(const ControlNames& names, std::string_view cspPath, std::string* path,
                      size_t capacity = 260);

// The machine's settings file of the control, <sysconfdir>/opalgate/RUControl.ini
// (a configuration file of the installed packages).
std::filesystem::path MachineRUControlIni();

// The control's settings: MachineRUControlIni() when it exists, else RUControl.ini of the bank
// package, in the folder named after the bank CSP module without its extension. Empty when neither
// is there.
std::string RUControlIniPath(const ControlNames& names);

}  // namespace opalgate
