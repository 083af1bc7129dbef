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
std::string text(const std::string& file, const char* key, const std::string& def) {
  char buf[kValueMax];
  uint32_t n = plat::GetProfileString(kSection, key, "\x01", buf, sizeof buf, file);
  std::string out = (n == 1 && buf[0] == '\x01') ? def : std::string(buf, n);
  OPENSSL_cleanse(buf, sizeof buf);  // the default user PIN passes through here
  return out;
}

uint32_t number(const std::string& file, const char* key, uint32_t def) {
  return plat::GetProfileInt(kSection, key, static_cast<int32_t>(def), file);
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
  const std::string f = SettingsPath().string();
  if (f.empty()) return s;
  s.userTitle = text(f, "UserTitle", s.userTitle);
  s.hwName = text(f, "HWName", s.hwName);
  s.msnTitle = text(f, "MsnTitle", s.msnTitle);
  s.pinMin = number(f, "PinMinLen", s.pinMin);
  s.pinMax = number(f, "PinMaxLen", s.pinMax);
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
  if (s.pinMin > s.pinMax) std::swap(s.pinMin, s.pinMax);
  return s;
}

}  // namespace mw
