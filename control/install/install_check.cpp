// The installation questions a page asks: the control's own version and
// whether the bank's CSP package is new enough.
#include "install_check.h"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "chopalgate.h"
#include "module_version.h"
#include "platform/module.h"
#include "platform/paths.h"
#include "platform/registry.h"

namespace opalgate {

namespace {

namespace fs = std::filesystem;

// The provider's "Image Path" is read into a 128-byte buffer: a longer value
// counts as unreadable.
constexpr size_t kImagePathBuffer = 128;

bool fileExists(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::optional<std::string> providerImagePath() {
  const std::string key = std::string(kProviderKeyPrefix) + kProviderName;
  std::optional<plat::RegKey> reg = plat::RegKey::Open(plat::Hive::LocalMachine, key);
  if (!reg) return std::nullopt;
  std::string value;
  if (reg->GetString("Image Path", &value) != plat::RegStatus::Ok ||
      value.size() + 1 > kImagePathBuffer)
    return std::nullopt;
  return value;
}

}  // namespace

HRESULT CheckInstallNewFor(const ControlNames& names, LONG* isNew) {
  if (isNew) *isNew = 0;
  const std::string& tag = names.shortTag;

  // 1. The package folder beside the control.
  std::string probe = names.directory + "RUCSP" + tag + "/" + kVersionProbeFile;
  if (names.directory.empty() || !fileExists(probe)) {
    // 2. The package folder under program files, nested twice.
    const fs::path programFiles = plat::ProgramFilesDir();
    if (programFiles.empty()) return S_FALSE;
    std::string pf = programFiles.string();
    while (!pf.empty() && pf.back() == '/') pf.pop_back();
    probe = pf + "/RUCSP" + tag + "/RUCSP" + tag + "/" + kVersionProbeFile;
    if (!fileExists(probe)) {
      // 3. Beside the module the provider registration names; not checked
      // for existence, loading it answers that.
      std::optional<std::string> image = providerImagePath();
      if (!image) return S_FALSE;
      const size_t slash = image->rfind('/');
      probe = (slash == std::string::npos ? std::string() : image->substr(0, slash + 1)) +
              kVersionProbeFile;
    }
  }

  std::optional<plat::Module> library = plat::Module::Load(probe, nullptr);
  if (!library) return S_OK;
  CModuleVersion version;
  if (version.ReadModuleVersion(kVersionProbeName) && isNew)
    *isNew = version.FileMajor() >= kNewPackageMajor ? 1 : 0;
  return S_OK;  // the probe is freed as `library` goes
}

}  // namespace opalgate

HRESULT CHOpalgate::CheckInstallNew(LONG* plIsNew) {
  if (plIsNew) *plIsNew = 0;
  if (!opalgate::EnsureMiddleware()) return S_FALSE;  // 1001 set by the binding
  return opalgate::CheckInstallNewFor(opalgate::MiddlewareBinding::Instance().Names(), plIsNew);
}

HRESULT CHOpalgate::GetCntlVersion(BSTR* bstrCtrlVersion) {
  if (!bstrCtrlVersion) return S_FALSE;
  return com::PutBstr(opalgate::kControlVersionText, bstrCtrlVersion);
}
