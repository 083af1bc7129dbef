// RSA-3072 and RSA-4096 keys in a test token, as the chip keeps them
// (sealed under the token's user PIN), made once per process.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "softcard/key_store.h"
#include "softcard/token_image.h"
#include "token_fixture.h"

namespace keytest {

// Puts an RSA-3072 key into container 0 (exchange, key reference 01) and an
// RSA-4096 key into container 1 (exchange, 11); answers each reference with
// its public key (SubjectPublicKeyInfo, DER): 422 and 550 bytes, both over
// the 256 bytes of one short answer.
inline std::vector<std::pair<uint8_t, std::vector<uint8_t>>> AddRsaKeys(softcard::TokenImage& im) {
  static const softcard::PkeyPtr k3072 = softcard::GenerateKey(softcard::KeyType::Rsa3072);
  static const softcard::PkeyPtr k4096 = softcard::GenerateKey(softcard::KeyType::Rsa4096);
  softcard::SealKey seal;
  softcard::DeriveSealKey(im, reinterpret_cast<const uint8_t*>(mwtest::kUserPin), 6, seal);
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> out;
  unsigned slot = 0;
  for (EVP_PKEY* key : {k3072.get(), k4096.get()}) {
    softcard::Container& c = im.containers[slot];
    c.inUse = true;
    c.keyFlags |= 1;
    if (c.name.empty()) c.name = "Key " + std::to_string(slot);
    softcard::SealPrivateKey(key, seal, true, c.keys[0]);
    out.emplace_back(static_cast<uint8_t>(slot << 4 | 1), c.keys[0].publicKey);
    ++slot;
  }
  return out;
}

}  // namespace keytest
