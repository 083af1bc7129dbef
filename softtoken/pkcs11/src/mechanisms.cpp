/*
 * Describes every mechanism the module offers in one static table, plus a second static table of
 * the hashes those rows and their parameters can name. FindMechanism picks a row by type and one
 * operation flag. ReadParameters then combines that row with the caller's CK_MECHANISM into a
 * ChipAlgorithm, taking the algorithm and hash from the row, or for PSS and OAEP from the
 * parameters' hash via FindHash. Both tables are function-local statics that are built on first
 * use and never freed, so the pointers handed out stay valid for the whole process.
 */
#include "mechanisms.h"

#include <cstring>

namespace kp11 {

namespace {

// Reported on both EC rows, signing and key pair generation alike.
constexpr CK_FLAGS kEcFlags = CKF_EC_F_P | CKF_EC_NAMEDCURVE | CKF_EC_UNCOMPRESS;
// Shared base of the RSA signing rows; only CKM_RSA_PKCS adds CKF_DECRYPT to it, and
// CKM_RSA_PKCS_OAEP decrypts without signing.
constexpr CK_FLAGS kRsaSign = CKF_HW | CKF_SIGN | CKF_VERIFY;
constexpr CK_FLAGS kEcSign = CKF_HW | CKF_SIGN | CKF_VERIFY | kEcFlags;

}  // namespace

const std::vector<Mechanism>& Mechanisms() {
  using P = Padding;
  using I = Input;
  // Each mechanism type appears in exactly one row, so FindMechanism's first match is the only
  // one. The Pss and Oaep rows leave the chip algorithm at 0 because ReadParameters fills it from
  // the parameters' hash.
  static const std::vector<Mechanism> table = {
      // type, key, bits, flags, hash, padding, parameters, chip algorithm, input
      {CKM_RSA_PKCS, CKK_RSA, 1024, 4096, kRsaSign | CKF_DECRYPT, 0, P::Pkcs1, Params::None, 0,
       I::AsGiven},
      {CKM_SHA1_RSA_PKCS, CKK_RSA, 1024, 4096, kRsaSign, CKM_SHA_1, P::Pkcs1, Params::None,
       ksapdu::kAlgRsaPkcs1DigestInfo, I::Hashed},
      {CKM_SHA256_RSA_PKCS, CKK_RSA, 1024, 4096, kRsaSign, CKM_SHA256, P::Pkcs1, Params::None,
       ksapdu::kAlgRsaPkcs1DigestInfo, I::Hashed},
      {CKM_SHA384_RSA_PKCS, CKK_RSA, 1024, 4096, kRsaSign, CKM_SHA384, P::Pkcs1, Params::None,
       ksapdu::kAlgRsaPkcs1DigestInfo, I::Hashed},
      {CKM_SHA512_RSA_PKCS, CKK_RSA, 1024, 4096, kRsaSign, CKM_SHA512, P::Pkcs1, Params::None,
       ksapdu::kAlgRsaPkcs1DigestInfo, I::Hashed},
      {CKM_RSA_PKCS_PSS, CKK_RSA, 1024, 4096, kRsaSign, 0, P::Pss, Params::Pss, 0, I::AsGiven},
      {CKM_SHA1_RSA_PKCS_PSS, CKK_RSA, 1024, 4096, kRsaSign, CKM_SHA_1, P::Pss, Params::Pss, 0,
       I::Hashed},
      {CKM_SHA256_RSA_PKCS_PSS, CKK_RSA, 1024, 4096, kRsaSign, CKM_SHA256, P::Pss, Params::Pss, 0,
       I::Hashed},
      {CKM_SHA384_RSA_PKCS_PSS, CKK_RSA, 1024, 4096, kRsaSign, CKM_SHA384, P::Pss, Params::Pss, 0,
       I::Hashed},
      {CKM_SHA512_RSA_PKCS_PSS, CKK_RSA, 1024, 4096, kRsaSign, CKM_SHA512, P::Pss, Params::Pss, 0,
       I::Hashed},
      {CKM_RSA_PKCS_OAEP, CKK_RSA, 1024, 4096, CKF_HW | CKF_DECRYPT, 0, P::Oaep, Params::Oaep, 0,
       I::AsGiven},
      {CKM_ECDSA, CKK_EC, 256, 256, kEcSign, 0, P::Ecdsa, Params::None, ksapdu::kAlgEcdsa,
       I::AsGiven},
      {CKM_ECDSA_SHA256, CKK_EC, 256, 256, kEcSign, CKM_SHA256, P::Ecdsa, Params::None,
       ksapdu::kAlgEcdsa, I::Hashed},
      {CKM_RSA_PKCS_KEY_PAIR_GEN, CKK_RSA, 2048, 4096, CKF_HW | CKF_GENERATE_KEY_PAIR, 0, P::None,
       Params::None, 0, I::AsGiven},
      {CKM_EC_KEY_PAIR_GEN, CKK_EC, 256, 256, CKF_HW | CKF_GENERATE_KEY_PAIR | kEcFlags, 0, P::None,
       Params::None, 0, I::AsGiven},
      {CKM_SHA_1, kNoKey, 0, 0, CKF_DIGEST, CKM_SHA_1, P::None, Params::None, 0, I::Hashed},
      {CKM_SHA256, kNoKey, 0, 0, CKF_DIGEST, CKM_SHA256, P::None, Params::None, 0, I::Hashed},
      {CKM_SHA384, kNoKey, 0, 0, CKF_DIGEST, CKM_SHA384, P::None, Params::None, 0, I::Hashed},
      {CKM_SHA512, kNoKey, 0, 0, CKF_DIGEST, CKM_SHA512, P::None, Params::None, 0, I::Hashed},
  };
  return table;
}

const HashFacts* FindHash(CK_MECHANISM_TYPE type) {
  // Digest lengths in bytes are 20, 32, 48 and 64. SHA-384 and SHA-512 carry no OAEP algorithm, so
  // OAEP parameters naming them are refused.
  static const HashFacts table[] = {
      {CKM_SHA_1, EVP_sha1, CKG_MGF1_SHA1, 20, ksapdu::Hash::Sha1, ksapdu::kAlgRsaPssSha1,
       ksapdu::kAlgRsaOaepSha1},
      {CKM_SHA256, EVP_sha256, CKG_MGF1_SHA256, 32, ksapdu::Hash::Sha256, ksapdu::kAlgRsaPssSha256,
       ksapdu::kAlgRsaOaepSha256},
      {CKM_SHA384, EVP_sha384, CKG_MGF1_SHA384, 48, ksapdu::Hash::Sha384, ksapdu::kAlgRsaPssSha384,
       0},
      {CKM_SHA512, EVP_sha512, CKG_MGF1_SHA512, 64, ksapdu::Hash::Sha512, ksapdu::kAlgRsaPssSha512,
       0},
  };
  for (const HashFacts& h : table) {
    // Type 0, which rows without a hash carry, matches nothing and gives nullptr.
    if (h.type == type) return &h;
  }
  return nullptr;
}

const Mechanism* FindMechanism(CK_MECHANISM_TYPE type, CK_FLAGS operation) {
  for (const Mechanism& row : Mechanisms()) {
    // Any shared flag bit matches. For example, CKM_RSA_PKCS_OAEP asked for CKF_SIGN finds no row,
    // since its flags are CKF_HW | CKF_DECRYPT.
    if (row.type == type && (row.flags & operation)) return &row;
  }
  return nullptr;
}

CK_RV ReadParameters(const Mechanism& row, const CK_MECHANISM& given, ChipAlgorithm& out) {
  // Row defaults come first: a Hashed row such as CKM_SHA256_RSA_PKCS gets its algorithm byte and
  // SHA-256 facts here, while CKM_RSA_PKCS_PSS, with hash 0, gets a null hash.
  out = ChipAlgorithm{row.chipAlgorithm, FindHash(row.hash)};
  switch (row.params) {
    case Params::None:
      // Parameters are refused only when both pointer and length are non-zero; a null pointer or a
      // zero length passes.
      return given.pParameter && given.ulParameterLen ? CKR_MECHANISM_PARAM_INVALID : CKR_OK;
    case Params::Pss: {
      // As the chip does it: MGF1 with the message hash, salt as long as the hash.
      CK_RSA_PKCS_PSS_PARAMS p;
      if (!given.pParameter || given.ulParameterLen != sizeof p) return CKR_MECHANISM_PARAM_INVALID;
      std::memcpy(&p, given.pParameter, sizeof p);
      const HashFacts* h = FindHash(p.hashAlg);
      // Trace for CKM_SHA256_RSA_PKCS_PSS: hashAlg CKM_SHA256, mgf CKG_MGF1_SHA256 and sLen 32
      // pass. sLen 20 fails, and so does hashAlg CKM_SHA384, because out.hash already holds
      // SHA-256. With CKM_RSA_PKCS_PSS out.hash is null, so any hash that has a PSS algorithm is
      // taken.
      if (!h || !h->pssAlgorithm || p.mgf != h->mgf || p.sLen != h->length ||
          (out.hash && out.hash != h)) {
        return CKR_MECHANISM_PARAM_INVALID;
      }
      out = ChipAlgorithm{h->pssAlgorithm, h};
      return CKR_OK;
    }
    case Params::Oaep: {
      // MGF1 with the same hash and no label.
      CK_RSA_PKCS_OAEP_PARAMS p;
      if (!given.pParameter || given.ulParameterLen != sizeof p) return CKR_MECHANISM_PARAM_INVALID;
      std::memcpy(&p, given.pParameter, sizeof p);
      const HashFacts* h = FindHash(p.hashAlg);
      // The label must be empty: source 0 or CKZ_DATA_SPECIFIED, with ulSourceDataLen 0. The row
      // has no hash, so no agreement with out.hash is checked.
      if (!h || !h->oaepAlgorithm || p.mgf != h->mgf ||
          (p.source != 0 && p.source != CKZ_DATA_SPECIFIED) || p.ulSourceDataLen != 0) {
        return CKR_MECHANISM_PARAM_INVALID;
      }
      out = ChipAlgorithm{h->oaepAlgorithm, h};
      return CKR_OK;
    }
  }
  // Reached only for a Params value outside the three cases.
  return CKR_MECHANISM_PARAM_INVALID;
}

}  // namespace kp11
