/*
 * Reads the four scrambled initialisation values from the package's ini and unscrambles them into
 * secure strings; any value that fails stays empty.
 */
#include "init_settings.h"

#include "binding.h"
#include "platform/profile.h"

namespace opalgate {
namespace {

void readOne(const std::string& ini, const char* key, size_t maxLength, plat::SecureString& out) {
  // Scrambled values are two hex digits a character plus a short prefix.
  char buffer[600] = {};
  const uint32_t n =
      plat::GetProfileString(kInitSettingsSection, key, "", buffer, sizeof buffer, ini);
  // A value that does not unscramble or is longer than maxLength is wiped, so callers see it as
  // not configured.
  if (!plat::UnscrambleSetting(std::string_view(buffer, n), out) || out.size() > maxLength)
    out.Wipe();
  // The stack copy held the scrambled secret, so it is zeroed.
  plat::SecureZero(buffer, sizeof buffer);
}

}  // namespace

InitSettings ReadInitSettings(const std::string& iniPath) {
  InitSettings s;
  // No ini path gives all-empty settings; each flow then fails with kInitSettingMissing.
  if (iniPath.empty()) return s;
  readOne(iniPath, kKeyDefaultUserPin, kPinTextMax, s.defaultUserPin);
  readOne(iniPath, kKeyDefaultSoPin, kPinTextMax, s.defaultSoPin);
  readOne(iniPath, kKeyFactorySeed, 255, s.factorySeed);
  readOne(iniPath, kKeySecondSeed, 255, s.secondSeed);
  return s;
}

InitSettings LoadInitSettings() {
  return ReadInitSettings(RUControlIniPath(MiddlewareBinding::Instance().Names()));
}

}  // namespace opalgate
