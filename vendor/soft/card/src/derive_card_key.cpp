/*
 * Derives a fixed-size card key from a text by hashing it with MD5, keeping only digest bytes
 * whose two nibbles are both 0–9, and re-hashing the digest until enough bytes are collected.
 * DeriveCardKey first accepts the text by its length or by a match with one of the seeds.
 */
#include "softcard/derive_card_key.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

namespace softcard {

namespace {

// 0x47 qualifies; 0x4A and 0xA3 do not, since one nibble is above 9.
bool isBcdByte(uint8_t b) { return (b >> 4) <= 9 && (b & 0x0F) <= 9; }

}  // namespace

bool DeriveCardKeyBytes(const uint8_t* data, size_t length, uint8_t key[kCardKeySize]) {
  // Empty input is allowed only as length 0, which hashes the empty message.
  if (!key || (!data && length != 0)) return false;
  uint8_t out[kCardKeySize];
  size_t have = 0;
  uint8_t digest[16];
  unsigned int digestLength = 0;
  if (EVP_Digest(data, length, digest, &digestLength, EVP_md5(), nullptr) != 1) return false;
  // About six usable bytes come out of each digest; 4096 rounds without
  // finishing would mean a cycle of digests without decimal bytes.
  for (int round = 0; round < 4096; ++round) {
    // Bytes are taken in digest order across rounds, and the loop stops as soon as the key is
    // full, so later qualifying bytes are ignored.
    for (unsigned int i = 0; i < digestLength && have < kCardKeySize; ++i) {
      if (isBcdByte(digest[i])) out[have++] = digest[i];
    }
    if (have == kCardKeySize) {
      std::memcpy(key, out, kCardKeySize);
      OPENSSL_cleanse(out, sizeof out);
      OPENSSL_cleanse(digest, sizeof digest);
      return true;
    }
    uint8_t next[16];
    // Each round hashes the previous digest, never the original text.
    if (EVP_Digest(digest, digestLength, next, &digestLength, EVP_md5(), nullptr) != 1) break;
    std::memcpy(digest, next, sizeof digest);
    OPENSSL_cleanse(next, sizeof next);
  }
  OPENSSL_cleanse(out, sizeof out);
  OPENSSL_cleanse(digest, sizeof digest);
  return false;
}

int DeriveCardKey(const char* text, uint8_t key[kCardKeySize], const SeedTexts& seeds) {
  if (!text || !key) return 1;
  const std::string_view t(text);
  // Texts of 6 to 20 characters pass; a seed match below can admit a text of any length.
  bool accepted = t.size() >= 6 && t.size() <= 20;
  if (!seeds.factorySeed.empty() && t == seeds.factorySeed) accepted = true;
  // Only the first 15 characters are compared. A text shorter than 15 yields a shorter substring
  // and cannot match.
  if (seeds.secondSeed.size() >= 15 && t.substr(0, 15) == seeds.secondSeed.substr(0, 15)) {
    accepted = true;
  }
  if (!accepted) return 1;
  // The key is derived from the text bytes without its NUL. Returns 0 on success and 1 on refusal
  // or failure.
  return DeriveCardKeyBytes(reinterpret_cast<const uint8_t*>(t.data()), t.size(), key) ? 0 : 1;
}

}  // namespace softcard
