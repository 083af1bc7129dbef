// Commands of the soft chip (softtoken/card/APDU.md) as bytes, and the
// parsers of its answers. Builders are templates over the byte container so a
// caller whose command carries a PIN builds it straight into its own wiping
// buffer; nothing here keeps a copy.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vendor/status_words.h"

namespace ksapdu {

// GET DATA tags.
enum Tag : uint8_t {
  kTagHwSerial = 0x01,
  kTagKeySerial = 0x02,
  kTagChipId = 0x03,
  kTagCosVersion = 0x04,
  kTagPressKeyType = 0x05,
  kTagEncMac = 0x06,
  kTagProductCode = 0x07,
  kTagAppFlags = 0x08,
  kTagTotalSize = 0x09,
  kTagFreeSize = 0x0A,
  kTagLabel = 0x0B,
  kTagUserRetries = 0x0C,
  kTagSoRetries = 0x0D,
  kTagDevType = 0x0E,
  kTagHwType = 0x0F,
};

constexpr unsigned kContainerSlots = 3;
constexpr uint8_t kRefUser = 0x01;
constexpr uint8_t kRefSo = 0x6D;  // the SO key: DeriveCardKey of the SO PIN text

// A private key is named by its container slot (0-2) and key spec (1
// exchange, 2 signature), the same pair as its certificate EF 7Fsk.
constexpr uint8_t KeyRef(unsigned slot, unsigned keySpec) {
  return static_cast<uint8_t>(slot << 4 | keySpec);
}
constexpr unsigned KeyRefSlot(uint8_t ref) { return ref >> 4; }
constexpr unsigned KeyRefSpec(uint8_t ref) { return ref & 0x0F; }

// The containers' DF, and in it the certificate EF of container `slot` for
// the key pair `keySpec` names (CryptoAPI's AT_KEYEXCHANGE 1, AT_SIGNATURE 2).
constexpr uint16_t kFidContainersDF = 0x7F00;
constexpr uint16_t CertificateFid(unsigned slot, unsigned keySpec) {
  return static_cast<uint16_t>(kFidContainersDF | slot << 4 | keySpec);
}

// Access conditions of CREATE FILE.
constexpr uint8_t kAccessFree = 0x00;
constexpr uint8_t kAccessUser = 0x02;

// Algorithm references of MSE:SET for PSO: COMPUTE DIGITAL SIGNATURE.
enum SignAlgorithm : uint8_t {
  kAlgRsaPkcs1DigestInfo = 0x02,  // data: a DigestInfo; PKCS#1 v1.5 type 1 padding
  kAlgRsaPssSha1 = 0x10,          // data: the hash; MGF1 with the same hash, salt = hash length
  kAlgRsaPssSha256 = 0x11,
  kAlgRsaPssSha384 = 0x12,
  kAlgRsaPssSha512 = 0x13,
  kAlgEcdsa = 0x20,  // data: the hash; answer r ‖ s, each the size of the order
};

// Algorithm references of MSE:SET for PSO: DECIPHER (RSA exchange keys).
enum DecipherAlgorithm : uint8_t {
  kAlgRsaPkcs1Decrypt = 0x0A,  // PKCS#1 v1.5 type 2
  kAlgRsaOaepSha1 = 0x0B,      // OAEP, MGF1 with the same hash, no label
  kAlgRsaOaepSha256 = 0x0C,
};

// Key types of GENERATE ASYMMETRIC KEY PAIR.
enum KeyAlgorithm : uint8_t {
  kKeyRsa2048 = 0x01,
  kKeyRsa3072 = 0x02,
  kKeyRsa4096 = 0x03,
  kKeyEcP256 = 0x10,
};

constexpr size_t kMaxData = 255;  // short APDUs only

namespace detail {
template <class Bytes>
Bytes header(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2) {
  Bytes b;
  b.reserve(5 + kMaxData + 1);
  b.push_back(cla);
  b.push_back(ins);
  b.push_back(p1);
  b.push_back(p2);
  return b;
}
template <class Bytes>
void append(Bytes& b, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  b.insert(b.end(), p, p + n);
}
}  // namespace detail

// Builders of variable-length commands return an empty container when the
// data does not fit a short APDU.

template <class Bytes = std::vector<uint8_t>>
Bytes Select(uint16_t fid) {
  Bytes b = detail::header<Bytes>(0x00, 0xA4, 0x00, 0x00);
  b.push_back(0x02);
  b.push_back(static_cast<uint8_t>(fid >> 8));
  b.push_back(static_cast<uint8_t>(fid));
  return b;
}

template <class Bytes = std::vector<uint8_t>>
Bytes GetData(uint8_t tag) {
  Bytes b = detail::header<Bytes>(0x80, 0xCA, 0x00, tag);
  b.push_back(0x00);
  return b;
}

template <class Bytes = std::vector<uint8_t>>
Bytes ListContainers() {
  Bytes b = detail::header<Bytes>(0x80, 0xCA, 0x01, 0x00);
  b.push_back(0x00);
  return b;
}

// `le` 1..256 (256 is sent as 00); `offset` below 0x8000.
template <class Bytes = std::vector<uint8_t>>
Bytes ReadBinary(uint32_t offset, uint32_t le) {
  Bytes b = detail::header<Bytes>(0x00, 0xB0, static_cast<uint8_t>(offset >> 8),
                                  static_cast<uint8_t>(offset));
  b.push_back(static_cast<uint8_t>(le >= 256 ? 0 : le));
  return b;
}

template <class Bytes = std::vector<uint8_t>>
Bytes UpdateBinary(uint32_t offset, const uint8_t* data, size_t n) {
  if (n == 0 || n > kMaxData) return {};
  Bytes b = detail::header<Bytes>(0x00, 0xD6, static_cast<uint8_t>(offset >> 8),
                                  static_cast<uint8_t>(offset));
  b.push_back(static_cast<uint8_t>(n));
  detail::append(b, data, n);
  return b;
}

// VERIFY of the secret `reference` names (kRefUser, kRefSo).
template <class Bytes = std::vector<uint8_t>>
Bytes VerifyKey(uint8_t reference, const void* key, size_t n) {
  if (n > kMaxData) return {};
  Bytes b = detail::header<Bytes>(0x00, 0x20, 0x00, reference);
  b.push_back(static_cast<uint8_t>(n));
  detail::append(b, key, n);
  return b;
}

// VERIFY of the user PIN; n = 0 asks the retries left.
template <class Bytes = std::vector<uint8_t>>
Bytes VerifyUser(const void* pin, size_t n) {
  return VerifyKey<Bytes>(kRefUser, pin, n);
}

// CHANGE REFERENCE DATA of the user PIN: Lold old Lnew new.
template <class Bytes = std::vector<uint8_t>>
Bytes ChangeUserPin(const void* oldPin, size_t oldLength, const void* newPin, size_t newLength) {
  if (oldLength > kMaxData || newLength > kMaxData || 2 + oldLength + newLength > kMaxData)
    return {};
  Bytes b = detail::header<Bytes>(0x00, 0x24, 0x00, kRefUser);
  b.push_back(static_cast<uint8_t>(2 + oldLength + newLength));
  b.push_back(static_cast<uint8_t>(oldLength));
  detail::append(b, oldPin, oldLength);
  b.push_back(static_cast<uint8_t>(newLength));
  detail::append(b, newPin, newLength);
  return b;
}

// RESET RETRY COUNTER of the user PIN with a new PIN (after an SO VERIFY).
template <class Bytes = std::vector<uint8_t>>
Bytes ResetUserPin(const void* newPin, size_t n) {
  if (n > kMaxData) return {};
  Bytes b = detail::header<Bytes>(0x00, 0x2C, 0x02, kRefUser);
  b.push_back(static_cast<uint8_t>(n));
  detail::append(b, newPin, n);
  return b;
}

template <class Bytes = std::vector<uint8_t>>
Bytes GetChallenge(uint8_t le) {
  Bytes b = detail::header<Bytes>(0x00, 0x84, 0x00, 0x00);
  b.push_back(le);
  return b;
}

// MSE:SET for digital signature: key reference (tag 84) and algorithm (tag 80).
template <class Bytes = std::vector<uint8_t>>
Bytes SetSignatureKey(uint8_t keyRef, uint8_t algorithm) {
  Bytes b = detail::header<Bytes>(0x00, 0x22, 0x41, 0xB6);
  const uint8_t body[] = {0x06, 0x84, 0x01, keyRef, 0x80, 0x01, algorithm};
  detail::append(b, body, sizeof body);
  return b;
}

// MSE:SET for decipherment (template B8): key reference and algorithm.
template <class Bytes = std::vector<uint8_t>>
Bytes SetDecipherKey(uint8_t keyRef, uint8_t algorithm) {
  Bytes b = detail::header<Bytes>(0x00, 0x22, 0x41, 0xB8);
  const uint8_t body[] = {0x06, 0x84, 0x01, keyRef, 0x80, 0x01, algorithm};
  detail::append(b, body, sizeof body);
  return b;
}

// PSO: DECIPHER of an RSA ciphertext (up to 512 bytes) with the key and
// algorithm of MSE:SET, as a command chain: the data is the padding
// indicator 00 and the ciphertext, cut into parts of at most 255 bytes; every
// part but the last has CLA 10. The last part carries Le 00.
inline std::vector<std::vector<uint8_t>> Decipher(const uint8_t* data, size_t n) {
  std::vector<uint8_t> all;
  all.reserve(n + 1);
  all.push_back(0x00);
  all.insert(all.end(), data, data + n);
  std::vector<std::vector<uint8_t>> chain;
  for (size_t at = 0; at < all.size();) {
    const size_t part = std::min(all.size() - at, kMaxData);
    const bool last = at + part == all.size();
    std::vector<uint8_t> b =
        detail::header<std::vector<uint8_t>>(last ? 0x00 : 0x10, 0x2A, 0x80, 0x86);
    b.push_back(static_cast<uint8_t>(part));
    b.insert(b.end(), all.begin() + static_cast<long>(at),
             all.begin() + static_cast<long>(at + part));
    if (last) b.push_back(0x00);
    chain.push_back(std::move(b));
    at += part;
  }
  return chain;
}

// PSO: COMPUTE DIGITAL SIGNATURE over `data` with the key and algorithm set.
template <class Bytes = std::vector<uint8_t>>
Bytes ComputeSignature(const uint8_t* data, size_t n) {
  if (n == 0 || n > kMaxData) return {};
  Bytes b = detail::header<Bytes>(0x00, 0x2A, 0x9E, 0x9A);
  b.push_back(static_cast<uint8_t>(n));
  detail::append(b, data, n);
  b.push_back(0x00);
  return b;
}

// INTERNAL AUTHENTICATE: PKCS#1 v1.5 type 1 padding over `data` as it is.
template <class Bytes = std::vector<uint8_t>>
Bytes InternalAuthenticate(uint8_t keyRef, const uint8_t* data, size_t n) {
  if (n == 0 || n > kMaxData) return {};
  Bytes b = detail::header<Bytes>(0x00, 0x88, 0x00, keyRef);
  b.push_back(static_cast<uint8_t>(n));
  detail::append(b, data, n);
  b.push_back(0x00);
  return b;
}

// GENERATE ASYMMETRIC KEY PAIR in container slot/key spec `keyRef`; `name`
// names the container when it is not in use yet (1-64 bytes).
template <class Bytes = std::vector<uint8_t>>
Bytes GenerateKeyPair(uint8_t keyRef, uint8_t algorithm, const std::string& name) {
  if (name.size() > 64) return {};
  Bytes b = detail::header<Bytes>(0x00, 0x46, 0x00, keyRef);
  b.push_back(static_cast<uint8_t>(1 + name.size()));
  b.push_back(algorithm);
  detail::append(b, name.data(), name.size());
  b.push_back(0x00);
  return b;
}

// GENERATE ASYMMETRIC KEY PAIR, P1 81: reads the public key of `keyRef`.
template <class Bytes = std::vector<uint8_t>>
Bytes ReadPublicKey(uint8_t keyRef) {
  Bytes b = detail::header<Bytes>(0x00, 0x46, 0x81, keyRef);
  b.push_back(0x00);
  return b;
}

// GENERATE ASYMMETRIC KEY PAIR, P1 82: the facts of `keyRef` (one byte,
// bit 0 set when the key was made on the chip).
template <class Bytes = std::vector<uint8_t>>
Bytes ReadKeyFacts(uint8_t keyRef) {
  Bytes b = detail::header<Bytes>(0x00, 0x46, 0x82, keyRef);
  b.push_back(0x00);
  return b;
}

// DELETE KEY: the key of `keyRef` and its certificate.
template <class Bytes = std::vector<uint8_t>>
Bytes DeleteKey(uint8_t keyRef) {
  return detail::header<Bytes>(0x80, 0xE4, 0x00, keyRef);
}

// CREATE FILE of an EF in the current DF.
template <class Bytes = std::vector<uint8_t>>
Bytes CreateFile(uint16_t fid, uint16_t size, uint8_t readAccess, uint8_t writeAccess) {
  Bytes b = detail::header<Bytes>(0x80, 0xE0, 0x00, 0x00);
  const uint8_t body[] = {0x07,
                          static_cast<uint8_t>(fid >> 8),
                          static_cast<uint8_t>(fid),
                          static_cast<uint8_t>(size >> 8),
                          static_cast<uint8_t>(size),
                          readAccess,
                          writeAccess,
                          0x00};
  detail::append(b, body, sizeof body);
  return b;
}

// DELETE FILE, P1 02: an EF of the current DF.
template <class Bytes = std::vector<uint8_t>>
Bytes DeleteElementaryFile(uint16_t fid) {
  Bytes b = detail::header<Bytes>(0x00, 0xE4, 0x02, 0x00);
  const uint8_t body[] = {0x02, static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid)};
  detail::append(b, body, sizeof body);
  return b;
}

// GET RESPONSE after 61xx.
template <class Bytes = std::vector<uint8_t>>
Bytes GetResponse(uint8_t le) {
  Bytes b = detail::header<Bytes>(0x00, 0xC0, 0x00, 0x00);
  b.push_back(le);
  return b;
}

// 61xx: more answer bytes wait for GET RESPONSE (xx of them, 00 = 256 or more).
constexpr bool MoreData(uint16_t sw) { return (sw & 0xFF00) == SW_MORE_DATA_BASE; }

struct ContainerSlot {
  bool inUse = false;
  uint8_t keyFlags = 0;  // bit 0 exchange key pair, bit 1 signature key pair
  bool exchCert = false;
  bool signCert = false;
  std::string name;
};

// The LIST CONTAINERS answer: per slot inUse, keyFlags, exchCert, signCert,
// nameLen, name. False when it is cut short.
bool ParseContainerList(const uint8_t* data, size_t size, std::vector<ContainerSlot>& slots);

// Length of the DER SEQUENCE whose header starts `head` (definite form, up to
// 3 length bytes), or 0 when it is not one.
size_t DerObjectLength(const uint8_t* head, size_t size);

// Hashes a DigestInfo may name.
enum class Hash { Sha1, Sha224, Sha256, Sha384, Sha512 };
size_t HashLength(Hash h);

// The DER DigestInfo of `digest` (which must have the hash's length).
std::vector<uint8_t> MakeDigestInfo(Hash hash, const uint8_t* digest, size_t n);

// True when `data` is exactly a DigestInfo of one of the hashes above with a
// digest of the right length.
bool IsDigestInfo(const uint8_t* data, size_t n);

}  // namespace ksapdu
