/*
 * Installs and removes the bank's CSP package. It copies the built modules into a package folder
 * under the program files root and writes RUControl.ini with its settings, owner and mode. It can
 * also record the module's path under the provider registry key. Installing runs in a fixed order:
 * required modules first, stopping at the first failure, then optional companions, then the ini.
 * The ini is restricted to its owner before any secret goes in and opened to the group only after
 * every write. Failures return false and hand back their text through fail() when the caller
 * passes a string.
 */
#include "bank_package.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <vector>

#include "platform/module.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "platform/secure.h"

namespace opalgate::package {
namespace fs = std::filesystem;

namespace {

constexpr const char* kProviderKey =
    "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\TARNWELL CSP FOR ORBANK";

// Creates the missing parent folders first and overwrites an existing target. If folder creation
// fails, the copy is not tried, and either failure names both paths.
bool copyFile(const fs::path& from, const fs::path& to, std::string* error) {
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  if (!ec) fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    if (error) *error = "cannot copy " + from.string() + " to " + to.string() + ": " + ec.message();
    return false;
  }
  return true;
}

bool fail(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return false;
}

// Makes `ini` a file of this user with mode 0600 before a secret goes in:
// later writes replace it with a copy of the same mode.
bool ownOnly(const fs::path& ini) {
  // O_NOFOLLOW refuses a symbolic link in the ini's place, and O_CREAT makes a new file with mode
  // 0600. The file is accepted only if it is a regular file owned by the effective user or handed
  // over by fchown, and its mode is then set to 0600.
  const int fd = ::open(ini.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat st {};
  const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                  (st.st_uid == ::geteuid() || ::fchown(fd, ::geteuid(), ::getegid()) == 0) &&
                  ::fchmod(fd, 0600) == 0;
  ::close(fd);
  return ok;
}

// root:<group> 0640 when root installs for a group that exists; else the
// file stays its owner's alone.
bool shareWithGroup(const fs::path& ini, const std::string& group) {
  // There is nothing to do when not running as root or when no group is named. The call then
  // counts as success, leaving the file at 0600.
  if (::geteuid() != 0 || group.empty()) return true;
  struct group entry {};
  struct group* found = nullptr;
  std::vector<char> buffer(16384);
  // Any lookup failure, including a group that does not exist, leaves the file as it is and still
  // succeeds.
  if (::getgrnam_r(group.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
    return true;
  return ::chown(ini.c_str(), 0, found->gr_gid) == 0 && ::chmod(ini.c_str(), 0640) == 0;
}

}  // namespace

fs::path DefaultModuleFolder() {
  const fs::path dir = fs::path(plat::ExecutablePath()).parent_path();
  std::error_code ec;
  // A build keeps RUCSP20961.so beside the program. Otherwise the folder is found relative to the
  // program's own folder and normalised, so the ".." parts are folded away.
  if (fs::exists(dir / "RUCSP20961.so", ec)) return dir;
  return (dir / KS_MODULE_DIR_FROM_BIN).lexically_normal();
}

fs::path PackageFolder(const std::string& tag) { return plat::ProgramFilesDir() / ("RUCSP" + tag); }

fs::path BankCspPath(const std::string& tag) {
  return PackageFolder(tag) / ("RUCSP" + tag + ".so");
}

bool InstallBankPackage(const PackageOptions& o, std::string* error) {
  std::error_code ec;
  const fs::path folder = PackageFolder(o.tag);
  // A folder inside the package folder with the same name, holding RUControl.ini and Kessavic.so.
  const fs::path inner = folder / ("RUCSP" + o.tag);
  const fs::path csp = BankCspPath(o.tag);

  // Required: the bank CSP module, a reader module and the reader and chip
  // libraries behind it.
  if (!copyFile(o.from / "RUCSP20961.so", csp, error)) return false;
  fs::path reader = o.from / "BXCommandLCD.so";
  // Falls back to BXCommand.so when the LCD reader module is absent. Either one is copied under
  // o.readerName.
  if (!fs::exists(reader, ec)) reader = o.from / "BXCommand.so";
  if (!copyFile(reader, folder / o.readerName, error)) return false;
  for (const char* library : {"libksreader.so", "libkscard.so"}) {
    if (!copyFile(o.from / library, folder / library, error)) return false;
  }

  // Optional companions, copied when the build has them.
  if (fs::is_directory(o.from / "lang", ec)) {
    // Only regular files are copied; subfolders of lang are skipped.
    for (const auto& entry : fs::directory_iterator(o.from / "lang", ec))
      if (entry.is_regular_file() &&
          !copyFile(entry.path(), folder / "lang" / entry.path().filename(), error))
        return false;
  }
  // The source ini is copied under the deployment's tag, e.g. RUCSP12345.ini for tag 12345.
  if (fs::exists(o.from / "RUCSP20961.ini", ec) &&
      !copyFile(o.from / "RUCSP20961.ini", folder / ("RUCSP" + o.tag + ".ini"), error))
    return false;
  if (fs::exists(o.from / "Kessavic.so", ec) &&
      !copyFile(o.from / "Kessavic.so", inner / "Kessavic.so", error))
    return false;
  if (fs::exists(o.from / "MVPressButtonKey.gif", ec) &&
      !copyFile(o.from / "MVPressButtonKey.gif", folder / "MVPressButtonKey.gif", error))
    return false;

  // An error here is not reported; ownOnly below fails instead when the folder is missing.
  fs::create_directories(inner, ec);
  const std::string ini = (inner / "RUControl.ini").string();
  // The mode is restricted before any value is written, so the secrets copied below never sit in a
  // file others can read.
  if (!ownOnly(ini)) return fail(error, "cannot write " + ini);
  if (!plat::WriteProfileString("RUControl", "PressButtonOverTime",
                                std::to_string(o.pressButtonTimeout).c_str(), ini))
    return fail(error, "cannot write " + ini);
  if (!o.settingsFrom.empty()) {
    if (!fs::exists(o.settingsFrom, ec))
      return fail(error, "no settings file " + o.settingsFrom.string());
    for (const char* key : {"DefaultUserPin", "DefaultSoPin", "FactorySeed", "SecondSeed"}) {
      char value[1024] = {};
      // A result of 0 means the key is absent or empty, and it is skipped. The 1024-byte buffer is
      // zeroed after each write, whether or not the write succeeded.
      if (plat::GetProfileString("RUControl", key, "", value, sizeof value,
                                 o.settingsFrom.string()) == 0)
        continue;
      const bool written = plat::WriteProfileString("RUControl", key, value, ini);
      plat::SecureZero(value, sizeof value);
      if (!written) return fail(error, "cannot write " + ini);
    }
    // The web bridge's settings: which bank origins may call, and its log.
    for (const char* key : {"AllowedOrigins", "AllowLocalHttp", "LogFile"}) {
      // A 64 KiB buffer holds long origin lists. It is cut to the returned length before writing,
      // so no trailing zeros are written.
      std::string value(65536, '\0');
      const uint32_t n =
          plat::GetProfileString("WebBridge", key, "", value.data(),
                                 static_cast<uint32_t>(value.size()), o.settingsFrom.string());
      if (n == 0) continue;
      value.resize(n);
      if (!plat::WriteProfileString("WebBridge", key, value.c_str(), ini))
        return fail(error, "cannot write " + ini);
    }
  }

  // Runs after every write, so the group gets read access only once the file holds its final
  // content.
  if (!shareWithGroup(ini, o.settingsGroup))
    return fail(error, "cannot give " + ini + " to group " + o.settingsGroup);

  if (o.registerProvider) {
    auto key = plat::RegKey::Create(plat::Hive::LocalMachine, kProviderKey);
    // Both values get the same module path, and a failure of either one fails the install.
    if (!key || key->SetString("realPath", csp.string()) != plat::RegStatus::Ok ||
        key->SetString("Image Path", csp.string()) != plat::RegStatus::Ok)
      return fail(error, std::string("cannot write the provider key HKLM\\") + kProviderKey);
  }
  return true;
}

bool UninstallBankPackage(const std::string& tag, std::string* error) {
  std::error_code ec;
  // Removing a folder that is not there is not an error, so uninstalling twice succeeds.
  fs::remove_all(PackageFolder(tag), ec);
  if (ec) return fail(error, "cannot remove " + PackageFolder(tag).string() + ": " + ec.message());
  // The provider key is deleted whether or not the install wrote it, and a key that was never
  // there counts as removed.
  plat::RegStatus st = plat::RegDeleteTree(plat::Hive::LocalMachine, kProviderKey);
  if (st != plat::RegStatus::Ok && st != plat::RegStatus::NotFound)
    return fail(error, std::string("cannot remove the provider key HKLM\\") + kProviderKey);
  return true;
}

}  // namespace opalgate::package
