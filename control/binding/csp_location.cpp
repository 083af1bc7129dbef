#include "csp_location.h"

#include <filesystem>
#include <system_error>

#include "platform/paths.h"
#include "platform/registry.h"

namespace opalgate {
namespace fs = std::filesystem;

namespace {

bool fileExists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::exists(path, ec);
}

// The system folder with exactly one trailing separator.
std::string systemDirWithSeparator() {
  std::string dir = plat::SystemDir().string();
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  return dir + '/';
}

// The provider's "realPath", read the way the deployment reads it: a value
// that does not fit its 128-byte buffer counts as unreadable.
bool readProviderRealPath(std::string* out) {
  std::string key = std::string(kProviderKeyPrefix) + kProviderName;
  auto reg = plat::RegKey::Open(plat::Hive::LocalMachine, key);
  if (!reg) return false;
  std::string value;
  if (reg->GetString("realPath", &value) != plat::RegStatus::Ok) return false;
  if (value.size() + 1 > 128) return false;
  *out = value;
  return true;
}

}  // namespace

ControlNames ControlNames::FromPath(std::string_view controlPath) {
  ControlNames n;
  n.path = std::string(controlPath);
  size_t slash = n.path.rfind('/');
  n.directory = slash == std::string::npos ? std::string() : n.path.substr(0, slash + 1);
  std::string file = slash == std::string::npos ? n.path : n.path.substr(slash + 1);
  size_t dot = file.rfind('.');
  std::string stem = dot == std::string::npos ? file : file.substr(0, dot);
  n.suffix = dot == std::string::npos ? std::string() : file.substr(dot);
  n.shortTag = stem.size() > 5 ? stem.substr(stem.size() - 5) : stem;
  n.moduleTag = n.shortTag + n.suffix;
  n.bankCspName = "RUCSP" + n.moduleTag;
  return n;
}

int FindBankCspLibrary(const ControlNames& names, std::string* path) {
  path->clear();
  const std::string sysDir = systemDirWithSeparator();

  // 1. Beside the control (when its own path is known); 2. in the system folder.
  if (!names.directory.empty() && fileExists(names.directory + names.bankCspName)) {
    *path = names.directory + names.bankCspName;
    return kCspFound;
  }
  if (fileExists(sysDir + names.bankCspName)) {
    *path = sysDir + names.bankCspName;
    return kCspFound;
  }

  // 3. The package folder under program files (one folder: no process of
  // ours runs under a 32-bit layer of a 64-bit system).
  fs::path programFiles = plat::ProgramFilesDir();
  if (programFiles.empty()) return kCspNoProgramFiles;
  std::string pf = programFiles.string();
  while (!pf.empty() && pf.back() == '/') pf.pop_back();
  std::string candidate = pf + "/RUCSP" + names.shortTag + "/RUCSP" + names.moduleTag;
  if (fileExists(candidate)) {
    *path = candidate;
    return kCspFound;
  }

  // 4. The package folder under the system folder.
  candidate = sysDir + "RUCSP" + names.shortTag + "/RUCSP" + names.moduleTag;
  if (fileExists(candidate)) {
    *path = candidate;
    return kCspFound;
  }

  // 5. Where the provider's registration says the package is.
  std::string realPath;
  if (readProviderRealPath(&realPath) && fileExists(realPath)) {
    *path = realPath;
    return kCspFound;
  }
  return kCspNotFound;
}

int FindReaderLibrary(const ControlNames& names, std::string_view cspPath, std::string* path,
                      size_t capacity) {
  path->clear();
  size_t slash = cspPath.rfind('/');
  if (slash == std::string_view::npos) return 1;
  std::string dir(cspPath.substr(0, slash + 1));
  const std::string candidates[] = {
      dir + "BXCommandLCD_" + names.shortTag + names.suffix,
      dir + "BXCommandLCD" + names.suffix,
      dir + "BXCommand" + names.suffix,
  };
  for (const std::string& candidate : candidates) {
    if (fileExists(candidate)) {
      if (candidate.size() >= capacity) return 1;
      *path = candidate;
      return 0;
    }
  }
  return 1;
}

fs::path MachineRUControlIni() { return plat::SysConfDir() / "opalgate" / "RUControl.ini"; }

std::string RUControlIniPath(const ControlNames& names) {
  // A machine installed from packages keeps the settings as a configuration
  // file, which an upgrade leaves as the administrator wrote it. Existing is
  // enough: a file the user may not read (it holds the deployment's secrets)
  // gives the defaults, never another file's values.
  std::error_code ec;
  const fs::path machine = MachineRUControlIni();
  if (fs::exists(fs::symlink_status(machine, ec))) return machine.string();
  std::string csp;
  if (FindBankCspLibrary(names, &csp) != kCspFound) return {};
  const size_t dot = csp.rfind('.');
  const size_t slash = csp.rfind('/');
  const std::string folder = dot == std::string::npos || (slash != std::string::npos && dot < slash)
                                 ? csp
                                 : csp.substr(0, dot);
  return folder + "/RUControl.ini";
}

}  // namespace opalgate
