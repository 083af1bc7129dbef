#include "card.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "ksapdu/apdu.h"
#include "platform/cert.h"
#include "platform/secure.h"

namespace kp11 {

namespace {

constexpr uint32_t kAnswerCapacity = 4096;
constexpr uint16_t kFidMF = 0x3F00;
constexpr size_t kMaxCertificate = 0x7FFF;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct PubkeyFree {
  void operator()(X509_PUBKEY* p) const { X509_PUBKEY_free(p); }
};

std::vector<uint8_t> boolValue(bool v) {
  const CK_BBOOL b = v ? CK_TRUE : CK_FALSE;
  return {b};
}

std::vector<uint8_t> ulongValue(CK_ULONG v) {
  std::vector<uint8_t> out(sizeof v);
  std::memcpy(out.data(), &v, sizeof v);
  return out;
}

std::vector<uint8_t> textValue(const std::string& s) { return {s.begin(), s.end()}; }

std::vector<uint8_t> bnValue(const BIGNUM* bn) {
  std::vector<uint8_t> out(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  return out;
}

// DER OID of P-256, the only curve the chip has.
const std::vector<uint8_t> kP256Params = {0x06, 0x08, 0x2a, 0x86, 0x48,
                                          0xce, 0x3d, 0x03, 0x01, 0x07};

// The public-key facts shared by the three objects of a key pair.
struct PublicFacts {
  CK_KEY_TYPE keyType = 0;
  std::vector<uint8_t> id;  // SHA-1 of the public key bits, as most tokens do
  std::vector<uint8_t> modulus, exponent, ecParams, ecPoint, spki;
  CK_ULONG bits = 0;
  size_t signatureSize = 0;
};

bool publicFacts(const std::vector<uint8_t>& spki, PublicFacts& f) {
  const unsigned char* p = spki.data();
  std::unique_ptr<X509_PUBKEY, PubkeyFree> xpk(
      d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
  if (!xpk) return false;
  const unsigned char* bits = nullptr;
  int bitsLength = 0;
  if (X509_PUBKEY_get0_param(nullptr, &bits, &bitsLength, nullptr, xpk.get()) != 1) return false;
  f.id.resize(SHA_DIGEST_LENGTH);
  SHA1(bits, static_cast<size_t>(bitsLength), f.id.data());
  EVP_PKEY* key = X509_PUBKEY_get0(xpk.get());
  if (!key) return false;
  f.spki = spki;
  f.bits = static_cast<CK_ULONG>(EVP_PKEY_get_bits(key));
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
    BIGNUM *n = nullptr, *e = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1 ||
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) != 1) {
      BN_free(n);
      BN_free(e);
      return false;
    }
    f.keyType = CKK_RSA;
    f.modulus = bnValue(n);
    f.exponent = bnValue(e);
    f.signatureSize = f.modulus.size();
    BN_free(n);
    BN_free(e);
    return true;
  }
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC) {
    uint8_t point[133];
    size_t n = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point,
                                        sizeof point, &n) != 1 ||
        n > 127) {
      return false;
    }
    f.keyType = CKK_EC;
    f.ecParams = kP256Params;
    f.ecPoint = {0x04, static_cast<uint8_t>(n)};  // DER OCTET STRING, as NSS and OpenSC expect
    f.ecPoint.insert(f.ecPoint.end(), point, point + n);
    f.signatureSize = 2 * ((f.bits + 7) / 8);
    return true;
  }
  return false;
}

CK_OBJECT_HANDLE objectHandle(unsigned slotIndex, uint8_t keyRef, CK_OBJECT_CLASS cls) {
  const unsigned kind = cls == CKO_CERTIFICATE ? 1 : cls == CKO_PUBLIC_KEY ? 2 : 3;
  return static_cast<CK_OBJECT_HANDLE>((slotIndex + 1) << 12 | keyRef << 4 | kind);
}

void commonAttributes(TokenObject& o, const std::string& label, const std::vector<uint8_t>& id) {
  o.attributes[CKA_CLASS] = ulongValue(o.objectClass);
  o.attributes[CKA_TOKEN] = boolValue(true);
  o.attributes[CKA_PRIVATE] = boolValue(o.isPrivate());
  o.attributes[CKA_MODIFIABLE] = boolValue(false);
  o.attributes[CKA_LABEL] = textValue(label);
  o.attributes[CKA_ID] = id;
}

// The chip does not tell whether a key was made inside it or taken in, so
// the attributes that would promise it never left a chip stay false.
void keyAttributes(TokenObject& o, const PublicFacts& f, const std::vector<uint8_t>& subject) {
  const bool local = false;
  o.keyType = f.keyType;
  o.signatureSize = f.signatureSize;
  o.attributes[CKA_KEY_TYPE] = ulongValue(f.keyType);
  o.attributes[CKA_LOCAL] = boolValue(local);
  o.attributes[CKA_DERIVE] = boolValue(false);
  o.attributes[CKA_START_DATE] = {};
  o.attributes[CKA_END_DATE] = {};
  o.attributes[CKA_KEY_GEN_MECHANISM] =
      ulongValue(local ? (f.keyType == CKK_RSA ? CKM_RSA_PKCS_KEY_PAIR_GEN : CKM_EC_KEY_PAIR_GEN)
                       : CK_UNAVAILABLE_INFORMATION);
  o.attributes[CKA_SUBJECT] = subject;
  o.attributes[CKA_PUBLIC_KEY_INFO] = f.spki;
  if (f.keyType == CKK_RSA) {
    o.attributes[CKA_MODULUS] = f.modulus;
    o.attributes[CKA_MODULUS_BITS] = ulongValue(f.bits);
    o.attributes[CKA_PUBLIC_EXPONENT] = f.exponent;
  } else {
    o.attributes[CKA_EC_PARAMS] = f.ecParams;
    if (o.objectClass == CKO_PUBLIC_KEY) o.attributes[CKA_EC_POINT] = f.ecPoint;
  }
  const bool priv = o.objectClass == CKO_PRIVATE_KEY;
  o.attributes[priv ? CKA_SIGN : CKA_VERIFY] = boolValue(true);
  o.attributes[priv ? CKA_DECRYPT : CKA_ENCRYPT] = boolValue(false);
  o.attributes[priv ? CKA_SIGN_RECOVER : CKA_VERIFY_RECOVER] = boolValue(false);
  o.attributes[priv ? CKA_UNWRAP : CKA_WRAP] = boolValue(false);
  if (priv) {
    o.attributes[CKA_SENSITIVE] = boolValue(true);
    o.attributes[CKA_ALWAYS_SENSITIVE] = boolValue(local);
    o.attributes[CKA_EXTRACTABLE] = boolValue(false);
    o.attributes[CKA_NEVER_EXTRACTABLE] = boolValue(local);
    o.attributes[CKA_ALWAYS_AUTHENTICATE] = boolValue(false);
    o.attributes[CKA_WRAP_WITH_TRUSTED] = boolValue(false);
  } else {
    o.attributes[CKA_TRUSTED] = boolValue(false);
  }
}

std::vector<uint8_t> nameDer(const X509_NAME* name) {
  unsigned char* der = nullptr;
  const int n = i2d_X509_NAME(name, &der);
  if (n <= 0) return {};
  std::vector<uint8_t> out(der, der + n);
  OPENSSL_free(der);
  return out;
}

}  // namespace

CK_RV MapStatus(uint16_t sw) {
  if (sw == SW_SUCCESS) return CKR_OK;
  if (sw == SW_COUNTER_BASE || sw == SW_AUTH_BLOCKED) return CKR_PIN_LOCKED;
  if ((sw & 0xFFF0) == SW_COUNTER_BASE) return CKR_PIN_INCORRECT;
  switch (sw) {
    case SW_SECURITY_STATUS:
      return CKR_USER_NOT_LOGGED_IN;
    case SW_DATA_NOT_FOUND:
      return CKR_KEY_HANDLE_INVALID;
    case SW_WRONG_DATA:
      return CKR_DATA_INVALID;
    case SW_WRONG_LENGTH:
      return CKR_DATA_LEN_RANGE;
    default:
      return CKR_DEVICE_ERROR;
  }
}

// BXBeginTransaction .. BXEndTransaction around a run of commands: the image
// lock keeps other processes out for exactly that long.
class Card::Transaction {
 public:
  explicit Transaction(Card& card) : card_(card) {
    rv_ = card.handle_ ? card.transportFailure(card.lib_.BXBeginTransaction(card.handle_))
                       : CKR_DEVICE_REMOVED;
    begun_ = rv_ == CKR_OK;
  }
  ~Transaction() {
    if (begun_) card_.lib_.BXEndTransaction(card_.handle_);
  }
  CK_RV rv() const { return rv_; }

 private:
  Card& card_;
  CK_RV rv_ = CKR_OK;
  bool begun_ = false;
};

CK_RV Card::transportFailure(VRESULT rc) {
  if (rc == VR_OK) return CKR_OK;
  uint32_t state = 0;
  if (rc == VR_NO_TOKEN || lib_.BXGetDevState(reader_.c_str(), &state) != VR_OK ||
      state != BX_STATE_PRESENT) {
    return CKR_DEVICE_REMOVED;
  }
  // Present but refusing us: replaced by another token, or a damaged image.
  return rc == VR_TRANSPORT_ERROR || rc == VR_BAD_HANDLE ? CKR_DEVICE_REMOVED : CKR_DEVICE_ERROR;
}

CK_RV Card::Connect(const std::string& reader) {
  Disconnect();
  reader_ = reader;
  BXHANDLE h = nullptr;
  const VRESULT rc = lib_.BXConnectDev(reader.c_str(), &h);
  if (rc != VR_OK || !h) return rc == VR_NO_TOKEN ? CKR_TOKEN_NOT_PRESENT : transportFailure(rc);
  handle_ = h;
  return CKR_OK;
}

void Card::Disconnect() {
  if (handle_) lib_.BXDisconnectDev(handle_);
  handle_ = nullptr;
}

CK_RV Card::transmit(const std::vector<uint8_t>& command, std::vector<uint8_t>& answer,
                     uint16_t& sw) {
  answer.clear();
  if (!handle_) return CKR_DEVICE_REMOVED;
  if (command.empty()) return CKR_DATA_LEN_RANGE;
  std::vector<uint8_t> buffer(kAnswerCapacity);
  // The command itself may carry a PIN: it is sent from the caller's buffer,
  // never copied.
  const std::vector<uint8_t>* current = &command;
  std::vector<uint8_t> getResponse;
  for (int round = 0; round < 64; ++round) {
    uint32_t n = kAnswerCapacity;
    const VRESULT rc = lib_.BXTransmit(
        handle_, current->data(), static_cast<uint32_t>(current->size()), buffer.data(), &n, &sw);
    if (rc != VR_OK) return transportFailure(rc);
    answer.insert(answer.end(), buffer.begin(), buffer.begin() + std::min(n, kAnswerCapacity));
    if (!ksapdu::MoreData(sw)) return CKR_OK;
    getResponse = ksapdu::GetResponse(static_cast<uint8_t>(sw & 0xFF));
    current = &getResponse;
  }
  return CKR_DEVICE_ERROR;
}

CK_RV Card::ReadFacts(TokenFacts& facts) {
  Transaction t(*this);
  if (t.rv() != CKR_OK) return t.rv();
  auto get = [&](uint8_t tag, std::vector<uint8_t>& v) {
    uint16_t sw = 0;
    const CK_RV rv = transmit(ksapdu::GetData(tag), v, sw);
    if (rv != CKR_OK) return rv;
    if (sw != SW_SUCCESS) v.clear();
    return CKR_OK;
  };
  auto text = [](const std::vector<uint8_t>& v) {
    size_t n = 0;
    while (n < v.size() && v[n]) ++n;
    return std::string(v.begin(), v.begin() + n);
  };
  auto u32 = [](const std::vector<uint8_t>& v) {
    uint32_t x = 0;
    for (size_t i = 0; i < v.size() && i < 4; ++i) x = x << 8 | v[i];
    return x;
  };
  std::vector<uint8_t> v;
  CK_RV rv;
  if ((rv = get(ksapdu::kTagLabel, v)) != CKR_OK) return rv;
  facts.label = text(v);
  if ((rv = get(ksapdu::kTagKeySerial, v)) != CKR_OK) return rv;
  facts.keySerial = text(v);
  if ((rv = get(ksapdu::kTagProductCode, v)) != CKR_OK) return rv;
  facts.productCode = text(v);
  if ((rv = get(ksapdu::kTagCosVersion, v)) != CKR_OK) return rv;
  facts.cosVersion = v.empty() ? 0 : v[0];
  if ((rv = get(ksapdu::kTagUserRetries, v)) != CKR_OK) return rv;
  facts.retries = v.size() >= 1 ? v[0] : 0;
  facts.maxRetries = v.size() >= 2 ? v[1] : 0;
  if ((rv = get(ksapdu::kTagTotalSize, v)) != CKR_OK) return rv;
  facts.totalSize = u32(v);
  if ((rv = get(ksapdu::kTagFreeSize, v)) != CKR_OK) return rv;
  facts.freeSize = u32(v);
  return CKR_OK;
}

CK_RV Card::readCertificate(unsigned slot, unsigned keySpec, std::vector<uint8_t>& der) {
  der.clear();
  std::vector<uint8_t> answer;
  uint16_t sw = 0;
  for (uint16_t fid : {kFidMF, ksapdu::kFidContainersDF, ksapdu::CertificateFid(slot, keySpec)}) {
    const CK_RV rv = transmit(ksapdu::Select(fid), answer, sw);
    if (rv != CKR_OK) return rv;
    if (sw != SW_SUCCESS) return CKR_OK;  // no certificate
  }
  CK_RV rv = transmit(ksapdu::ReadBinary(0, 8), answer, sw);
  if (rv != CKR_OK || sw != SW_SUCCESS) return rv;
  const size_t total = ksapdu::DerObjectLength(answer.data(), answer.size());
  if (total == 0 || total > kMaxCertificate) return CKR_OK;  // not a certificate
  while (der.size() < total) {
    const size_t want = std::min<size_t>(256, total - der.size());
    rv =
        transmit(ksapdu::ReadBinary(static_cast<uint32_t>(der.size()), static_cast<uint32_t>(want)),
                 answer, sw);
    if (rv != CKR_OK) return rv;
    if (sw != SW_SUCCESS || answer.empty()) break;
    der.insert(der.end(), answer.begin(), answer.begin() + std::min(answer.size(), want));
  }
  if (der.size() != total) der.clear();
  return CKR_OK;
}

CK_RV Card::ReadObjects(unsigned slotIndex, std::vector<TokenObject>& objects) {
  objects.clear();
  Transaction t(*this);
  if (t.rv() != CKR_OK) return t.rv();
  std::vector<uint8_t> answer;
  uint16_t sw = 0;
  CK_RV rv = transmit(ksapdu::ListContainers(), answer, sw);
  if (rv != CKR_OK) return rv;
  std::vector<ksapdu::ContainerSlot> slots;
  if (sw != SW_SUCCESS || !ksapdu::ParseContainerList(answer.data(), answer.size(), slots)) {
    return CKR_OK;  // a blank chip has nothing to show
  }
  for (unsigned slot = 0; slot < slots.size(); ++slot) {
    if (!slots[slot].inUse) continue;
    for (unsigned spec : {1u, 2u}) {
      const uint8_t ref = ksapdu::KeyRef(slot, spec);
      std::vector<uint8_t> spki, der;
      rv = transmit(ksapdu::ReadPublicKey(ref), spki, sw);
      if (rv != CKR_OK) return rv;
      if (sw != SW_SUCCESS) spki.clear();
      if ((spec == 1 ? slots[slot].exchCert : slots[slot].signCert) &&
          (rv = readCertificate(slot, spec, der)) != CKR_OK) {
        return rv;
      }
      std::unique_ptr<X509, X509Free> cert;
      if (!der.empty()) {
        const unsigned char* p = der.data();
        cert.reset(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
      }
      PublicFacts facts;
      bool haveKey = !spki.empty() && publicFacts(spki, facts);
      if (!haveKey && cert) {
        // A certificate without a key in the chip still gets its ID.
        unsigned char* pub = nullptr;
        const int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &pub);
        if (n > 0) {
          publicFacts(std::vector<uint8_t>(pub, pub + n), facts);
          OPENSSL_free(pub);
        }
      }
      std::string label = slots[slot].name;
      std::vector<uint8_t> subject;
      if (cert) {
        if (auto c = plat::cert::Certificate::FromDer(der.data(), der.size())) {
          const std::string simple = plat::cert::SimpleDisplayName(*c);
          if (!simple.empty()) label = simple;
        }
        subject = nameDer(X509_get_subject_name(cert.get()));
        TokenObject o;
        o.objectClass = CKO_CERTIFICATE;
        o.keyRef = ref;
        o.handle = objectHandle(slotIndex, ref, o.objectClass);
        commonAttributes(o, label, facts.id);
        o.attributes[CKA_CERTIFICATE_TYPE] = ulongValue(CKC_X_509);
        o.attributes[CKA_TRUSTED] = boolValue(false);
        o.attributes[CKA_CERTIFICATE_CATEGORY] = ulongValue(1);  // token user
        o.attributes[CKA_SUBJECT] = subject;
        o.attributes[CKA_ISSUER] = nameDer(X509_get_issuer_name(cert.get()));
        unsigned char* serial = nullptr;
        const int n = i2d_ASN1_INTEGER(X509_get_serialNumber(cert.get()), &serial);
        if (n > 0) {
          o.attributes[CKA_SERIAL_NUMBER].assign(serial, serial + n);
          OPENSSL_free(serial);
        }
        o.attributes[CKA_VALUE] = der;
        o.attributes[CKA_START_DATE] = {};
        o.attributes[CKA_END_DATE] = {};
        objects.push_back(std::move(o));
      }
      if (!haveKey) continue;
      for (CK_OBJECT_CLASS cls : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}) {
        TokenObject o;
        o.objectClass = cls;
        o.keyRef = ref;
        o.handle = objectHandle(slotIndex, ref, cls);
        commonAttributes(o, label, facts.id);
        keyAttributes(o, facts, subject);
        objects.push_back(std::move(o));
      }
    }
  }
  return CKR_OK;
}

CK_RV Card::VerifyUserPin(const uint8_t* pin, size_t length) {
  Transaction t(*this);
  if (t.rv() != CKR_OK) return t.rv();
  // Built in place (the builder reserves a whole APDU) and wiped after use.
  std::vector<uint8_t> command = ksapdu::VerifyUser(pin, length);
  std::vector<uint8_t> answer;
  uint16_t sw = 0;
  const CK_RV rv = transmit(command, answer, sw);
  plat::SecureZero(command.data(), command.size());
  return rv != CKR_OK ? rv : MapStatus(sw);
}

CK_RV Card::ChangeUserPin(const uint8_t* oldPin, size_t oldLength, const uint8_t* newPin,
                          size_t newLength) {
  Transaction t(*this);
  if (t.rv() != CKR_OK) return t.rv();
  std::vector<uint8_t> command = ksapdu::ChangeUserPin(oldPin, oldLength, newPin, newLength);
  std::vector<uint8_t> answer;
  uint16_t sw = 0;
  const CK_RV rv = transmit(command, answer, sw);
  plat::SecureZero(command.data(), command.size());
  return rv != CKR_OK ? rv : MapStatus(sw);
}

CK_RV Card::Sign(uint8_t keyRef, uint8_t algorithm, const uint8_t* data, size_t length,
                 std::vector<uint8_t>& signature) {
  if (length == 0 || length > ksapdu::kMaxData) return CKR_DATA_LEN_RANGE;
  Transaction t(*this);
  if (t.rv() != CKR_OK) return t.rv();
  uint16_t sw = 0;
  CK_RV rv;
  if (algorithm == 0) {
    rv = transmit(ksapdu::InternalAuthenticate(keyRef, data, length), signature, sw);
  } else {
    std::vector<uint8_t> answer;
    rv = transmit(ksapdu::SetSignatureKey(keyRef, algorithm), answer, sw);
    if (rv != CKR_OK) return rv;
    if (sw != SW_SUCCESS) return MapStatus(sw);
    rv = transmit(ksapdu::ComputeSignature(data, length), signature, sw);
  }
  return rv != CKR_OK ? rv : MapStatus(sw);
}

CK_RV Card::ListFreeContainer(int& slot) {
  slot = -1;
  Transaction t(*this);
  if (t.rv() != CKR_OK) return t.rv();
  std::vector<uint8_t> answer;
  uint16_t sw = 0;
  const CK_RV rv = transmit(ksapdu::ListContainers(), answer, sw);
  if (rv != CKR_OK) return rv;
  std::vector<ksapdu::ContainerSlot> slots;
  if (sw != SW_SUCCESS || !ksapdu::ParseContainerList(answer.data(), answer.size(), slots)) {
    return CKR_DEVICE_ERROR;
  }
  for (unsigned i = 0; i < slots.size(); ++i) {
    if (!slots[i].inUse) {
      slot = static_cast<int>(i);
      break;
    }
  }
  return CKR_OK;
}

CK_RV Card::GenerateKeyPair(uint8_t keyRef, uint8_t keyAlgorithm, const std::string& name) {
  Transaction t(*this);
  if (t.rv() != CKR_OK) return t.rv();
  std::vector<uint8_t> answer;
  uint16_t sw = 0;
  const CK_RV rv = transmit(ksapdu::GenerateKeyPair(keyRef, keyAlgorithm, name), answer, sw);
  return rv != CKR_OK ? rv : MapStatus(sw);
}

CK_RV Card::Random(uint8_t* out, size_t length) {
  Transaction t(*this);
  if (t.rv() != CKR_OK) return t.rv();
  size_t done = 0;
  while (done < length) {
    const size_t want = std::min<size_t>(length - done, 255);
    std::vector<uint8_t> answer;
    uint16_t sw = 0;
    const CK_RV rv = transmit(ksapdu::GetChallenge(static_cast<uint8_t>(want)), answer, sw);
    if (rv != CKR_OK) return rv;
    if (sw != SW_SUCCESS || answer.size() < want) return CKR_DEVICE_ERROR;
    std::memcpy(out + done, answer.data(), want);
    done += want;
  }
  return CKR_OK;
}

}  // namespace kp11
