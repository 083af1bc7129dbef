/*
 * Runs DES or triple DES in ECB mode over whole blocks through libcrypto's EVP interface. DesEcb
 * checks its arguments, fetches the cipher that matches the key length, and runs it with padding
 * off. The result goes into a wiped-on-free buffer and is copied to out only on success, so out
 * may alias in and is left untouched on failure.
 */
#include "des_util.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <climits>
#include <vector>

#include "platform/secure.h"

namespace opalgate {
namespace {

// Single DES lives in the legacy provider. It gets a library context of its
// own so loading it never changes what the host process's default context
// offers.
EVP_CIPHER* fetchCipher(size_t keyLength) {
  // A null library context means the default one; it serves both triple DES variants.
  if (keyLength == 16) return EVP_CIPHER_fetch(nullptr, "DES-EDE-ECB", nullptr);
  if (keyLength == 24) return EVP_CIPHER_fetch(nullptr, "DES-EDE3-ECB", nullptr);
  // Built once per process; if either provider fails to load, the context stays null and every
  // later single-DES call fails.
  static OSSL_LIB_CTX* legacyContext = [] {
    OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    if (ctx && (!OSSL_PROVIDER_load(ctx, "legacy") || !OSSL_PROVIDER_load(ctx, "default"))) {
      OSSL_LIB_CTX_free(ctx);
      ctx = nullptr;
    }
    return ctx;
  }();
  if (!legacyContext) return nullptr;
  return EVP_CIPHER_fetch(legacyContext, "DES-ECB", nullptr);
}

}  // namespace

uint32_t DesEcb(const uint8_t* key, size_t keyLength, const uint8_t* in, size_t length,
                uint8_t* out, int mode) {
  if (mode != kDesEncrypt && mode != kDesDecrypt) return kDesBadArgument;
  if (keyLength != 8 && keyLength != 16 && keyLength != 24) return kDesBadArgument;
  // The bound keeps length + 8 within int, as the EVP calls take an int length.
  if (length % 8 != 0 || length > INT_MAX - 8) return kDesBadArgument;
  if (!key || (length && (!in || !out))) return kDesBadArgument;
  // An empty input succeeds at once without touching in or out.
  if (length == 0) return 0;

  EVP_CIPHER* cipher = fetchCipher(keyLength);
  EVP_CIPHER_CTX* ctx = cipher ? EVP_CIPHER_CTX_new() : nullptr;
  // One extra block leaves room for whatever EVP_CipherFinal_ex writes.
  std::vector<uint8_t, plat::SecureAllocator<uint8_t>> buffer(length + 8);
  int n1 = 0, n2 = 0;
  // kDesEncrypt (0) maps to EVP's encrypt flag 1, and kDesDecrypt to 0.
  const bool ok =
      ctx &&
      EVP_CipherInit_ex2(ctx, cipher, key, nullptr, mode == kDesEncrypt ? 1 : 0, nullptr) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
      EVP_CipherUpdate(ctx, buffer.data(), &n1, in, static_cast<int>(length)) == 1 &&
      EVP_CipherFinal_ex(ctx, buffer.data() + n1, &n2) == 1 &&
      static_cast<size_t>(n1 + n2) == length;
  // Both free calls accept null, so this also runs after an earlier step failed.
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  if (!ok) return kDesFailed;
  // The copy comes only after all input has been read, so in and out may be the same buffer.
  for (size_t i = 0; i < length; ++i) out[i] = buffer[i];
  return 0;
}

}  // namespace opalgate
