// Every mechanism of the module, each described once: what it does, which
// hash the module computes, the padding, its parameters, the chip's algorithm
// and the form of the input. Adding a mechanism is adding a row.
#pragma once

#include <p11-kit/pkcs11.h>

#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "ksapdu/apdu.h"

namespace kp11 {

enum class Padding : uint8_t { None, Pkcs1, Pss, Oaep, Ecdsa };
enum class Params : uint8_t { None, Pss, Oaep };
// What the chip (or the verifier) is given: the caller's bytes as they are,
// or the module's hash of the message (as a DigestInfo for PKCS#1 v1.5).
enum class Input : uint8_t { AsGiven, Hashed };

struct Mechanism {
  CK_MECHANISM_TYPE type;
  CK_KEY_TYPE keyType;  // kNoKey for digests
  CK_ULONG minBits, maxBits;
  CK_FLAGS flags;          // CKF_SIGN, CKF_VERIFY, CKF_DECRYPT, CKF_DIGEST, ... as reported
  CK_MECHANISM_TYPE hash;  // the hash of Input::Hashed and of digests; 0 otherwise
  Padding padding;
  Params params;
  uint8_t chipAlgorithm;  // MSE:SET; for Pss/Oaep it comes from the parameters' hash
  Input input;
};

constexpr CK_KEY_TYPE kNoKey = ~CK_KEY_TYPE{0};

// The hashes the module knows, with what each mechanism family needs of them.
struct HashFacts {
  CK_MECHANISM_TYPE type;
  const EVP_MD* (*md)();
  CK_RSA_PKCS_MGF_TYPE mgf;
  size_t length;
  ksapdu::Hash digestInfo;
  uint8_t pssAlgorithm;   // 0: the chip has no PSS with it
  uint8_t oaepAlgorithm;  // 0: the chip has no OAEP with it
};

// A mechanism with its parameters read: what the chip is asked for, and the
// hash that sizes or names the input.
struct ChipAlgorithm {
  uint8_t algorithm = 0;
  const HashFacts* hash = nullptr;
};

const std::vector<Mechanism>& Mechanisms();
// The row of `type` that can do `operation` (one CKF_ flag), or nullptr.
const Mechanism* FindMechanism(CK_MECHANISM_TYPE type, CK_FLAGS operation);
const HashFacts* FindHash(CK_MECHANISM_TYPE type);
// Checks the caller's parameters against the row; CKR_MECHANISM_PARAM_INVALID
// for any the chip cannot honour.
CK_RV ReadParameters(const Mechanism& row, const CK_MECHANISM& given, ChipAlgorithm& out);

}  // namespace kp11
