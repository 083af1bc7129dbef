// A token image from its declarative JSON description (README, "Virtual
// tokens and tokenctl"), and the settings file that supplies the factory seed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "softcard/token_image.h"

namespace tokenctl {

struct BuildOptions {
  // The factory seed from the settings file; wins over the description's.
  std::optional<std::string> factorySeed;
  // PBKDF2 rounds for the PIN hashes (0: the chip's default).
  uint32_t iterations = 0;
};

std::optional<softcard::TokenImage> BuildImage(const nlohmann::json& description,
                                               const BuildOptions& options, std::string& error);

// Key "FactorySeed" of section "RUControl" in an INI file, stored scrambled
// ("KS1:..."). nullopt with `error` empty when the file has no such key; with
// `error` set when the file cannot be read or the value is not scrambled.
std::optional<std::string> ReadFactorySeed(const std::filesystem::path& ini, std::string& error);

// The bank record bytes: total, w, web, s, soPin, soRetries, u, userPin, userRetries.
std::optional<std::vector<uint8_t>> BankRecordBytes(const std::string& web,
                                                    const std::string& soPin, unsigned soRetries,
                                                    const std::string& userPin,
                                                    unsigned userRetries, std::string& error);

}  // namespace tokenctl
