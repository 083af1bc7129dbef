#include "settings.h"

#include <cstdlib>
#include <utility>

#include "platform/module.h"
#include "platform/profile.h"

namespace mw {

namespace {

constexpr const char* kSection = "Middleware";

// Longer values are cut; no setting of ours comes near this.
constexpr uint32_t kValueMax = 1024;

// `def` when the key is missing; the value as written otherwise (may be "").
std::string text(const plat::ProfileFile& file, const char* key, const std::string& def) {
  char buf[kValueMax];
  uint32_t n = file.GetString(kSection, key, "\x01", buf, sizeof buf);
  std::string out = (n == 1 && buf[0] == '\x01') ? def : std::string(buf, n);
  OPENSSL_cleanse(buf, sizeof buf);  // the default user PIN passes through here
  return out;
}

uint32_t number(const plat::ProfileFile& file, const char* key, uint32_t def) {
  return file.GetInt(kSection, key, static_cast<int32_t>(def));
}

}  // namespace

std::filesystem::path SettingsPath() {
  if (const char* v = std::getenv("KS_MIDDLEWARE_INI"); v && *v) return v;
  std::string module = plat::ModulePathOf(reinterpret_cast<const void*>(&SettingsPath));
  if (module.empty()) return {};
  std::filesystem::path p(module);
  p.replace_extension(".ini");
  return p;
}

Settings LoadSettings() {
  Settings s;
  const std::string path = SettingsPath().string();
  if (path.empty()) return s;
  // Read once for all the values: the token scans take the settings often.
  const plat::ProfileFile f(path);
  s.userTitle = text(f, "UserTitle", s.userTitle);
  s.hwName = text(f, "HWName", s.hwName);
  s.msnTitle = text(f, "MsnTitle", s.msnTitle);
  {
    std::string pin = text(f, "DefaultUserPin", "");
    s.defaultUserPin.assign(pin.data(), pin.size());
    OPENSSL_cleanse(pin.data(), pin.size());
  }
  s.pinMode = number(f, "PinMode", s.pinMode);
  s.msnType = number(f, "MsnType", s.msnType);
  s.regCertInfoLen = number(f, "RegCertInfoLen", s.regCertInfoLen);
  s.certExpiredDays = number(f, "CertExpiredDays", s.certExpiredDays);
  s.twoRsaType = number(f, "TwoRSAType", s.twoRsaType);
  s.softKeyboardMode = number(f, "SoftKeyBoardMode", s.softKeyboardMode);
  s.verifyPinTimeMs = number(f, "VerifyPINTime", s.verifyPinTimeMs);
  s.cspProvider = text(f, "CSPProvider", s.cspProvider);
  s.productCodeCheck = number(f, "ProductCodeCheck", s.productCodeCheck);
  s.productCode = text(f, "ProductCode", s.productCode);
  s.language = text(f, "Language", s.language);
  s.buttonWaitMs = number(f, "ButtonWaitMs", s.buttonWaitMs);
  return s;
}

}  // namespace mw
