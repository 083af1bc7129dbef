// Card keys from PIN texts: the 6-byte administrator keys a token keeps for
// the factory seed text and for the SO PIN text, and that a host sends in its
// administrator VERIFY commands. Shared by the control and the soft chip so
// both sides derive exactly the same key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/secure.h"

namespace plat {

inline constexpr size_t kCardKeySize = 6;
inline constexpr size_t kMd5Size = 16;
// Characters of the second seed text that a text must start with.
inline constexpr size_t kSecondSeedPrefix = 15;

// Texts accepted besides PIN-length texts. Both come from the deployment's
// settings; empty means none configured.
struct CardKeySeeds {
  std::string_view factorySeed;
  std::string_view secondSeed;
};

// MD5 of `length` bytes into `digest`; false when libcrypto fails.
bool Md5(const void* data, size_t length, uint8_t digest[kMd5Size]);

// The digest walk alone: digest the input, keep every digest byte whose two
// nibbles are both 0-9, digest the digest again until six bytes are
// collected. False only when no key came out within a generous bound.
bool DeriveCardKeyBytes(const uint8_t* data, size_t length, uint8_t key[kCardKeySize]);

// 0 when `text` is accepted (the factory seed text, a text starting with the
// first 15 characters of the second seed text, or 6 to 20 characters long)
// and the key was derived; 1 otherwise. `key` is written only on success.
int DeriveCardKey(std::string_view text, const CardKeySeeds& seeds, uint8_t key[kCardKeySize]);

// Settings that must not sit in a file as readable text (default PINs, seed
// texts) are kept in a scrambled form: "KS1:" then, in upper-case hex, each
// byte i of the text XOR ((0x6B + 0x35 * i) mod 256). It only keeps the values
// from being read at a glance; the file's permissions protect them.
std::string ScrambleSetting(std::string_view text);
// The text of a scrambled value; false (out emptied) for a value that is not
// of that form or that holds a NUL.
bool UnscrambleSetting(std::string_view scrambled, SecureString& out);

}  // namespace plat
