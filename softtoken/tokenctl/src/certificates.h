// Real X.509 certificates for virtual tokens, made with OpenSSL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "softcard/key_store.h"

namespace tokenctl {

// One certificate from a generation request:
//   {"subject": "CN=..,O=..", "notBefore": ISO-8601, "notAfter": ISO-8601,
//    "serialHex": "...", "keyType": "rsa" | "ec-p256", "keyBits": 2048,
//    "issuer": "CN=Some CA"}
// Without "issuer" the certificate signs itself; with it a throw-away CA of
// that name signs it. `keySpec` (1 exchange, 2 signature) picks the key usage.
// The certified key pair comes back in `key` for the token to keep.
std::optional<std::vector<uint8_t>> GenerateCertificate(const nlohmann::json& request,
                                                        unsigned keySpec, std::string& error,
                                                        softcard::PkeyPtr* key = nullptr);

// A key pair from "keyType" and "keyBits" of `request` (RSA 2048 when absent).
softcard::PkeyPtr MakeKeyPair(const nlohmann::json& request, std::string& error);

// A PEM private key (PKCS#8 or traditional, unencrypted) the chip can hold.
softcard::PkeyPtr PemToPrivateKey(const std::string& pem, std::string& error);

// True when `key` is the private half of the certificate's public key.
bool KeyMatchesCertificate(EVP_PKEY* key, const std::vector<uint8_t>& der);

// A PEM certificate as DER; refuses text that is not one certificate.
std::optional<std::vector<uint8_t>> PemToDer(const std::string& pem, std::string& error);

// "2027-12-31", "2027-12-31T23:59:59Z" (also with "+HH:MM" or without a zone,
// taken as UTC) as seconds since 1970; nullopt when malformed.
std::optional<int64_t> ParseIsoTime(const std::string& text);

// Summary of a DER certificate for `tokenctl show`: subject, issuer, serial,
// validity. Empty object when the bytes are not a certificate.
nlohmann::json DescribeCertificate(const std::vector<uint8_t>& der);

// "RSA 2048" or "EC P-256" for a SubjectPublicKeyInfo; "unknown" otherwise.
std::string DescribePublicKey(const std::vector<uint8_t>& spki);

}  // namespace tokenctl
