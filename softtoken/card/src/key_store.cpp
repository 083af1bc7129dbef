/*
 * Keeps each private key sealed under a key derived from the user PIN, using AES-256-GCM with the
 * key's public DER as additional data. A caller first derives a SealKey with DeriveSealKey, then
 * seals keys with SealPrivateKey or opens them with UnsealPrivateKey. A sealed blob is laid out as
 * a 12-byte IV, then the ciphertext of the PKCS#8 DER, then a 16-byte tag. ResealKeys moves every
 * key of an image from one seal key to another, and changes the image only when every key
 * succeeds.
 */
#include "softcard/key_store.h"

#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>

#include "platform/secure.h"

namespace softcard {

namespace {

// GCM ciphertext is as long as the plaintext, so a blob is exactly kIvSize + DER length + kTagSize
// bytes.
constexpr size_t kIvSize = 12;
constexpr size_t kTagSize = 16;
// Prefix of the PBKDF2 salt for the seal key; the hardware serial follows it, and the length
// excludes the terminating NUL.
constexpr char kSaltPrefix[] = "KS-KEY-SEAL";

// Lets unique_ptr free the cipher context on every return path of gcm.
struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// The public key is the additional data: a sealed key cannot be moved under
// another public key unnoticed.
bool gcm(bool encrypt, const SealKey& key, const uint8_t* iv, const std::vector<uint8_t>& aad,
         const uint8_t* in, size_t n, uint8_t* out, uint8_t* tag) {
  // One routine serves both directions; `encrypt` picks the Init and Update calls, and the tag is
  // written on encryption but read on decryption.
  std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  int len = 0;
  if ((encrypt ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), iv)
               : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), iv)) != 1) {
    return false;
  }
  // Passing a null output buffer to Update feeds the public key DER in as additional data only.
  if ((encrypt
           ? EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size()))
           : EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(),
                               static_cast<int>(aad.size()))) != 1) {
    return false;
  }
  if ((encrypt ? EVP_EncryptUpdate(ctx.get(), out, &len, in, static_cast<int>(n))
               : EVP_DecryptUpdate(ctx.get(), out, &len, in, static_cast<int>(n))) != 1) {
    return false;
  }
  if (encrypt) {
    return EVP_EncryptFinal_ex(ctx.get(), out + len, &len) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) == 1;
  }
  // The expected tag must be set before Final; Final fails when the tag or the additional data
  // does not match, so the caller sees false.
  return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), out + len, &len) == 1;
}

// Returns an empty vector when encoding fails, which SealPrivateKey treats as a refusal.
std::vector<uint8_t> publicDer(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(key, &der);
  if (n <= 0) return {};
  std::vector<uint8_t> out(der, der + n);
  OPENSSL_free(der);
  return out;
}

}  // namespace

// The key bytes sit in memory from the platform's secure allocator and start zeroed; `set_` stays
// false until MarkSet.
SealKey::SealKey() : bytes_(static_cast<uint8_t*>(plat::SecureAllocate(kSealKeySize))) {
  plat::SecureZero(bytes_, kSealKeySize);
}

SealKey::~SealKey() { plat::SecureFree(bytes_, kSealKeySize); }

void SealKey::Clear() {
  plat::SecureZero(bytes_, kSealKeySize);
  set_ = false;
}

// The seal key always differs from the stored PIN hash. With scrypt, the 64 derived bytes split in
// two: the first half is the stored hash and the second half is the seal key. Without scrypt,
// PBKDF2 runs over a different salt.
bool DeriveSealKey(const Credential& userPin, const std::array<uint8_t, 8>& serial,
                   const uint8_t* pin, size_t length, SealKey& out) {
  // Clearing first means every failed return leaves `out` empty, so later seal and unseal calls
  // refuse it.
  out.Clear();
  if (!userPin.present) return false;
  if (userPin.scrypt.n) {
    uint8_t derived[64];
    const bool ok = userPin.DeriveScrypt(pin, length, derived);
    if (ok) std::memcpy(out.data(), derived + 32, kSealKeySize);
    OPENSSL_cleanse(derived, sizeof derived);
    if (!ok) return false;
    out.MarkSet();
    return true;
  }
  // A credential with neither scrypt nor PBKDF2 iterations cannot yield a seal key.
  if (userPin.iterations == 0) return false;
  std::vector<uint8_t> salt(kSaltPrefix, kSaltPrefix + sizeof kSaltPrefix - 1);
  salt.insert(salt.end(), serial.begin(), serial.end());
  static const char empty = 0;
  // An empty PIN is passed as a pointer to a static byte, so PBKDF2 never gets a null password.
  const char* pass = length ? reinterpret_cast<const char*>(pin) : &empty;
  if (PKCS5_PBKDF2_HMAC(pass, static_cast<int>(length), salt.data(), static_cast<int>(salt.size()),
                        static_cast<int>(userPin.iterations), EVP_sha256(), kSealKeySize,
                        out.data()) != 1) {
    out.Clear();
    return false;
  }
  out.MarkSet();
  return true;
}

bool DeriveSealKey(const TokenImage& image, const uint8_t* pin, size_t length, SealKey& out) {
  return DeriveSealKey(image.userPin, image.hwSerial, pin, length, out);
}

// An enum value outside the listed cases yields a null key.
PkeyPtr GenerateKey(KeyType type) {
  switch (type) {
    case KeyType::Rsa2048:
      return PkeyPtr(EVP_RSA_gen(2048));
    case KeyType::Rsa3072:
      return PkeyPtr(EVP_RSA_gen(3072));
    case KeyType::Rsa4096:
      return PkeyPtr(EVP_RSA_gen(4096));
    case KeyType::EcP256:
      return PkeyPtr(EVP_EC_gen("P-256"));
  }
  return nullptr;
}

// Only exact sizes map to a type. A 1024-bit RSA key gives nullopt here even though HoldableKey
// accepts it.
std::optional<KeyType> KeyTypeOf(EVP_PKEY* key) {
  if (!key) return std::nullopt;
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
    switch (EVP_PKEY_get_bits(key)) {
      case 2048:
        return KeyType::Rsa2048;
      case 3072:
        return KeyType::Rsa3072;
      case 4096:
        return KeyType::Rsa4096;
      default:
        return std::nullopt;
    }
  }
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC) {
    char group[32] = {};
    size_t n = 0;
    // prime256v1 is OpenSSL's group name for P-256; any other curve gives nullopt.
    if (EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, &n) == 1 &&
        std::strcmp(group, "prime256v1") == 0) {
      return KeyType::EcP256;
    }
  }
  return std::nullopt;
}

bool HoldableKey(EVP_PKEY* key) {
  if (!key) return false;
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
    // Any RSA size from 1024 to 4096 bits can be held, not only the sizes GenerateKey makes.
    return EVP_PKEY_get_bits(key) >= 1024 && EVP_PKEY_get_bits(key) <= 4096;
  }
  return KeyTypeOf(key) == KeyType::EcP256;
}

bool SealPrivateKey(EVP_PKEY* key, const SealKey& sealKey, bool local, StoredKey& out) {
  if (!key || sealKey.empty() || !HoldableKey(key)) return false;
  std::vector<uint8_t> pub = publicDer(key);
  if (pub.empty()) return false;
  // PKCS#8, so the loader need not know the key type.
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
  if (!p8) return false;
  unsigned char* der = nullptr;
  const int m = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (m <= 0) return false;
  // For example, a 1200-byte DER gives a blob of 12 + 1200 + 16 = 1228 bytes.
  std::vector<uint8_t> sealed(kIvSize + static_cast<size_t>(m) + kTagSize);
  // A fresh random IV on each seal means the same key sealed twice gives different blobs.
  bool ok = RAND_bytes(sealed.data(), kIvSize) == 1 &&
            gcm(true, sealKey, sealed.data(), pub, der, static_cast<size_t>(m),
                sealed.data() + kIvSize, sealed.data() + kIvSize + m);
  // Wipes the plaintext DER before freeing it, on success and failure alike.
  OPENSSL_clear_free(der, static_cast<size_t>(m));
  if (!ok) return false;
  // `out` is written only after sealing succeeds, so on failure the caller's StoredKey is left as
  // it was.
  out.present = true;
  out.local = local;
  out.publicKey = std::move(pub);
  out.sealed = std::move(sealed);
  return true;
}

PkeyPtr UnsealPrivateKey(const StoredKey& stored, const SealKey& sealKey) {
  // A blob needs at least one ciphertext byte after the IV and tag, so 28 bytes or fewer is
  // refused.
  if (!stored.present || sealKey.empty() || stored.sealed.size() <= kIvSize + kTagSize)
    return nullptr;
  const size_t n = stored.sealed.size() - kIvSize - kTagSize;
  std::vector<uint8_t> plain(n);
  uint8_t tag[kTagSize];
  std::memcpy(tag, stored.sealed.data() + kIvSize + n, kTagSize);
  PkeyPtr key;
  // A wrong seal key, a changed blob or a swapped public key all fail the tag check, and a null
  // key is returned.
  if (gcm(false, sealKey, stored.sealed.data(), stored.publicKey, stored.sealed.data() + kIvSize, n,
          plain.data(), tag)) {
    const unsigned char* p = plain.data();
    PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(n));
    if (p8) {
      key.reset(EVP_PKCS82PKEY(p8));
      PKCS8_PRIV_KEY_INFO_free(p8);
    }
  }
  // The decrypted DER is wiped whether or not it parsed.
  OPENSSL_cleanse(plain.data(), plain.size());
  return key;
}

bool ResealKeys(TokenImage& image, const SealKey& from, const SealKey& to) {
  // Works on a copy of the containers, so a failure part way leaves `image` wholly on the old seal
  // key.
  auto containers = image.containers;
  for (Container& c : containers) {
    for (StoredKey& k : c.keys) {
      if (!k.present) continue;
      PkeyPtr key = UnsealPrivateKey(k, from);
      // Each key keeps its `local` flag, and its new seal overwrites the copy in place.
      if (!key || !SealPrivateKey(key.get(), to, k.local, k)) return false;
    }
  }
  image.containers = std::move(containers);
  return true;
}

}  // namespace softcard
