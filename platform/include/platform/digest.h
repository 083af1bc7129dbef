// Hashes, strict Base64 reading and the facts of a certificate's public key
// that signing needs: what the web bridge and the control share when a page
// asks the token to authenticate or sign.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat::digest {

enum class Hash { Sha256, Sha384, Sha512 };

// "SHA-256", "SHA-384", "SHA-512" (the names pages use); nullopt otherwise.
std::optional<Hash> HashFromName(std::string_view name);
const char* HashName(Hash hash);
size_t HashSize(Hash hash);
std::vector<uint8_t> Compute(Hash hash, const void* data, size_t size);
inline std::vector<uint8_t> Compute(Hash hash, std::string_view text) {
  return Compute(hash, text.data(), text.size());
}

// The DER DigestInfo of RSA PKCS#1 v1.5 signatures: the algorithm's prefix
// and `digest`.
std::vector<uint8_t> DigestInfo(Hash hash, const std::vector<uint8_t>& digest);

// RFC 4648 Base64 with the standard alphabet and "=" padding, nothing else
// (no line breaks, no blanks, no URL alphabet); nullopt for anything else.
std::optional<std::vector<uint8_t>> Base64Decode(std::string_view text);

enum class KeyKind { Other, Rsa, EcP256, EcP384, EcP521 };

struct PublicKeyFacts {
  KeyKind kind = KeyKind::Other;
  int bits = 0;
};

// The public key of the DER certificate `der`; kind Other when it cannot be
// read or is of no kind listed.
PublicKeyFacts KeyOfCertificate(const std::vector<uint8_t>& der);

}  // namespace plat::digest
