#include "softcard/derive_card_key.h"

#include "platform/cardkey.h"

// The chip must derive exactly the keys a host sends, so both use the one
// derivation in platform.
namespace softcard {

static_assert(kCardKeySize == plat::kCardKeySize);

bool DeriveCardKeyBytes(const uint8_t* data, size_t length, uint8_t key[kCardKeySize]) {
  return plat::DeriveCardKeyBytes(data, length, key);
}

int DeriveCardKey(const char* text, uint8_t key[kCardKeySize], const SeedTexts& seeds) {
  if (!text || !key) return 1;
  return plat::DeriveCardKey(text, plat::CardKeySeeds{seeds.factorySeed, seeds.secondSeed}, key);
}

}  // namespace softcard
