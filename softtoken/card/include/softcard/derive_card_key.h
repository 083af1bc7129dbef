// Card keys from PIN texts: the 6-byte administrator keys that the chip keeps
// for the factory seed text and for the SO PIN text, and that a host sends in
// the administrator VERIFY commands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace softcard {

constexpr size_t kCardKeySize = 6;

// Texts that DeriveCardKey accepts besides PIN-length texts. Both come from
// the deployment's settings; empty means "none configured".
struct SeedTexts {
  std::string_view factorySeed;
  std::string_view secondSeed;
};

// The MD5 walk: digest the input, keep every digest byte whose two nibbles are
// both 0-9, digest the digest again until six bytes are collected. The key is
// 12 decimal digits in packed BCD. False only if the walk did not finish within
// a generous bound (never seen; it keeps a hostile input from spinning).
bool DeriveCardKeyBytes(const uint8_t* data, size_t length, uint8_t key[kCardKeySize]);

// 0 when `text` is accepted (the factory seed text, a text starting with the
// first 15 characters of the second seed text, or 6 to 20 characters long) and
// the key was derived; 1 otherwise (also for a null text). `key` is only
// written on success.
int DeriveCardKey(const char* text, uint8_t key[kCardKeySize], const SeedTexts& seeds = {});

}  // namespace softcard
