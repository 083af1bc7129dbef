/*
 * Wraps OpenSSL's EVP digests for three SHA-2 sizes and maps them to and from their text names. It
 * also builds the DigestInfo encoding of a digest, decodes Base64 strictly, and reads the key type
 * and size from a DER certificate. The Hash enum picks the EVP_MD, the name and the DigestInfo
 * prefix, so each switch must cover the same three values.
 */
#include "platform/digest.h"

#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include <cstring>

namespace plat::digest {

namespace {

const EVP_MD* mdOf(Hash hash) {
  switch (hash) {
    case Hash::Sha256:
      return EVP_sha256();
    case Hash::Sha384:
      return EVP_sha384();
    case Hash::Sha512:
      return EVP_sha512();
  }
  // Reached only for a value outside the enumerators; it falls back to SHA-256 instead of
  // returning null.
  return EVP_sha256();
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<Hash> HashFromName(std::string_view name) {
  if (name == "SHA-256") return Hash::Sha256;
  if (name == "SHA-384") return Hash::Sha384;
  if (name == "SHA-512") return Hash::Sha512;
  return std::nullopt;
}

const char* HashName(Hash hash) {
  switch (hash) {
    case Hash::Sha256:
      return "SHA-256";
    case Hash::Sha384:
      return "SHA-384";
    case Hash::Sha512:
      return "SHA-512";
  }
  return "SHA-256";
}

size_t HashSize(Hash hash) { return static_cast<size_t>(EVP_MD_get_size(mdOf(hash))); }

std::vector<uint8_t> Compute(Hash hash, const void* data, size_t size) {
  std::vector<uint8_t> out(HashSize(hash));
  unsigned int n = 0;
  // On failure the result is empty, which callers can tell apart from any real digest; otherwise
  // it is trimmed to the length OpenSSL wrote.
  if (EVP_Digest(data, size, out.data(), &n, mdOf(hash), nullptr) != 1) return {};
  out.resize(n);
  return out;
}

std::vector<uint8_t> DigestInfo(Hash hash, const std::vector<uint8_t>& digest) {
  // SEQUENCE { SEQUENCE { OID, NULL }, OCTET STRING digest } (RFC 8017 9.2).
  static const uint8_t kSha256[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                    0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  static const uint8_t kSha384[] = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                    0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
  static const uint8_t kSha512[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                    0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
  const uint8_t* prefix = kSha256;
  if (hash == Hash::Sha384) prefix = kSha384;
  if (hash == Hash::Sha512) prefix = kSha512;
  std::vector<uint8_t> out;
  out.reserve(sizeof kSha256 + digest.size());
  // All three prefix tables have the same length, so sizeof kSha256 bounds the copy for whichever
  // table was chosen.
  for (size_t i = 0; i < sizeof kSha256; ++i) out.push_back(prefix[i]);
  for (uint8_t b : digest) out.push_back(b);
  return out;
}

std::optional<std::vector<uint8_t>> Base64Decode(std::string_view text) {
  // Only padded text is accepted, with no whitespace or line breaks; empty text gives an empty
  // vector.
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + static_cast<size_t>(k)];
      // '=' counts as padding only in the final quad, and only in its last two positions; e.g.
      // "QQ==" gives pad 2 and the single byte 0x41.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      // A data character after '=' is refused, e.g. "QQ=A".
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = base64Value(c);
      if (v[k] < 0) return std::nullopt;
    }
    const uint32_t bits =
        (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    // Bits the padding leaves unused must be zero: one text per byte string.
    if ((pad == 1 && (bits & 0xFF)) || (pad == 2 && (bits & 0xFFFF))) return std::nullopt;
    out.push_back(static_cast<uint8_t>(bits >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(bits >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(bits));
  }
  return out;
}

PublicKeyFacts KeyOfCertificate(const std::vector<uint8_t>& der) {
  PublicKeyFacts facts;
  const unsigned char* p = der.data();
  // d2i_X509 advances p; if parsing fails, the default facts are returned.
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert) return facts;
  // The key is still owned by cert, so it is not freed here and is no longer used after X509_free.
  if (EVP_PKEY* key = X509_get0_pubkey(cert)) {
    facts.bits = EVP_PKEY_get_bits(key);
    if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
      facts.kind = KeyKind::Rsa;
    } else if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC) {
      char group[64] = {};
      size_t len = 0;
      // Only these three group names set a kind; any other EC group keeps the default kind, though
      // its bit count is already filled in.
      if (EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, &len) == 1) {
        if (std::strcmp(group, "prime256v1") == 0) facts.kind = KeyKind::EcP256;
        if (std::strcmp(group, "secp384r1") == 0) facts.kind = KeyKind::EcP384;
        if (std::strcmp(group, "secp521r1") == 0) facts.kind = KeyKind::EcP521;
      }
    }
  }
  X509_free(cert);
  return facts;
}

}  // namespace plat::digest
