// Private keys as the chip keeps them. No command reads a private key; in the
// image each one is sealed (AES-256-GCM) under a key the chip derives from the
// user PIN when it is verified, so the image file alone does not give a key
// away either. The public half is kept in the clear.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "softcard/token_image.h"

namespace softcard {

constexpr size_t kSealKeySize = 32;

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// A 32-byte sealing key in a block of its own that is left out of core dumps
// (plat::SecureAllocate), wiped when it goes: it lives in the process of
// every program that holds a connection to a virtual token.
class SealKey {
 public:
  SealKey();
  SealKey(const SealKey&) = delete;
  SealKey& operator=(const SealKey&) = delete;
  ~SealKey();
  void Clear();
  bool empty() const { return !set_; }
  const uint8_t* data() const { return bytes_; }
  uint8_t* data() { return bytes_; }
  void MarkSet() { set_ = true; }

 private:
  uint8_t* bytes_;
  bool set_ = false;
};

// The sealing key of `image` for the user PIN `pin`. A scrypt PIN gives the
// second half of its own derivation (one derivation per login); a PBKDF2
// PIN of an older image, PBKDF2-SHA256 with a salt of the token's own (its
// hardware serial) and the PIN's iteration count.
bool DeriveSealKey(const TokenImage& image, const uint8_t* pin, size_t length, SealKey& out);
// The same for a user PIN credential not yet in the image (a PIN change).
bool DeriveSealKey(const Credential& userPin, const std::array<uint8_t, 8>& serial,
                   const uint8_t* pin, size_t length, SealKey& out);

// Key types the chip makes and holds.
enum class KeyType { Rsa2048, Rsa3072, Rsa4096, EcP256 };
PkeyPtr GenerateKey(KeyType type);
// The key type of an existing key, nullopt for any other (imports).
std::optional<KeyType> KeyTypeOf(EVP_PKEY* key);

// Keys the chip takes in at creation: RSA of 1024 to 4096 bits, EC P-256.
// It generates only the sizes of KeyType itself.
bool HoldableKey(EVP_PKEY* key);

// Seals `key` into `out` (public half, sealed PKCS#8); `local` records that
// it was made on the chip.
bool SealPrivateKey(EVP_PKEY* key, const SealKey& sealKey, bool local, StoredKey& out);
PkeyPtr UnsealPrivateKey(const StoredKey& stored, const SealKey& sealKey);

// Seals every key of the image again under `to` (the user PIN changed).
// Nothing changes unless every key opens under `from`.
bool ResealKeys(TokenImage& image, const SealKey& from, const SealKey& to);

}  // namespace softcard
