// The deployment's own values the key initialisation needs: the default user
// PIN, the default SO PIN and the two seed texts of the card-key derivation.
// None is built into the control; they come scrambled from the bank
// package's RUControl.ini, section "RUControl":
//   DefaultUserPin, DefaultSoPin, FactorySeed, SecondSeed
// (scrambled form: plat::ScrambleSetting). A flow that needs a value that is
// not there fails before it changes anything on the token.
#pragma once

#include <cstdint>
#include <string>

#include "platform/cardkey.h"
#include "platform/secure.h"

namespace opalgate {

struct ControlNames;

inline constexpr const char* kInitSettingsSection = "RUControl";
inline constexpr const char* kKeyDefaultUserPin = "DefaultUserPin";
inline constexpr const char* kKeyDefaultSoPin = "DefaultSoPin";
inline constexpr const char* kKeyFactorySeed = "FactorySeed";
inline constexpr const char* kKeySecondSeed = "SecondSeed";

// Internal result of a flow that lacks one of its settings.
inline constexpr uint32_t kInitSettingMissing = 0xE0020014;
// Longest PIN text a bank record or the middleware takes.
inline constexpr size_t kPinTextMax = 63;

struct InitSettings {
  plat::SecureString defaultUserPin;  // empty: not configured
  plat::SecureString defaultSoPin;
  plat::SecureString factorySeed;
  plat::SecureString secondSeed;

  plat::CardKeySeeds Seeds() const { return {factorySeed, secondSeed}; }
};

// Reads the four values from `iniPath`. A value that is absent, not in the
// scrambled form, or a PIN longer than 63 characters stays empty.
InitSettings ReadInitSettings(const std::string& iniPath);
// The settings of this module's bank package.
InitSettings LoadInitSettings();

}  // namespace opalgate
