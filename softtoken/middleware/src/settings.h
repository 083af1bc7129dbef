// The middleware's settings file: `<module path without extension>.ini`
// beside the module (QuenGeneralCSP.ini, RUCSP20961.ini), section
// [Middleware], read with the Windows profile rules (platform/profile.h);
// KS_MIDDLEWARE_INI names another file. Every value has a default, so a
// missing file or key is not an error. The file is read at each query: it is
// small, and a deployment may change it while programs run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "secure_buffer.h"

namespace mw {

struct Settings {
  std::string userTitle = "Kestrand";
  std::string hwName = "Kestrand USB Key";
  std::string msnTitle = "Kestrand";
  SecureString defaultUserPin;  // none unless the deployment sets one
  uint32_t pinMode = 0;
  uint32_t msnType = 1;
  uint32_t regCertInfoLen = 1024;
  uint32_t certExpiredDays = 30;
  uint32_t twoRsaType = 1;
  uint32_t softKeyboardMode = 0;
  uint32_t verifyPinTimeMs = 30000;
  std::string cspProvider = "Kestrand Cryptographic Service Provider";
  uint32_t productCodeCheck = 0;
  std::string productCode;
  std::string language;  // empty: 0409
  uint32_t buttonWaitMs = 60000;
};

std::filesystem::path SettingsPath();
Settings LoadSettings();

}  // namespace mw
