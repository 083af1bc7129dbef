// Sign, verify, decrypt, digest and random. Signing and decryption happen in
// the chip; verification, digests and encryption-free checks are done here
// with the object's public key, as a software-side module does. What each
// mechanism needs is its row in mechanisms.cpp.
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "module.h"

using namespace kp11;

namespace {

// Deleter for std::unique_ptr, so the key that checkSignature parses is freed on every return
// path, including the early error returns.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
// Deleter for the verify context in checkSignature, for the same reason as PkeyFree.
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// What a key must allow for each operation.
CK_ATTRIBUTE_TYPE permission(CK_FLAGS operation) {
  // Any operation other than sign or verify, including CKF_DECRYPT, maps to CKA_DECRYPT.
  switch (operation) {
    case CKF_SIGN:
      return CKA_SIGN;
    case CKF_VERIFY:
      return CKA_VERIFY;
    default:
      return CKA_DECRYPT;
  }
}

CK_RV startDigest(Operation& op, const HashFacts* hash) {
  // Creates a new hash context in op.digest. If allocation or initialisation fails, the whole
  // operation is reset and the result is CKR_HOST_MEMORY in both cases.
  op.digest.reset(EVP_MD_CTX_new());
  if (!op.digest || EVP_DigestInit_ex(op.digest.get(), hash->md(), nullptr) != 1) {
    op.Reset();
    return CKR_HOST_MEMORY;
  }
  return CKR_OK;
}

// Begins a sign, verify or decrypt operation with key `hKey`.
CK_RV startOperation(Module& m, Session& session, Slot& slot, Operation& op,
                     CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE hKey, CK_FLAGS operation) {
  if (!mechanism) return CKR_ARGUMENTS_BAD;
  if (op.active) return CKR_OPERATION_ACTIVE;
  CK_RV rv = loadObjects(m, session.slot, slot);
  if (rv != CKR_OK) return rv;
  const TokenObject* key = findObject(slot, hKey);
  if (!key || !visible(slot, *key)) return CKR_KEY_HANDLE_INVALID;
  const Mechanism* row = FindMechanism(mechanism->mechanism, operation);
  if (!row) return CKR_MECHANISM_INVALID;
  // The chip does sign and decrypt, so those need the private key object. Verify runs locally in
  // OpenSSL, so it needs the public key object.
  const CK_OBJECT_CLASS wanted = operation == CKF_VERIFY ? CKO_PUBLIC_KEY : CKO_PRIVATE_KEY;
  if (key->objectClass != wanted) return CKR_KEY_TYPE_INCONSISTENT;
  if (row->keyType != key->keyType) return CKR_KEY_TYPE_INCONSISTENT;
  if (!key->Flag(permission(operation))) return CKR_KEY_FUNCTION_NOT_PERMITTED;
  // Verify is the only operation allowed without a login, because it never sends anything to the
  // chip.
  if (operation != CKF_VERIFY && !slot.userLoggedIn()) return CKR_USER_NOT_LOGGED_IN;
  ChipAlgorithm chip;
  // ReadParameters fills `chip` from the caller's mechanism parameters before op.Reset, so a bad
  // parameter leaves the operation as it was.
  if ((rv = ReadParameters(*row, *mechanism, chip)) != CKR_OK) return rv;
  op.Reset();
  op.mechanism = row;
  op.chip = chip;
  op.key = hKey;
  op.keyRef = key->keyRef;
  // The key's signature size is used in three ways: as the exact signature length, as the exact
  // ciphertext length for decryption, and as the size reported for length queries.
  op.outputSize = key->signatureSize;
  if (operation == CKF_VERIFY) {
    auto it = key->attributes.find(CKA_PUBLIC_KEY_INFO);
    // A public key without CKA_PUBLIC_KEY_INFO cannot be checked. The operation stays inactive
    // because `active` is only set at the end.
    if (it == key->attributes.end()) return CKR_KEY_TYPE_INCONSISTENT;
    op.publicKey = it->second;
  }
  // Hashed rows start their digest now. Update calls then stream into the hash instead of being
  // buffered under the 512-byte cap in collect.
  if (row->input == Input::Hashed && (rv = startDigest(op, FindHash(row->hash))) != CKR_OK) {
    return rv;
  }
  op.active = true;
  return CKR_OK;
}

CK_RV collect(Operation& op, const uint8_t* data, size_t length) {
  // With a digest context, input of any length is hashed. Without one, bytes are buffered raw and
  // the 512-byte cap counts every part together. For example, two 300-byte updates fail on the
  // second one.
  if (op.digest) {
    return EVP_DigestUpdate(op.digest.get(), data, length) == 1 ? CKR_OK : CKR_FUNCTION_FAILED;
  }
  // RSA ciphertexts up to 4096 bits; everything else fits a short APDU.
  if (op.data.size() + length > 512) return CKR_DATA_LEN_RANGE;
  op.data.insert(op.data.end(), data, data + length);
  return CKR_OK;
}

// The bytes a signature covers, in the form the row names, and the chip's
// algorithm for them (0: INTERNAL AUTHENTICATE, PKCS#1 v1.5 over the bytes).
CK_RV signedInput(Operation& op, std::vector<uint8_t>& input, uint8_t& algorithm) {
  const Mechanism& row = *op.mechanism;
  algorithm = op.chip.algorithm;
  // For hashed rows, this finishes the digest and frees its context. This can happen only once per
  // operation, and every caller resets the operation afterwards. PKCS#1 rows wrap the digest in a
  // DigestInfo; PSS and ECDSA rows pass the bare digest.
  if (row.input == Input::Hashed) {
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(op.digest.get(), digest, &n) != 1) return CKR_FUNCTION_FAILED;
    op.digest.reset();
    if (row.padding == Padding::Pkcs1) {
      input = ksapdu::MakeDigestInfo(FindHash(row.hash)->digestInfo, digest, n);
    } else {
      input.assign(digest, digest + n);
    }
    return CKR_OK;
  }
  input = op.data;
  switch (row.padding) {
    case Padding::Pss:
      // Raw PSS expects data that is already hashed, with exactly the length of the parameter
      // hash, e.g. 32 bytes for SHA-256.
      return input.size() == op.chip.hash->length ? CKR_OK : CKR_DATA_LEN_RANGE;
    case Padding::Ecdsa:
      if (input.empty()) return CKR_DATA_LEN_RANGE;
      if (input.size() > 64) input.resize(64);  // ECDSA uses the leftmost bits only
      return CKR_OK;
    default:
      // Raw PKCS#1 v1.5 needs 11 bytes of padding room. With a 256-byte key, at most 245 bytes can
      // be signed, and empty input is refused.
      return input.empty() || input.size() + 11 > op.outputSize ? CKR_DATA_LEN_RANGE : CKR_OK;
  }
}

// The chip's signature over what the operation collected.
CK_RV chipSignature(Module& m, Session& session, Slot& slot, std::vector<uint8_t>& signature) {
  Operation& op = session.sign;
  std::vector<uint8_t> input;
  uint8_t algorithm = 0;
  // Building the input comes before finding the card, so a length error never touches the chip.
  CK_RV rv = signedInput(op, input, algorithm);
  if (rv != CKR_OK) return rv;
  Card* card = nullptr;
  rv = cardOf(m, slot, card);
  if (rv == CKR_OK) rv = card->Sign(op.keyRef, algorithm, input.data(), input.size(), signature);
  // The buffer that was signed is wiped whether the chip succeeded or not.
  OPENSSL_cleanse(input.data(), input.size());
  // If the chip reports no login, the slot is logged out here so the module's login state matches
  // the chip.
  if (rv == CKR_USER_NOT_LOGGED_IN) logout(m, session.slot, slot);
  return settle(m, session.slot, slot, rv);
}

// OpenSSL's verdict with the object's public key.
CK_RV checkSignature(Operation& op, const uint8_t* signature, size_t length) {
  std::vector<uint8_t> input;
  uint8_t algorithm = 0;
  // Runs before the length check, so a wrong-length signature still consumes the digest. The
  // callers reset the operation in any case.
  CK_RV rv = signedInput(op, input, algorithm);
  if (rv != CKR_OK) return rv;
  // The signature must be exactly the key's signature size. Neither a shorter nor a longer form is
  // accepted.
  if (length != op.outputSize) return CKR_SIGNATURE_LEN_RANGE;
  // CKA_PUBLIC_KEY_INFO holds a DER SubjectPublicKeyInfo. d2i_PUBKEY advances its pointer
  // argument, which is why it gets a copy in `p`.
  const unsigned char* p = op.publicKey.data();
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      d2i_PUBKEY(nullptr, &p, static_cast<long>(op.publicKey.size())));
  if (!key) return CKR_KEY_TYPE_INCONSISTENT;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return CKR_FUNCTION_FAILED;
  std::vector<uint8_t> sig(signature, signature + length);
  const Mechanism& row = *op.mechanism;
  if (row.padding == Padding::Ecdsa) {
    // PKCS#11 gives r ‖ s; OpenSSL checks the DER form.
    const int half = static_cast<int>(length / 2);
    ECDSA_SIG* s = ECDSA_SIG_new();
    if (!s) return CKR_HOST_MEMORY;
    ECDSA_SIG_set0(s, BN_bin2bn(signature, half, nullptr),
                   BN_bin2bn(signature + half, half, nullptr));
    unsigned char* der = nullptr;
    const int n = i2d_ECDSA_SIG(s, &der);
    ECDSA_SIG_free(s);
    if (n <= 0) return CKR_FUNCTION_FAILED;
    sig.assign(der, der + n);
    OPENSSL_free(der);
  } else if (row.padding == Padding::Pss) {
    // PSS uses the parameter hash both as the signature digest and for MGF1, with a salt as long
    // as the digest.
    const EVP_MD* md = op.chip.hash->md();
    if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), RSA_PSS_SALTLEN_DIGEST) != 1) {
      return CKR_FUNCTION_FAILED;
    }
  } else if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    // PKCS#1 v1.5 without a hash named: the recovered bytes are compared as
    // they are (a DigestInfo for the hashing mechanisms).
    return CKR_FUNCTION_FAILED;
  }
  const int ok = EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), input.data(), input.size());
  // EVP_PKEY_verify gives 1 for a match. Zero and negative results both become
  // CKR_SIGNATURE_INVALID.
  return ok == 1 ? CKR_OK : CKR_SIGNATURE_INVALID;
}

// Hands out a result of `size` bytes: a length query or a too small buffer
// keeps the operation, anything else ends it.
bool lengthOnly(CK_BYTE_PTR out, CK_ULONG_PTR outLength, size_t size, CK_RV& rv) {
  // Returns true when the caller should just return `rv` without producing a result. A null buffer
  // is a size query and answers CKR_OK; a short buffer answers CKR_BUFFER_TOO_SMALL. Both set the
  // size and keep the operation. False means the buffer is large enough.
  if (!out) {
    *outLength = size;
    rv = CKR_OK;
    return true;
  }
  if (*outLength < size) {
    *outLength = size;
    rv = CKR_BUFFER_TOO_SMALL;
    return true;
  }
  return false;
}

CK_RV signOut(Module& m, Session& session, Slot& slot, CK_BYTE_PTR pSignature,
              CK_ULONG_PTR pulSignatureLen) {
  CK_RV rv;
  // A size query or short buffer is answered from outputSize without calling the chip. Otherwise
  // the chip signs and the operation is reset whatever the outcome.
  if (lengthOnly(pSignature, pulSignatureLen, session.sign.outputSize, rv)) return rv;
  std::vector<uint8_t> signature;
  rv = chipSignature(m, session, slot, signature);
  session.sign.Reset();
  if (rv != CKR_OK) return rv;
  // The caller's buffer holds at least outputSize bytes here, so only a chip answer longer than
  // that is refused.
  if (signature.size() > *pulSignatureLen) return CKR_DEVICE_ERROR;
  std::memcpy(pSignature, signature.data(), signature.size());
  *pulSignatureLen = signature.size();
  return CKR_OK;
}

// The chip's plaintext, kept in the operation until the caller has room.
CK_RV decryptOut(Module& m, Session& session, Slot& slot, CK_BYTE_PTR pData,
                 CK_ULONG_PTR pulDataLen) {
  Operation& op = session.decrypt;
  // op.done means op.result already holds the chip's plaintext. A retry with a larger buffer then
  // returns it without a second chip call.
  if (!op.done) {
    CK_RV rv;
    if (!pData) {
      // Before decryption, a size query is answered with the key size. This is an upper bound,
      // because the plaintext loses its padding.
      lengthOnly(pData, pulDataLen, op.outputSize, rv);
      return rv;
    }
    // The ciphertext must be exactly the key size, e.g. 256 bytes for a 2048-bit key. Otherwise
    // the operation ends.
    if (op.data.size() != op.outputSize) {
      op.Reset();
      return CKR_ENCRYPTED_DATA_LEN_RANGE;
    }
    Card* card = nullptr;
    rv = cardOf(m, slot, card);
    if (rv == CKR_OK) {
      // CKM_RSA_PKCS signs by INTERNAL AUTHENTICATE (no algorithm) and
      // decrypts with PKCS#1 v1.5 type 2.
      const uint8_t algorithm =
          op.chip.algorithm ? op.chip.algorithm : uint8_t{ksapdu::kAlgRsaPkcs1Decrypt};
      rv = card->Decrypt(op.keyRef, algorithm, op.data.data(), op.data.size(), op.result);
    }
    if (rv == CKR_USER_NOT_LOGGED_IN) logout(m, session.slot, slot);
    if (rv != CKR_OK) {
      op.Reset();
      // For decryption, the chip's CKR_DATA_INVALID refers to the ciphertext, so the caller gets
      // CKR_ENCRYPTED_DATA_INVALID.
      return settle(m, session.slot, slot,
                    rv == CKR_DATA_INVALID ? CKR_ENCRYPTED_DATA_INVALID : rv);
    }
    op.done = true;
  }
  CK_RV rv;
  // If the buffer is too small, the true plaintext length is reported and the result is kept for
  // the next call. On success the result is copied and the operation ends.
  if (lengthOnly(pData, pulDataLen, op.result.size(), rv)) return rv;
  if (!op.result.empty()) std::memcpy(pData, op.result.data(), op.result.size());
  *pulDataLen = op.result.size();
  op.Reset();
  return CKR_OK;
}

}  // namespace

extern "C" {

CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return guarded([&](Module& m) -> CK_RV {
    // KP11_SESSION provides the `session` and `slot` used below.
    KP11_SESSION(m, hSession);
    return startOperation(m, *session, *slot, session->sign, pMechanism, hKey, CKF_SIGN);
  });
}

CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
             CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  return guarded([&](Module& m) -> CK_RV {
    KP11_SESSION(m, hSession);
    Operation& op = session->sign;
    if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
    // Once an update has run, one-shot C_Sign is refused and the operation is kept.
    if (op.multiPart) return CKR_OPERATION_ACTIVE;
    if (!pulSignatureLen || (!pData && ulDataLen)) {
      op.Reset();
      return CKR_ARGUMENTS_BAD;
    }
    // A length query is answered before the data is collected. That way, a retry that passes the
    // same data again does not hash or buffer it twice.
    if (!pSignature || *pulSignatureLen < op.outputSize) {
      return signOut(m, *session, *slot, pSignature, pulSignatureLen);
    }
    const CK_RV u = collect(op, pData, ulDataLen);
    if (u != CKR_OK) {
      op.Reset();
      return u;
    }
    return signOut(m, *session, *slot, pSignature, pulSignatureLen);
  });
}

CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return guarded([&](Module& m) -> CK_RV {
    KP11_SESSION(m, hSession);
    Operation& op = session->sign;
    if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
    if (!pPart && ulPartLen) {
      op.Reset();
      return CKR_ARGUMENTS_BAD;
    }
    // Marks the operation as multi-part, so C_Sign is refused for the rest of it.
    op.multiPart = true;
    const CK_RV u = collect(op, pPart, ulPartLen);
    if (u != CKR_OK) op.Reset();
    return u;
  });
}

CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                  CK_ULONG_PTR pulSignatureLen) {
  return guarded([&](Module& m) -> CK_RV {
    KP11_SESSION(m, hSession);
    if (!session->sign.active) return CKR_OPERATION_NOT_INITIALIZED;
    if (!pulSignatureLen) {
      session->sign.Reset();
      return CKR_ARGUMENTS_BAD;
    }
    // Signs whatever the updates collected. Calling Final straight after Init signs empty input:
    // raw rows refuse it with CKR_DATA_LEN_RANGE, and hashed rows sign the digest of nothing.
    return signOut(m, *session, *slot, pSignature, pulSignatureLen);
  });
}

CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return guarded([&](Module& m) -> CK_RV {
    KP11_SESSION(m, hSession);
    return startOperation(m, *session, *slot, session->verify, pMechanism, hKey, CKF_VERIFY);
  });
}

CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
               CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
  return guarded([&](Module& m) -> CK_RV {
    KP11_SESSION(m, hSession);
    Operation& op = session->verify;
    if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
    if (op.multiPart) return CKR_OPERATION_ACTIVE;
    // Verify has no length query, so every outcome ends the operation, including bad arguments.
    CK_RV rv = (!pData && ulDataLen) || !pSignature ? CKR_ARGUMENTS_BAD : CKR_OK;
    if (rv == CKR_OK) rv = collect(op, pData, ulDataLen);
    if (rv == CKR_OK) rv = checkSignature(op, pSignature, ulSignatureLen);
    op.Reset();
    return rv;
  });
}

CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return guarded([&](Module& m) -> CK_RV {
    KP11_SESSION(m, hSession);
    Operation& op = session->verify;
    if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
    op.multiPart = true;
    // A null part with a nonzero length, or an overflow, ends the operation.
    const CK_RV rv = !pPart && ulPartLen ? CKR_ARGUMENTS_BAD : collect(op, pPart, ulPartLen);
    if (rv != CKR_OK) op.Reset();
    return rv;
  });
}

CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
  return guarded([&](Module& m) -> CK_RV {
    KP11_SESSION(m, hSession);
    Operation& op = session->verify;
    if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
    const CK_RV rv =
        pSignature ? checkSignature(op, pSignature, ulSignatureLen) : CKR_ARGUMENTS_BAD;
    op.Reset();
    return rv;
  });
}

CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                    CK_OBJECT_HANDLE hKey) {
  return guarded([&](Module& m) -> CK_RV {
    KP11_SESSION(m, hSession);
    return startOperation(m, *session, *slot, session->decrypt, pMechanism, hKey, CKF_DECRYPT);
  });
}

CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,
                CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
  return guarded([&](Module& m) -> CK_RV {
    KP11_SESSION(m, hSession);
    Operation& op = session->decrypt;
    if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
    if (op.multiPart) return CKR_OPERATION_ACTIVE;
    if (!pulDataLen || (!pEncryptedData && ulEncryptedDataLen)) {
      op.Reset();
      return CKR_ARGUMENTS_BAD;
    }
    // The ciphertext is taken once; a length query or a retry with a
    // larger buffer does not give it again.
    if (!op.done && op.data.empty()) {
      // Without a digest context, collect fails only when the input exceeds the 512-byte cap,
      // which is why this becomes CKR_ENCRYPTED_DATA_LEN_RANGE.
      const CK_RV rv = collect(op, pEncryptedData, ulEncryptedDataLen);
      if (rv != CKR_OK) {
        op.Reset();
        return CKR_ENCRYPTED_DATA_LEN_RANGE;
      }
    }
    return decryptOut(m, *session, *slot, pData, pulDataLen);
  });
}

CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                      CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR, CK_ULONG_PTR pulPartLen) {
  return guarded([&](Module& m) -> CK_RV {
    KP11_SESSION(m, hSession);
    Operation& op = session->decrypt;
    if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
    if (!pulPartLen || (!pEncryptedPart && ulEncryptedPartLen)) {
      op.Reset();
      return CKR_ARGUMENTS_BAD;
    }
    // Ciphertext parts accumulate in op.data. The caller's part buffer is never written, only its
    // length is set.
    op.multiPart = true;
    const CK_RV rv = collect(op, pEncryptedPart, ulEncryptedPartLen);
    if (rv != CKR_OK) {
      op.Reset();
      return CKR_ENCRYPTED_DATA_LEN_RANGE;
    }
    *pulPartLen = 0;  // RSA gives its plaintext at the end
    return CKR_OK;
  });
}

CK_RV C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart,
                     CK_ULONG_PTR pulLastPartLen) {
  return guarded([&](Module& m) -> CK_RV {
    KP11_SESSION(m, hSession);
    if (!session->decrypt.active) return CKR_OPERATION_NOT_INITIALIZED;
    if (!pulLastPartLen) {
      session->decrypt.Reset();
      return CKR_ARGUMENTS_BAD;
    }
    // Decrypts the collected parts. The same rules apply as for C_Decrypt: exact key-size
    // ciphertext, and a result that is kept until the buffer is large enough.
    return decryptOut(m, *session, *slot, pLastPart, pulLastPartLen);
  });
}

CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
  return guarded([&](Module& m) -> CK_RV {
    KP11_SESSION(m, hSession);
    if (!pMechanism) return CKR_ARGUMENTS_BAD;
    Operation& op = session->digest;
    if (op.active) return CKR_OPERATION_ACTIVE;
    const Mechanism* row = FindMechanism(pMechanism->mechanism, CKF_DIGEST);
    if (!row) return CKR_MECHANISM_INVALID;
    ChipAlgorithm unused;
    // The parameters are read only to validate them; the chip algorithm is not used for a digest.
    CK_RV rv = ReadParameters(*row, *pMechanism, unused);
    if (rv != CKR_OK) return rv;
    op.Reset();
    op.mechanism = row;
    // outputSize is the hash length, e.g. 32 for SHA-256, which is what length queries report.
    op.outputSize = FindHash(row->hash)->length;
    if ((rv = startDigest(op, FindHash(row->hash))) != CKR_OK) return rv;
    op.active = true;
    return CKR_OK;
  });
}

namespace {

// Finishes the hash straight into the caller's buffer. The length is set to what OpenSSL wrote,
// even on failure, and the operation always ends.
CK_RV digestOut(Operation& op, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
  CK_RV rv;
  if (lengthOnly(pDigest, pulDigestLen, op.outputSize, rv)) return rv;
  unsigned int n = 0;
  rv = EVP_DigestFinal_ex(op.digest.get(), pDigest, &n) == 1 ? CKR_OK : CKR_FUNCTION_FAILED;
  *pulDigestLen = n;
  op.Reset();
  return rv;
}

}  // namespace

CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
               CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
  return guarded([&](Module& m) -> CK_RV {
    KP11_SESSION(m, hSession);
    Operation& op = session->digest;
    if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
    if (op.multiPart) return CKR_OPERATION_ACTIVE;
    if (!pulDigestLen || (!pData && ulDataLen)) {
      op.Reset();
      return CKR_ARGUMENTS_BAD;
    }
    // Answers a length query before hashing, so repeating the data on the retry does not hash it
    // twice.
    if (!pDigest || *pulDigestLen < op.outputSize) return digestOut(op, pDigest, pulDigestLen);
    const CK_RV rv = collect(op, pData, ulDataLen);
    if (rv != CKR_OK) {
      op.Reset();
      return rv;
    }
    return digestOut(op, pDigest, pulDigestLen);
  });
}

CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return guarded([&](Module& m) -> CK_RV {
    KP11_SESSION(m, hSession);
    Operation& op = session->digest;
    if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
    op.multiPart = true;
    const CK_RV rv = !pPart && ulPartLen ? CKR_ARGUMENTS_BAD : collect(op, pPart, ulPartLen);
    if (rv != CKR_OK) op.Reset();
    return rv;
  });
}

CK_RV C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE) {
  return guarded([&](Module& m) -> CK_RV {
    KP11_SESSION(m, hSession);
    // Refuses every key but leaves the digest operation active.
    if (!session->digest.active) return CKR_OPERATION_NOT_INITIALIZED;
    // The token holds no secret keys, and its private keys never leave it.
    return CKR_KEY_INDIGESTIBLE;
  });
}

CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
  return guarded([&](Module& m) -> CK_RV {
    KP11_SESSION(m, hSession);
    Operation& op = session->digest;
    if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
    if (!pulDigestLen) {
      op.Reset();
      return CKR_ARGUMENTS_BAD;
    }
    return digestOut(op, pDigest, pulDigestLen);
  });
}

CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData, CK_ULONG ulRandomLen) {
  return guarded([&](Module& m) -> CK_RV {
    KP11_SESSION(m, hSession);
    // The chip fills the buffer. A zero length with a null buffer is passed on to the card.
    if (!pRandomData && ulRandomLen) return CKR_ARGUMENTS_BAD;
    Card* card = nullptr;
    CK_RV rv = cardOf(m, *slot, card);
    if (rv == CKR_OK) rv = card->Random(pRandomData, ulRandomLen);
    return settle(m, session->slot, *slot, rv);
  });
}

CK_RV C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen) {
  return guarded([&](Module& m) -> CK_RV {
    KP11_SESSION(m, hSession);
    // Only the argument pair is checked; any seed is refused.
    if (!pSeed && ulSeedLen) return CKR_ARGUMENTS_BAD;
    // The chip's generator takes no seed from outside.
    return CKR_RANDOM_SEED_NOT_SUPPORTED;
  });
}

}  // extern "C"
