/*
 * Turns settings text into a "KS1:"-prefixed hex form by XOR with a position-dependent mask, and
 * back. It also hashes with OpenSSL's MD5 and derives a card key from the digest bytes whose two
 * nibbles are both decimal digits, rehashing the digest until enough are collected. DeriveCardKey
 * first decides whether the text is accepted at all.
 */
#include "platform/cardkey.h"

#include <openssl/evp.h>

#include <cstring>

#include "platform/secure.h"

namespace plat {
namespace {

// For example, 0x47 passes and 0x4A does not.
bool isBcdByte(uint8_t b) { return (b >> 4) <= 9 && (b & 0x0F) <= 9; }

constexpr std::string_view kScramblePrefix = "KS1:";

// The sum wraps to a byte: position 0 uses 0x6B and position 1 uses 0xA0.
uint8_t scrambleMask(size_t i) { return static_cast<uint8_t>(0x6B + 0x35 * i); }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string ScrambleSetting(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out(kScramblePrefix);
  for (size_t i = 0; i < text.size(); ++i) {
    const uint8_t b = static_cast<uint8_t>(text[i]) ^ scrambleMask(i);
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

bool UnscrambleSetting(std::string_view scrambled, SecureString& out) {
  // out starts empty, and every failure wipes what was decoded so far, so no partial secret is
  // left; a bare prefix decodes to an empty string and succeeds.
  out.Wipe();
  if (scrambled.substr(0, kScramblePrefix.size()) != kScramblePrefix) return false;
  const std::string_view hex = scrambled.substr(kScramblePrefix.size());
  if (hex.size() % 2 != 0) return false;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size() / 2; ++i) {
    const int hi = hexValue(hex[2 * i]), lo = hexValue(hex[2 * i + 1]);
    const uint8_t b = static_cast<uint8_t>(((hi << 4) | lo) ^ scrambleMask(i));
    // A bad hex digit or a decoded NUL rejects the whole value.
    if (hi < 0 || lo < 0 || b == 0) {
      out.Wipe();
      return false;
    }
    out.push_back(static_cast<char>(b));
  }
  return true;
}

bool Md5(const void* data, size_t length, uint8_t digest[kMd5Size]) {
  if (!digest || (!data && length != 0)) return false;
  // EVP_Digest gets a valid pointer even when empty input comes as null with length 0.
  static const uint8_t empty = 0;
  unsigned int n = 0;
  return EVP_Digest(data ? data : &empty, length, digest, &n, EVP_md5(), nullptr) == 1 &&
         n == kMd5Size;
}

bool DeriveCardKeyBytes(const uint8_t* data, size_t length, uint8_t key[kCardKeySize]) {
  if (!key) return false;
  uint8_t out[kCardKeySize];
  uint8_t digest[kMd5Size];
  size_t have = 0;
  bool ok = Md5(data, length, digest);
  // About six usable bytes come out of each digest; 4096 rounds without a key
  // would mean a cycle of digests without decimal bytes, so give up there
  // rather than spin.
  for (int round = 0; ok && round < 4096 && have < kCardKeySize; ++round) {
    for (size_t i = 0; i < kMd5Size && have < kCardKeySize; ++i)
      if (isBcdByte(digest[i])) out[have++] = digest[i];
    if (have < kCardKeySize) {
      uint8_t next[kMd5Size];
      // Each further round hashes the previous digest itself, not the input.
      ok = Md5(digest, kMd5Size, next);
      std::memcpy(digest, next, kMd5Size);
      SecureZero(next, sizeof next);
    }
  }
  // Too few bytes after the round limit is a failure, and key is written only on success, never
  // partly.
  ok = ok && have == kCardKeySize;
  if (ok) std::memcpy(key, out, kCardKeySize);
  SecureZero(out, sizeof out);
  SecureZero(digest, sizeof digest);
  return ok;
}

int DeriveCardKey(std::string_view text, const CardKeySeeds& seeds, uint8_t key[kCardKeySize]) {
  if (!key) return 1;
  // Any text of 6 to 20 bytes is accepted; a text of another length only if it equals the factory
  // seed or starts with the second seed's first kSecondSeedPrefix characters. Returns 0 on
  // success, 1 otherwise.
  bool accepted = text.size() >= 6 && text.size() <= 20;
  if (!seeds.factorySeed.empty() && text == seeds.factorySeed) accepted = true;
  if (!seeds.secondSeed.empty()) {
    // A second seed shorter than the prefix is compared whole.
    const std::string_view prefix = seeds.secondSeed.substr(0, kSecondSeedPrefix);
    if (text.substr(0, prefix.size()) == prefix) accepted = true;
  }
  if (!accepted) return 1;
  return DeriveCardKeyBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size(), key) ? 0
                                                                                             : 1;
}

}  // namespace plat
