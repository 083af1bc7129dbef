// Virtual tokens for the middleware tests, written straight into a reader
// folder through the chip library, and a few certificates made with OpenSSL.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "softcard/token_image.h"

namespace mwtest {

inline constexpr const char* kUserPin = "123456";
inline constexpr uint8_t kUserTries = 6;
// The SO key as the chip stores it (HWVerifyPin passes these 6 bytes).
inline const std::vector<uint8_t> kSoKey = {0x12, 0x34, 0x56, 0x78, 0x90, 0x12};

// A self-signed certificate, DER. Keys are made once per process.
std::vector<uint8_t> MakeCertificate(const std::string& commonName, bool bigKey = false);

// A formatted token: user PIN kUserPin (kUserTries tries), SO key kSoKey
// (3 tries), product code KS01, no containers.
softcard::TokenImage BaseToken(const std::string& keySerial);

// Puts a certificate into container `slot` (in use, named) for `keySpec`.
void AddCertificate(softcard::TokenImage& im, unsigned slot, const std::string& name,
                    uint8_t keyFlags, unsigned keySpec, const std::vector<uint8_t>& der,
                    size_t padding = 0);

void Insert(const std::string& reader, const softcard::TokenImage& im);
void Remove(const std::string& reader);
softcard::TokenImage Read(const std::string& reader);

}  // namespace mwtest
