/*
 * Carries out the key commands of a software smart card: setting the security environment,
 * signing, deciphering, internal authentication, key generation and public key reads, key
 * deletion, PIN reset, and handing out long answers in parts. ProcessKeyCommand splits the header
 * and the Lc data, drops any pending answer and any broken decipher chain, and then dispatches to
 * one handler per command. The handlers share the ChipSession, which holds the chosen key
 * reference and algorithm, the verification flags, the seal key, the decipher chain and the
 * pending answer. They also share the TokenImage, which holds the containers, their stored keys
 * and the certificate files. A security environment must be set before signing or deciphering, and
 * user verification with a seal key must come first so that a private key can be unsealed.
 */
#include "key_commands.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

#include "ksapdu/apdu.h"
#include "ksapdu/pin_rule.h"
#include "softcard/key_store.h"

namespace softcard {

namespace {

// Largest data part sent in one short APDU answer; anything past it waits in the session for GET
// RESPONSE.
constexpr size_t kMaxAnswer = 256;

// Frees the context on every early return of sign and decipher.
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;

// Lc and data, then an optional Le (ignored).
bool commandData(const uint8_t* body, size_t n, const uint8_t*& data, size_t& length) {
  // An empty body means the command has no data and no Le.
  if (n == 0) {
    data = body;
    length = 0;
    return true;
  }
  // Short APDU only: a body of 03 AA BB CC (n = 4 = 1 + 3) is accepted, and so is the same body
  // with a trailing Le (n = 5 = 2 + 3); any other length is rejected.
  const size_t lc = body[0];
  if (n != 1 + lc && n != 2 + lc) return false;
  data = body + 1;
  length = lc;
  return true;
}

// A key reference names a container slot and its key: 1 exchange, 2 signature.
bool validKeyRef(uint8_t ref) {
  // The spec picks keys[spec - 1] in the slot's container, so only 1 and 2 are valid.
  const unsigned slot = ksapdu::KeyRefSlot(ref), keySpec = ksapdu::KeyRefSpec(ref);
  return slot < kContainerSlots && (keySpec == 1 || keySpec == 2);
}

StoredKey* findKey(TokenImage& im, uint8_t ref) {
  // The reference is checked before it is used as an index, so the array access stays in range.
  if (!im.mfPresent || !validKeyRef(ref)) return nullptr;
  StoredKey& k = im.containers[ksapdu::KeyRefSlot(ref)].keys[ksapdu::KeyRefSpec(ref) - 1];
  return k.present ? &k : nullptr;
}

bool isRsa(const StoredKey& k) {
  const unsigned char* p = k.publicKey.data();
  // The public key is stored as DER SubjectPublicKeyInfo; a key that does not parse counts as not
  // RSA.
  PkeyPtr pub(d2i_PUBKEY(nullptr, &p, static_cast<long>(k.publicKey.size())));
  return pub && EVP_PKEY_get_base_id(pub.get()) == EVP_PKEY_RSA;
}

// A null result also means "not a PSS algorithm", which manageSecurityEnvironment and sign use as
// a test.
const EVP_MD* pssHash(uint8_t algorithm) {
  switch (algorithm) {
    case ksapdu::kAlgRsaPssSha1:
      return EVP_sha1();
    case ksapdu::kAlgRsaPssSha256:
      return EVP_sha256();
    case ksapdu::kAlgRsaPssSha384:
      return EVP_sha384();
    case ksapdu::kAlgRsaPssSha512:
      return EVP_sha512();
    default:
      return nullptr;
  }
}

// Answers longer than a short APDU allows are handed out by GET RESPONSE.
uint16_t answer(ChipSession& s, std::vector<uint8_t> bytes, std::vector<uint8_t>& data) {
  // Example: a 300-byte answer returns 256 bytes now and leaves 44 pending, so the status low byte
  // is 0x2C; with 256 or more pending the low byte is 0.
  if (bytes.size() <= kMaxAnswer) {
    data = std::move(bytes);
    return SW_SUCCESS;
  }
  data.assign(bytes.begin(), bytes.begin() + kMaxAnswer);
  s.pendingAnswer.assign(bytes.begin() + kMaxAnswer, bytes.end());
  const size_t left = s.pendingAnswer.size();
  return static_cast<uint16_t>(SW_MORE_DATA_BASE | (left >= 256 ? 0 : left));
}

// A null result means the algorithm is not OAEP, and decipher then falls back to PKCS#1 v1.5.
const EVP_MD* oaepHash(uint8_t algorithm) {
  switch (algorithm) {
    case ksapdu::kAlgRsaOaepSha1:
      return EVP_sha1();
    case ksapdu::kAlgRsaOaepSha256:
      return EVP_sha256();
    default:
      return nullptr;
  }
}

// P2 B6 prepares signing and P2 B8 prepares deciphering; the data carries the key reference and
// the algorithm.
uint16_t manageSecurityEnvironment(TokenImage& im, ChipSession& s, uint8_t p1, uint8_t p2,
                                   const uint8_t* d, size_t n) {
  if (p1 != 0x41 || (p2 != 0xB6 && p2 != 0xB8)) return SW_WRONG_P1P2_FORM;
  const bool decipher = p2 == 0xB8;
  bool haveKey = false, haveAlg = false;
  uint8_t ref = 0, alg = 0;
  // The data must be a run of three-byte items, each with length 1: tag 84 gives the key reference
  // and tag 80 the algorithm, for example 84 01 ref 80 01 alg. A repeated tag keeps its last
  // value.
  for (size_t i = 0; i < n;) {
    if (n - i < 2 || d[i + 1] != 1 || n - i < 3) return SW_WRONG_DATA;
    if (d[i] == 0x84) {
      ref = d[i + 2];
      haveKey = true;
    } else if (d[i] == 0x80) {
      alg = d[i + 2];
      haveAlg = true;
    } else {
      return SW_WRONG_DATA;
    }
    i += 3;
  }
  // The old environment is dropped before validation, so a failed MSE leaves no environment in
  // force.
  s.securityEnvironmentSet = false;
  if (!haveKey || !haveAlg) return SW_WRONG_DATA;
  StoredKey* key = findKey(im, ref);
  if (!key) return SW_DATA_NOT_FOUND;
  const bool rsa = isRsa(*key);
  bool fits;
  if (decipher) {
    // Only exchange keys decrypt: a signature key never answers for a
    // ciphertext.
    fits = rsa && ksapdu::KeyRefSpec(ref) == 1 &&
           (alg == ksapdu::kAlgRsaPkcs1Decrypt || oaepHash(alg));
  } else {
    // ECDSA needs a non-RSA key; every other signing algorithm needs RSA with either the
    // DigestInfo algorithm or a PSS hash.
    fits = alg == ksapdu::kAlgEcdsa
               ? !rsa
               : rsa && (alg == ksapdu::kAlgRsaPkcs1DigestInfo || pssHash(alg));
  }
  if (!fits) return SW_WRONG_DATA;
  // Later signing and deciphering use only these saved values, together with the reference that
  // findKey resolves again.
  s.seKeyRef = ref;
  s.seAlgorithm = alg;
  s.seDecipher = decipher;
  s.securityEnvironmentSet = true;
  return SW_SUCCESS;
}

// r ‖ s, each as long as the group order, from a DER ECDSA signature.
bool rawEcdsa(const std::vector<uint8_t>& der, size_t half, std::vector<uint8_t>& out) {
  // half is the byte length of the group order; BN_bn2binpad pads with leading zeros and fails if
  // a value does not fit. For P-256, half is 32 and the result is 64 bytes.
  const unsigned char* p = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (!sig) return false;
  out.assign(2 * half, 0);
  const bool ok =
      BN_bn2binpad(ECDSA_SIG_get0_r(sig), out.data(), static_cast<int>(half)) > 0 &&
      BN_bn2binpad(ECDSA_SIG_get0_s(sig), out.data() + half, static_cast<int>(half)) > 0;
  ECDSA_SIG_free(sig);
  return ok;
}

uint16_t sign(const StoredKey& stored, const SealKey& sealKey, uint8_t algorithm, const uint8_t* d,
              size_t n, std::vector<uint8_t>& signature) {
  // Unsealing needs the session's seal key; on failure the status gives no diagnosis.
  PkeyPtr key = UnsealPrivateKey(stored, sealKey);
  if (!key) return SW_NO_DIAGNOSIS;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1) return SW_NO_DIAGNOSIS;
  const bool rsa = EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA;
  const size_t modulus = static_cast<size_t>(EVP_PKEY_get_size(key.get()));
  if (algorithm == ksapdu::kAlgEcdsa) {
    // For ECDSA the data is the hash itself, at most 64 bytes.
    if (rsa || n > 64) return SW_WRONG_DATA;
  } else if (const EVP_MD* md = pssHash(algorithm)) {
    // For PSS the data must be exactly one digest, for example 32 bytes with SHA-256. The salt is
    // as long as the digest, and MGF1 uses the same hash.
    if (!rsa || n != static_cast<size_t>(EVP_MD_get_size(md))) return SW_WRONG_DATA;
    if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), RSA_PSS_SALTLEN_DIGEST) != 1) {
      return SW_NO_DIAGNOSIS;
    }
  } else {
    // PKCS#1 v1.5 type 1 over the bytes as given (the DigestInfo, or any
    // data for INTERNAL AUTHENTICATE); at least 11 bytes of padding.
    if (!rsa || n + 11 > modulus) return SW_WRONG_DATA;
    if (algorithm == ksapdu::kAlgRsaPkcs1DigestInfo && !ksapdu::IsDigestInfo(d, n))
      return SW_WRONG_DATA;
    if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) return SW_NO_DIAGNOSIS;
  }
  size_t length = 0;
  // The first call reports the maximum length and the second call signs; the result is then shrunk
  // because a DER ECDSA signature varies in length.
  if (EVP_PKEY_sign(ctx.get(), nullptr, &length, d, n) != 1) return SW_NO_DIAGNOSIS;
  std::vector<uint8_t> out(length);
  if (EVP_PKEY_sign(ctx.get(), out.data(), &length, d, n) != 1) return SW_NO_DIAGNOSIS;
  out.resize(length);
  if (rsa) {
    signature = std::move(out);
    return SW_SUCCESS;
  }
  // The key size is rounded up to whole bytes: 256 bits give 32.
  const size_t half = static_cast<size_t>((EVP_PKEY_get_bits(key.get()) + 7) / 8);
  return rawEcdsa(out, half, signature) ? SW_SUCCESS : SW_NO_DIAGNOSIS;
}

// PKCS#1 v1.5 type 2 or OAEP decryption of a whole ciphertext.
uint16_t decipher(const StoredKey& stored, const SealKey& sealKey, uint8_t algorithm,
                  const uint8_t* d, size_t n, std::vector<uint8_t>& plain) {
  PkeyPtr key = UnsealPrivateKey(stored, sealKey);
  if (!key) return SW_NO_DIAGNOSIS;
  // The ciphertext must be exactly the modulus length, for example 256 bytes for RSA-2048.
  if (n != static_cast<size_t>(EVP_PKEY_get_size(key.get()))) return SW_WRONG_LENGTH;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1) return SW_NO_DIAGNOSIS;
  if (const EVP_MD* md = oaepHash(algorithm)) {
    if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), md) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) != 1) {
      return SW_NO_DIAGNOSIS;
    }
  } else if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    return SW_NO_DIAGNOSIS;
  }
  // A buffer the size of the ciphertext holds any plaintext. On failure it is wiped so that no
  // partial output stays behind.
  size_t length = n;
  plain.assign(n, 0);
  if (EVP_PKEY_decrypt(ctx.get(), plain.data(), &length, d, n) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    plain.clear();
    return SW_WRONG_DATA;
  }
  plain.resize(length);
  return SW_SUCCESS;
}

// PSO: DECIPHER. Parts with CLA 10 are collected; the last part (CLA 00)
// completes the chain: padding indicator 00, then the ciphertext.
uint16_t decipherCommand(TokenImage& im, ChipSession& s, bool chained, const uint8_t* d, size_t n,
                         std::vector<uint8_t>& data) {
  // The limit is the padding indicator plus 512 bytes, the ciphertext size of RSA-4096. An
  // overflow wipes the chain, so the whole chain must be sent again.
  if (s.chain.size() + n > 1 + 512) {
    OPENSSL_cleanse(s.chain.data(), s.chain.size());
    s.chain.clear();
    return SW_WRONG_LENGTH;
  }
  s.chain.insert(s.chain.end(), d, d + n);
  // A part with CLA 10 is only stored and answered with success; decryption waits for the last
  // part.
  if (chained) return SW_SUCCESS;
  // The chain is taken out and cleared, so the next command starts a new chain whatever happens
  // below.
  std::vector<uint8_t> all = std::move(s.chain);
  s.chain.clear();
  // The data needs the indicator 00 and at least one ciphertext byte.
  if (all.size() < 2 || all[0] != 0x00) return SW_WRONG_DATA;
  // An environment prepared for signing cannot decipher.
  if (!s.securityEnvironmentSet || !s.seDecipher) return SW_CONDITIONS_NOT_SATISFIED;
  if (!s.userVerified || s.sealKey.empty()) return SW_SECURITY_STATUS;
  StoredKey* key = findKey(im, s.seKeyRef);
  if (!key) return SW_DATA_NOT_FOUND;
  std::vector<uint8_t> plain;
  const uint16_t sw =
      decipher(*key, s.sealKey, s.seAlgorithm, all.data() + 1, all.size() - 1, plain);
  if (sw != SW_SUCCESS) return sw;
  // plain is passed as an lvalue, so answer receives a copy; the local plaintext is wiped
  // afterwards.
  const uint16_t out = answer(s, plain, data);
  OPENSSL_cleanse(plain.data(), plain.size());
  return out;
}

uint16_t computeSignature(TokenImage& im, ChipSession& s, uint8_t p1, uint8_t p2, const uint8_t* d,
                          size_t n, std::vector<uint8_t>& data) {
  // Only P1 9E with P2 9A is accepted, selecting the signature over the data.
  if (p1 != 0x9E || p2 != 0x9A) return SW_WRONG_P1P2_FORM;
  if (n == 0) return SW_WRONG_LENGTH;
  // The environment must exist and must have been prepared for signing.
  if (!s.securityEnvironmentSet || s.seDecipher) return SW_CONDITIONS_NOT_SATISFIED;
  if (!s.userVerified || s.sealKey.empty()) return SW_SECURITY_STATUS;
  StoredKey* key = findKey(im, s.seKeyRef);
  if (!key) return SW_DATA_NOT_FOUND;
  std::vector<uint8_t> signature;
  const uint16_t sw = sign(*key, s.sealKey, s.seAlgorithm, d, n, signature);
  if (sw != SW_SUCCESS) return sw;
  return answer(s, std::move(signature), data);
}

uint16_t internalAuthenticate(TokenImage& im, ChipSession& s, uint8_t p1, uint8_t p2,
                              const uint8_t* d, size_t n, std::vector<uint8_t>& data) {
  // P2 is the key reference itself, so no security environment is needed. Only RSA keys are
  // allowed.
  if (p1 != 0x00) return SW_WRONG_P1P2_FORM;
  if (n == 0) return SW_WRONG_LENGTH;
  StoredKey* key = findKey(im, p2);
  if (!key) return SW_DATA_NOT_FOUND;
  if (!isRsa(*key)) return SW_CONDITIONS_NOT_SATISFIED;
  if (!s.userVerified || s.sealKey.empty()) return SW_SECURITY_STATUS;
  std::vector<uint8_t> signature;
  // Algorithm 0 is used in place of an environment algorithm; the data is signed as given.
  const uint16_t sw = sign(*key, s.sealKey, 0, d, n, signature);
  if (sw != SW_SUCCESS) return sw;
  return answer(s, std::move(signature), data);
}

uint16_t generateKeyPair(TokenImage& im, ChipSession& s, uint8_t p1, uint8_t p2, const uint8_t* d,
                         size_t n, std::vector<uint8_t>& data, bool& changed) {
  if (p1 == 0x81) {  // read the public key
    if (n != 0) return SW_WRONG_LENGTH;
    StoredKey* key = findKey(im, p2);
    if (!key) return SW_DATA_NOT_FOUND;
    return answer(s, key->publicKey, data);
  }
  if (p1 == 0x82) {  // the key's facts: bit 0, made on this chip
    if (n != 0) return SW_WRONG_LENGTH;
    StoredKey* key = findKey(im, p2);
    if (!key) return SW_DATA_NOT_FOUND;
    // The answer is one byte: 1 if the key was generated on this chip, else 0.
    data = {static_cast<uint8_t>(key->local ? 1 : 0)};
    return SW_SUCCESS;
  }
  // P1 00 generates a new key pair into the slot and spec given by P2.
  if (p1 != 0x00) return SW_WRONG_P1P2_FORM;
  if (!validKeyRef(p2)) return SW_WRONG_P1P2_FORM;
  const unsigned slot = ksapdu::KeyRefSlot(p2), keySpec = ksapdu::KeyRefSpec(p2);
  // The data is a key type byte, optionally followed by a container name of up to 64 bytes.
  if (n < 1 || n > 1 + 64) return SW_WRONG_LENGTH;
  KeyType type;
  switch (d[0]) {
    case ksapdu::kKeyRsa2048:
      type = KeyType::Rsa2048;
      break;
    case ksapdu::kKeyRsa3072:
      type = KeyType::Rsa3072;
      break;
    case ksapdu::kKeyRsa4096:
      type = KeyType::Rsa4096;
      break;
    case ksapdu::kKeyEcP256:
      type = KeyType::EcP256;
      break;
    default:
      return SW_WRONG_DATA;
  }
  // The container DF must exist because its certificate files are checked below.
  if (!im.mfPresent || !im.FindDF(kFidContainerDF)) return SW_CONDITIONS_NOT_SATISFIED;
  Container& c = im.containers[slot];
  if (!c.inUse && n == 1) return SW_WRONG_DATA;  // a new container needs its name
  if (!s.userVerified || s.sealKey.empty()) return SW_SECURITY_STATUS;
  PkeyPtr key = GenerateKey(type);
  StoredKey stored;
  // The new private key is sealed under the session seal key, so generation needs a verified user.
  if (!key || !SealPrivateKey(key.get(), s.sealKey, true, stored)) return SW_NO_DIAGNOSIS;
  // An existing container keeps its name; a new one is reset and named from the bytes after the
  // type.
  if (!c.inUse) {
    c = Container{};
    c.inUse = true;
    c.name.assign(reinterpret_cast<const char*>(d + 1), n - 1);
  }
  // keyFlags gets the bit for the spec, 1 or 2, and this replaces any key already in the slot.
  c.keys[keySpec - 1] = std::move(stored);
  c.keyFlags |= static_cast<uint8_t>(keySpec);
  // The certificate of the old key no longer belongs to this one.
  DedicatedFile* df = im.FindDF(kFidContainerDF);
  auto it = df->efs.find(CertificateFid(slot, keySpec));
  if (it != df->efs.end()) {
    // The freed certificate bytes go back to the free size. The sum is done in 64 bits and capped
    // at totalSize.
    im.freeSize = static_cast<uint32_t>(
        std::min<uint64_t>(uint64_t{im.freeSize} + it->second.data.size(), im.totalSize));
    df->efs.erase(it);
  }
  // changed tells the caller that the token image was modified.
  changed = true;
  // The answer is the new DER public key, split through GET RESPONSE when it is long.
  return answer(s, c.keys[keySpec - 1].publicKey, data);
}

// DELETE KEY (80 E4 00 keyRef): the key, and its certificate with it; the
// container is free again once it holds neither.
uint16_t deleteKey(TokenImage& im, ChipSession& s, uint8_t p1, uint8_t p2, bool& changed) {
  // Only a valid key reference in P2 with P1 00 is accepted, and a verified user is required.
  if (p1 != 0x00 || !validKeyRef(p2)) return SW_WRONG_P1P2_FORM;
  if (!s.userVerified) return SW_SECURITY_STATUS;
  StoredKey* key = findKey(im, p2);
  if (!key) return SW_DATA_NOT_FOUND;
  const unsigned slot = ksapdu::KeyRefSlot(p2), keySpec = ksapdu::KeyRefSpec(p2);
  Container& c = im.containers[slot];
  // The sealed private key bytes are wiped before the slot is reset.
  if (!key->sealed.empty()) OPENSSL_cleanse(key->sealed.data(), key->sealed.size());
  *key = StoredKey{};
  c.keyFlags &= static_cast<uint8_t>(~keySpec);
  DedicatedFile* df = im.FindDF(kFidContainerDF);
  bool certificateLeft = false;
  // Both certificate files of the slot are checked: only the deleted key's file is removed, and
  // the other file is recorded as still present.
  for (unsigned spec = 1; df && spec <= 2; ++spec) {
    auto it = df->efs.find(CertificateFid(slot, spec));
    if (it == df->efs.end()) continue;
    if (spec != keySpec) {
      certificateLeft = true;
      continue;
    }
    im.freeSize = static_cast<uint32_t>(
        std::min<uint64_t>(uint64_t{im.freeSize} + it->second.data.size(), im.totalSize));
    df->efs.erase(it);
  }
  // Resetting the container also clears its name and flags.
  if (!c.keys[0].present && !c.keys[1].present && !certificateLeft) c = Container{};
  // An environment that names the deleted key can no longer be used.
  if (s.seKeyRef == p2) s.securityEnvironmentSet = false;
  changed = true;
  return SW_SUCCESS;
}

// RESET RETRY COUNTER (00 2C 02 01 Lc newPin) after an SO VERIFY: a new
// user PIN with a full counter. The keys are sealed under the old PIN, which
// the SO does not know: while the chip holds a key it refuses (6985) rather
// than lose them.
uint16_t resetRetryCounter(TokenImage& im, ChipSession& s, uint8_t p1, uint8_t p2, const uint8_t* d,
                           size_t n, bool& changed) {
  // P1 02 with the user reference in P2 is required, and the SO must be verified.
  if (p1 != 0x02 || p2 != ksapdu::kRefUser) return SW_WRONG_P1P2_FORM;
  if (!s.soVerified) return SW_SECURITY_STATUS;
  if (!im.userPin.present) return SW_DATA_NOT_FOUND;
  if (!ksapdu::PinAcceptable(d, n)) return SW_WRONG_DATA;
  // The reset is refused if any container holds any key.
  for (const Container& c : im.containers) {
    if (c.keys[0].present || c.keys[1].present) return SW_CONDITIONS_NOT_SATISFIED;
  }
  // The PIN is set on a copy, so a failed Set leaves the old PIN in place; the retry limit and the
  // iteration count are carried over.
  Credential replacement = im.userPin;
  if (!replacement.Set(d, n, im.userPin.maxRetries, im.userPin.iterations)) return SW_NO_DIAGNOSIS;
  im.userPin = std::move(replacement);
  // The session loses user verification and its seal key, so the new PIN must be verified before
  // the next key use.
  s.userVerified = false;
  s.sealKey.Clear();
  changed = true;
  return SW_SUCCESS;
}

uint16_t getResponse(ChipSession& s, uint8_t p1, uint8_t p2, const uint8_t* body, size_t n,
                     std::vector<uint8_t>& data) {
  // P1 and P2 must be 00, and the body may hold only the Le byte.
  if (p1 != 0 || p2 != 0) return SW_WRONG_P1P2_FORM;
  if (n > 1) return SW_WRONG_LENGTH;
  if (s.pendingAnswer.empty()) return SW_CONDITIONS_NOT_SATISFIED;
  // An Le that is absent or 00 means 256. Example: with 300 bytes pending and no Le, 256 bytes are
  // sent and the status low byte shows 44 remaining.
  const size_t le = n == 1 && body[0] ? body[0] : 256;
  const size_t take = std::min(le, s.pendingAnswer.size());
  data.assign(s.pendingAnswer.begin(), s.pendingAnswer.begin() + take);
  s.pendingAnswer.erase(s.pendingAnswer.begin(), s.pendingAnswer.begin() + take);
  const size_t left = s.pendingAnswer.size();
  if (left == 0) return SW_SUCCESS;
  return static_cast<uint16_t>(SW_MORE_DATA_BASE | (left >= 256 ? 0 : left));
}

}  // namespace

// CLA 10 is admitted only for INS 2A (chained decipher parts), and CLA 80 only for E4 (DELETE
// KEY).
bool IsKeyCommand(uint8_t cla, uint8_t ins) {
  return (cla == 0x00 && (ins == 0x22 || ins == 0x2A || ins == 0x88 || ins == 0x46 || ins == 0xC0 ||
                          ins == 0x2C)) ||
         (cla == 0x10 && ins == 0x2A) || (cla == 0x80 && ins == 0xE4);
}

// Expects at least the four header bytes, because length - 4 is unsigned.
uint16_t ProcessKeyCommand(TokenImage& im, ChipSession& s, const uint8_t* command, size_t length,
                           std::vector<uint8_t>& data, bool& changed) {
  const uint8_t cla = command[0], ins = command[1], p1 = command[2], p2 = command[3];
  const uint8_t* body = command + 4;
  const size_t bodyLength = length - 4;
  // GET RESPONSE is handled first because every other command discards the pending answer.
  if (ins == 0xC0) return getResponse(s, p1, p2, body, bodyLength, data);
  s.pendingAnswer.clear();
  // A decipher part is INS 2A with P1 80 and P2 86, under either CLA 00 or CLA 10.
  const bool decipherPart = ins == 0x2A && p1 == 0x80 && p2 == 0x86;
  if (!decipherPart && !s.chain.empty()) {  // any other command breaks a chain
    OPENSSL_cleanse(s.chain.data(), s.chain.size());
    s.chain.clear();
  }
  if (cla == 0x10 && !decipherPart) return SW_CLA_NOT_SUPPORTED;
  // The instruction is not checked again here; this relies on IsKeyCommand admitting only E4 under
  // CLA 80.
  if (cla == 0x80) return deleteKey(im, s, p1, p2, changed);
  const uint8_t* d = nullptr;
  size_t n = 0;
  // Reading a public key, or the key's facts, sends only an Le byte. A nonzero byte fails
  // commandData and is allowed through here; a zero byte parses as Lc 0.
  const bool readOnly = ins == 0x46 && (p1 == 0x81 || p1 == 0x82);
  if (!commandData(body, bodyLength, d, n)) {
    // READ PUBLIC KEY and the key's facts carry only an Le byte.
    if (!(readOnly && bodyLength == 1)) return SW_WRONG_LENGTH;
    n = 0;
  } else if (readOnly && bodyLength == 1) {
    n = 0;  // the single byte was Le, not Lc
  }
  // CLA 10 marks a part that more parts will follow.
  if (decipherPart) return decipherCommand(im, s, cla == 0x10, d, n, data);
  if (ins == 0x2C) return resetRetryCounter(im, s, p1, p2, d, n, changed);
  switch (ins) {
    case 0x22:
      return manageSecurityEnvironment(im, s, p1, p2, d, n);
    case 0x2A:
      return computeSignature(im, s, p1, p2, d, n, data);
    case 0x88:
      return internalAuthenticate(im, s, p1, p2, d, n, data);
    case 0x46:
      return generateKeyPair(im, s, p1, p2, d, n, data, changed);
  }
  // Reached only by instructions that IsKeyCommand does not admit.
  return SW_INS_NOT_SUPPORTED;
}

}  // namespace softcard
