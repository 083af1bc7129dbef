// HR entries: the deployment's settings (settings.h) and two PIN tests.
#include <cstring>

#include "exports.h"
#include "ksapdu/pin_rule.h"
#include "settings.h"
#include "text_util.h"

using namespace mw;

namespace {

VRESULT text(const std::string& (*pick)(const Settings&), char* buffer, uint32_t* length) {
  if (!length) return VR_GENERIC_ERROR;
  return Guard([&] { return CopyText(pick(LoadSettings()), buffer, length); });
}

VRESULT number(uint32_t Settings::*field, uint32_t* out) {
  if (!out) return VR_GENERIC_ERROR;
  return Guard([&] {
    *out = LoadSettings().*field;
    return VR_OK;
  });
}

}  // namespace

MW_EXPORT VRESULT HRGetUserTitle(char* buffer, uint32_t* length) {
  return text([](const Settings& s) -> const std::string& { return s.userTitle; }, buffer, length);
}
MW_EXPORT VRESULT HRGetHWName(char* buffer, uint32_t* length) {
  return text([](const Settings& s) -> const std::string& { return s.hwName; }, buffer, length);
}
MW_EXPORT VRESULT HRGetMsnTitle(char* buffer, uint32_t* length) {
  return text([](const Settings& s) -> const std::string& { return s.msnTitle; }, buffer, length);
}
// The capacity must come in *length: with 0 nothing is written and the size
// needed comes back (callers that pass 0 get VR_BUFFER_TOO_SMALL).
MW_EXPORT VRESULT HRGetCSPProvider(char* buffer, uint32_t* length) {
  return text([](const Settings& s) -> const std::string& { return s.cspProvider; }, buffer,
              length);
}

MW_EXPORT VRESULT HRGetDefaultUserPin(char* buffer, uint32_t* length) {
  if (!length) return VR_GENERIC_ERROR;
  return Guard([&] {
    Settings s = LoadSettings();
    return CopyText(std::string_view(s.defaultUserPin.data(), s.defaultUserPin.size()), buffer,
                    length);
  });
}

// The token's own rule, which every path that sets or presents a PIN keeps
// (the chip, PKCS#11, tokenctl): a deployment cannot make it differ here.
MW_EXPORT VRESULT HRGetPinLen(uint32_t* minimum, uint32_t* maximum) {
  if (!minimum || !maximum) return VR_GENERIC_ERROR;
  *minimum = ksapdu::kPinMinLength;
  *maximum = ksapdu::kPinMaxLength;
  return VR_OK;
}

MW_EXPORT VRESULT HRGetPinModeEx(uint32_t* mode) { return number(&Settings::pinMode, mode); }
MW_EXPORT VRESULT HRGetMsnType(uint32_t* type) { return number(&Settings::msnType, type); }
MW_EXPORT VRESULT HRGetRegCertInfoLen(uint32_t* length) {
  return number(&Settings::regCertInfoLen, length);
}
MW_EXPORT VRESULT HRGetCertExpiredDays(uint32_t* days) {
  return number(&Settings::certExpiredDays, days);
}
MW_EXPORT VRESULT HRGetTwoRSAType(uint32_t* twoKeyPairs) {
  return number(&Settings::twoRsaType, twoKeyPairs);
}
MW_EXPORT VRESULT HRGetSoftKeyBoardMode(uint32_t* mode) {
  return number(&Settings::softKeyboardMode, mode);
}
MW_EXPORT VRESULT HRGetVerifyPINTime(uint32_t* milliseconds) {
  return number(&Settings::verifyPinTimeMs, milliseconds);
}

// Grade: 0 for a text a PIN cannot hold (control characters); otherwise a
// length score (0..3) plus the number of character classes (1..4), and 1 for
// a run of one character or a plain ascending/descending sequence. An empty
// text grades 1: the PIN page grades fields it has just emptied.
MW_EXPORT uint32_t HRGetPWSGrade(const char* pin, uint32_t /*reserved*/) {
  if (!pin || !*pin) return 1;
  size_t n = std::strlen(pin);
  bool digit = false, lowerCase = false, upperCase = false, other = false;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(pin[i]);
    if (c < 0x20 || c == 0x7F) return 0;
    if (c >= '0' && c <= '9')
      digit = true;
    else if (c >= 'a' && c <= 'z')
      lowerCase = true;
    else if (c >= 'A' && c <= 'Z')
      upperCase = true;
    else
      other = true;
  }
  bool same = true, up = true, down = true;
  for (size_t i = 1; i < n; ++i) {
    int d = static_cast<unsigned char>(pin[i]) - static_cast<unsigned char>(pin[i - 1]);
    same = same && d == 0;
    up = up && d == 1;
    down = down && d == -1;
  }
  if (n > 1 && (same || up || down)) return 1;
  uint32_t lengthScore = n >= 12 ? 3 : n >= 8 ? 2 : n >= 6 ? 1 : 0;
  uint32_t classes = (digit ? 1 : 0) + (lowerCase ? 1 : 0) + (upperCase ? 1 : 0) + (other ? 1 : 0);
  return lengthScore + classes;
}

MW_EXPORT uint32_t HRIsInputNumber(const char* pin) {
  if (!pin || !*pin) return 0;
  for (const char* p = pin; *p; ++p)
    if (*p < '0' || *p > '9') return 0;
  return 1;
}
