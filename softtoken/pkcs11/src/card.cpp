/*
 * Drives one token through the reader library for the PKCS#11 layer and turns what it reads into
 * PKCS#11 objects. Card holds the library handle, the reader name and, after a successful Verify,
 * a copy of the credential that verifyKept can replay. Each public operation opens a Transaction
 * for its run of commands and sends them through transmit, which gathers chained answers.
 * ReadObjects walks the directory file, then the data objects, then each in-use container's two
 * key specs. It builds certificate, public-key and private-key objects from facts parsed out of
 * the public key's DER. Status words become CK_RVs through MapStatus, and library errors through
 * transportFailure.
 */
#include "card.h"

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

// The number of bytes offered to BXTransmit for each answer part. transmit clips any larger
// reported count to this.
constexpr uint32_t kAnswerCapacity = 4096;
constexpr uint16_t kFidMF = 0x3F00;
// The size bound for certificates and for every file written here. readCurrentFile stops
// requesting more once it holds this many bytes.
constexpr size_t kMaxCertificate = 0x7FFF;

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct PubkeyFree {
  void operator()(X509_PUBKEY* p) const { X509_PUBKEY_free(p); }
};

std::vector<uint8_t> textValue(const std::string& s) { return {s.begin(), s.end()}; }

// DER OID of P-256, the only curve the chip has.
const std::vector<uint8_t> kP256Params = {0x06, 0x08, 0x2a, 0x86, 0x48,
                                          0xce, 0x3d, 0x03, 0x01, 0x07};

// The public-key facts shared by the three objects of a key pair.
struct PublicFacts {
  CK_KEY_TYPE keyType = 0;
  std::vector<uint8_t> id;  // SHA-1 of the public key bits, as most tokens do
  // RSA keys fill modulus and exponent, and EC keys fill ecParams and ecPoint. spki keeps the
  // whole SubjectPublicKeyInfo DER.
  std::vector<uint8_t> modulus, exponent, ecParams, ecPoint, spki;
  CK_ULONG bits = 0;
  // The raw signature length: the modulus length for RSA, and 64 for P-256.
  size_t signatureSize = 0;
};

// One DER element at `p`: its tag and content. Definite lengths only.
bool derElement(const uint8_t*& p, const uint8_t* end, uint8_t& tag, const uint8_t*& content,
                size_t& length) {
  // Fails unless both the tag byte and the first length byte are present.
  if (end - p < 2) return false;
  tag = p[0];
  size_t n = p[1];
  p += 2;
  // Long form: the low 7 bits count the big-endian length bytes that follow, and only 1 to 3 are
  // accepted. For example, 82 01 0A gives 266. Content that runs past end fails at the next check;
  // on success p ends just past the content.
  if (n & 0x80) {
    const size_t bytes = n & 0x7F;
    if (bytes == 0 || bytes > 3 || static_cast<size_t>(end - p) < bytes) return false;
    n = 0;
    for (size_t i = 0; i < bytes; ++i) n = n << 8 | *p++;
  }
  if (static_cast<size_t>(end - p) < n) return false;
  content = p;
  length = n;
  p += n;
  return true;
}

// An unsigned big-endian INTEGER's magnitude, without its sign byte.
std::vector<uint8_t> magnitude(const uint8_t* p, size_t n) {
  // Drops leading zero bytes but always keeps at least one. So 00 C1 .. becomes C1 .., and a lone
  // 00 stays 00, which publicFacts then refuses as a modulus.
  while (n > 1 && *p == 0) {
    ++p;
    --n;
  }
  return {p, p + n};
}

// The facts are read from the DER bytes themselves, never through an
// EVP_PKEY: in a program that made an engine the default for RSA or EC,
// such a key is the engine's, and reading its parameters back fails.
bool publicFacts(const std::vector<uint8_t>& spki, PublicFacts& f) {
  const unsigned char* p = spki.data();
  std::unique_ptr<X509_PUBKEY, PubkeyFree> xpk(
      d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
  if (!xpk) return false;
  ASN1_OBJECT* algorithm = nullptr;
  const unsigned char* bits = nullptr;
  int bitsLength = 0;
  X509_ALGOR* algor = nullptr;
  // A key without a non-empty bit string gets no facts at all.
  if (X509_PUBKEY_get0_param(&algorithm, &bits, &bitsLength, &algor, xpk.get()) != 1 || !bits ||
      bitsLength <= 0) {
    return false;
  }
  // The ID is the SHA-1 of the key bits only, not of the whole SPKI. A certificate and the
  // matching key in the chip therefore get the same 20-byte ID.
  f.id.resize(SHA_DIGEST_LENGTH);
  SHA1(bits, static_cast<size_t>(bitsLength), f.id.data());
  f.spki = spki;
  const uint8_t* end = bits + bitsLength;
  switch (OBJ_obj2nid(algorithm)) {
    case NID_rsaEncryption: {
      // RSAPublicKey ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER }
      const uint8_t* at = bits;
      uint8_t tag = 0;
      const uint8_t *seq = nullptr, *n = nullptr, *e = nullptr;
      size_t seqLength = 0, nLength = 0, eLength = 0;
      // The bit string must begin with a SEQUENCE holding two INTEGERs. Any other tag makes the
      // key unusable here.
      if (!derElement(at, end, tag, seq, seqLength) || tag != 0x30) return false;
      const uint8_t* in = seq;
      const uint8_t* seqEnd = seq + seqLength;
      if (!derElement(in, seqEnd, tag, n, nLength) || tag != 0x02 ||
          !derElement(in, seqEnd, tag, e, eLength) || tag != 0x02) {
        return false;
      }
      f.keyType = CKK_RSA;
      f.modulus = magnitude(n, nLength);
      f.exponent = magnitude(e, eLength);
      if (f.modulus.empty() || f.modulus[0] == 0) return false;
      // The bit count comes from the top byte. A 256-byte modulus starting 0xC3 has top 8, giving
      // 8*255+8 = 2048; one starting 0x7F has top 7, giving 2047.
      unsigned top = 0;
      for (uint8_t b = f.modulus[0]; b; b >>= 1) ++top;
      f.bits = static_cast<CK_ULONG>(8 * (f.modulus.size() - 1) + top);
      f.signatureSize = f.modulus.size();
      return true;
    }
    case NID_X9_62_id_ecPublicKey: {
      const void* curve = nullptr;
      int curveType = 0;
      X509_ALGOR_get0(nullptr, &curveType, &curve, algor);
      // Only a named P-256 curve with a 65-byte uncompressed point is accepted. Explicit
      // parameters, other curves and compressed points all fail.
      if (curveType != V_ASN1_OBJECT ||
          OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(curve)) != NID_X9_62_prime256v1 ||
          bitsLength != 65 || bits[0] != 0x04) {
        return false;
      }
      f.keyType = CKK_EC;
      f.ecParams = kP256Params;
      // The result is 0x04, 65 and then the 65 point bytes, 67 bytes in all.
      f.ecPoint = {0x04,
                   static_cast<uint8_t>(bitsLength)};  // DER OCTET STRING, as NSS and OpenSC expect
      f.ecPoint.insert(f.ecPoint.end(), bits, end);
      f.bits = 256;
      f.signatureSize = 64;
      return true;
    }
    default:
      return false;
  }
}

CK_OBJECT_HANDLE objectHandle(unsigned slotIndex, uint8_t keyRef, CK_OBJECT_CLASS cls) {
  return ObjectHandle(slotIndex, keyRef, KindOf(cls));
}

// Label and ID: the caller's choice from the directory, else the defaults.
void commonAttributes(TokenObject& o, const std::string& label, const std::vector<uint8_t>& id,
                      const Directory& directory) {
  // Set before StorageAttributes, which fills CKA_PRIVATE from o.isPrivate().
  o.privateObject = o.objectClass == CKO_PRIVATE_KEY;
  StorageAttributes(o, true);
  const RecordKind kind = KindOf(o.objectClass);
  // A directory record for this kind and key reference overrides the default. Otherwise
  // ReadObjects supplies the container name or certificate display name as the label, and the
  // SHA-1 key ID as the ID.
  const auto* chosenLabel = FindRecord(directory, kind, o.keyRef, CKA_LABEL);
  const auto* chosenId = FindRecord(directory, kind, o.keyRef, CKA_ID);
  o.attributes[CKA_LABEL] = chosenLabel ? *chosenLabel : textValue(label);
  o.attributes[CKA_ID] = chosenId ? *chosenId : id;
}

// `local`: the chip made the key, so it never was outside it.
void keyAttributes(TokenObject& o, const PublicFacts& f, const std::vector<uint8_t>& subject,
                   bool local) {
  o.keyType = f.keyType;
  o.signatureSize = f.signatureSize;
  o.attributes[CKA_KEY_TYPE] = UlongValue(f.keyType);
  o.attributes[CKA_LOCAL] = BoolValue(local);
  o.attributes[CKA_DERIVE] = BoolValue(false);
  // The dates are present with zero-length values.
  o.attributes[CKA_START_DATE] = {};
  o.attributes[CKA_END_DATE] = {};
  // Only a key the chip generated names a generation mechanism; an imported key reports
  // CK_UNAVAILABLE_INFORMATION.
  o.attributes[CKA_KEY_GEN_MECHANISM] =
      UlongValue(local ? (f.keyType == CKK_RSA ? CKM_RSA_PKCS_KEY_PAIR_GEN : CKM_EC_KEY_PAIR_GEN)
                       : CK_UNAVAILABLE_INFORMATION);
  o.attributes[CKA_SUBJECT] = subject;
  o.attributes[CKA_PUBLIC_KEY_INFO] = f.spki;
  if (f.keyType == CKK_RSA) {
    o.attributes[CKA_MODULUS] = f.modulus;
    o.attributes[CKA_MODULUS_BITS] = UlongValue(f.bits);
    o.attributes[CKA_PUBLIC_EXPONENT] = f.exponent;
  } else {
    o.attributes[CKA_EC_PARAMS] = f.ecParams;
    // Only the public key carries the point; the private key carries just the curve.
    if (o.objectClass == CKO_PUBLIC_KEY) o.attributes[CKA_EC_POINT] = f.ecPoint;
  }
  const bool priv = o.objectClass == CKO_PRIVATE_KEY;
  // Exchange keys (key spec 1) of RSA decrypt in the chip; signature keys
  // never do.
  const bool decrypts = f.keyType == CKK_RSA && ksapdu::KeyRefSpec(o.keyRef) == 1;
  // Each object gets the half of each usage pair that suits its class. Sign or verify is always
  // true, recover and wrap/unwrap are always false, and decrypt/encrypt follows decrypts.
  o.attributes[priv ? CKA_SIGN : CKA_VERIFY] = BoolValue(true);
  o.attributes[priv ? CKA_DECRYPT : CKA_ENCRYPT] = BoolValue(decrypts);
  o.attributes[priv ? CKA_SIGN_RECOVER : CKA_VERIFY_RECOVER] = BoolValue(false);
  o.attributes[priv ? CKA_UNWRAP : CKA_WRAP] = BoolValue(false);
  if (priv) {
    o.attributes[CKA_SENSITIVE] = BoolValue(true);
    // ALWAYS_SENSITIVE and NEVER_EXTRACTABLE follow local, since an imported key existed outside
    // the chip before it was loaded.
    o.attributes[CKA_ALWAYS_SENSITIVE] = BoolValue(local);
    o.attributes[CKA_EXTRACTABLE] = BoolValue(false);
    o.attributes[CKA_NEVER_EXTRACTABLE] = BoolValue(local);
    o.attributes[CKA_ALWAYS_AUTHENTICATE] = BoolValue(false);
    o.attributes[CKA_WRAP_WITH_TRUSTED] = BoolValue(false);
  } else {
    o.attributes[CKA_TRUSTED] = BoolValue(false);
  }
}

// Returns empty when encoding fails. CKA_SUBJECT or CKA_ISSUER is then present but empty.
std::vector<uint8_t> nameDer(const X509_NAME* name) {
  unsigned char* der = nullptr;
  const int n = i2d_X509_NAME(name, &der);
  if (n <= 0) return {};
  std::vector<uint8_t> out(der, der + n);
  OPENSSL_free(der);
  return out;
}

}  // namespace

std::vector<uint8_t> BoolValue(bool v) { return {static_cast<uint8_t>(v ? CK_TRUE : CK_FALSE)}; }

// The native bytes of a CK_ULONG, so the value's size follows the platform's CK_ULONG.
std::vector<uint8_t> UlongValue(CK_ULONG v) {
  std::vector<uint8_t> out(sizeof v);
  std::memcpy(out.data(), &v, sizeof v);
  return out;
}

// CKA_CLASS is taken from o.objectClass, so the class must be set before this is called, as every
// caller here does.
void StorageAttributes(TokenObject& o, bool token) {
  o.attributes[CKA_CLASS] = UlongValue(o.objectClass);
  o.attributes[CKA_TOKEN] = BoolValue(token);
  o.attributes[CKA_PRIVATE] = BoolValue(o.isPrivate());
  o.attributes[CKA_MODIFIABLE] = BoolValue(true);  // CKA_LABEL and CKA_ID
  o.attributes[CKA_COPYABLE] = BoolValue(false);
  o.attributes[CKA_DESTROYABLE] = BoolValue(true);
}

bool CertificateObject(const std::vector<uint8_t>& der, TokenObject& o, std::string& label) {
  const unsigned char* p = der.data();
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // Refuses DER that fails to parse or that has bytes left over after the certificate.
  if (!cert || p != der.data() + der.size()) return false;
  o.objectClass = CKO_CERTIFICATE;
  if (auto c = plat::cert::Certificate::FromDer(der.data(), der.size())) {
    const std::string simple = plat::cert::SimpleDisplayName(*c);
    // label changes only when the display name is non-empty; otherwise the caller's container name
    // stays.
    if (!simple.empty()) label = simple;
  }
  unsigned char* pub = nullptr;
  const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &pub);
  if (length > 0) {
    PublicFacts facts;
    // keyHash uses the same SHA-1 ID that publicFacts gives key objects, which links the
    // certificate to its pair. An unparsable key leaves keyHash as it was.
    if (publicFacts(std::vector<uint8_t>(pub, pub + length), facts)) o.keyHash = facts.id;
    OPENSSL_free(pub);
  }
  o.attributes[CKA_CLASS] = UlongValue(CKO_CERTIFICATE);
  o.attributes[CKA_CERTIFICATE_TYPE] = UlongValue(CKC_X_509);
  o.attributes[CKA_TRUSTED] = BoolValue(false);
  o.attributes[CKA_CERTIFICATE_CATEGORY] = UlongValue(1);  // token user
  o.attributes[CKA_SUBJECT] = nameDer(X509_get_subject_name(cert.get()));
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
  return true;
}

// slotIndex+1 goes in bits 12 and up, the reference in bits 4 to 11, and the kind in bits 0 to 3,
// so no handle is 0. For example, slot 0, ref 0x12 and a kind of value 3 give 0x1000 | 0x120 | 3 =
// 0x1123.
CK_OBJECT_HANDLE ObjectHandle(unsigned slotIndex, uint8_t ref, RecordKind kind) {
  return static_cast<CK_OBJECT_HANDLE>((slotIndex + 1) << 12 | ref << 4 |
                                       (static_cast<unsigned>(kind) & 0x0F));
}

CK_RV MapStatus(uint16_t sw) {
  if (sw == SW_SUCCESS) return CKR_OK;
  // These exact statuses must be tested before the masked test below, which would otherwise read
  // SW_COUNTER_BASE itself, whose low four bits are zero, as an incorrect PIN.
  if (sw == SW_COUNTER_BASE || sw == SW_AUTH_BLOCKED) return CKR_PIN_LOCKED;
  // Any other status sharing SW_COUNTER_BASE's top 12 bits is an incorrect PIN. Statuses not
  // listed in the switch become CKR_DEVICE_ERROR.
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
    case SW_NO_SPACE:
      return CKR_DEVICE_MEMORY;
    default:
      return CKR_DEVICE_ERROR;
  }
}

// BXBeginTransaction .. BXEndTransaction around a run of commands: the image
// lock keeps other processes out for exactly that long.
class Card::Transaction {
 public:
  // Without a handle nothing is begun and rv() is CKR_DEVICE_REMOVED. A failing begin is mapped
  // through transportFailure. Only a transaction that began is ended, so callers return rv()
  // before sending anything.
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

// VR_NO_TOKEN, a failed state query or any state other than present all mean the device was
// removed. When the token is still present, the result depends on rc itself.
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
  // Also drops the kept credential, so a new connection needs a new Verify.
  Disconnect();
  // Stored before connecting, so transportFailure queries the right reader even when this attempt
  // fails.
  reader_ = reader;
  BXHANDLE h = nullptr;
  const VRESULT rc = lib_.BXConnectDev(reader.c_str(), &h);
  // Only here does VR_NO_TOKEN become CKR_TOKEN_NOT_PRESENT; elsewhere transportFailure reports it
  // as removed.
  if (rc != VR_OK || !h) return rc == VR_NO_TOKEN ? CKR_TOKEN_NOT_PRESENT : transportFailure(rc);
  handle_ = h;
  return CKR_OK;
}

void Card::Disconnect() {
  if (handle_) lib_.BXDisconnectDev(handle_);
  handle_ = nullptr;
  // Forgetting the credential with the handle means verifyKept has nothing to replay on a later
  // connection.
  kept_.clear();  // the allocator wipes the block
  kept_.shrink_to_fit();
}

CK_RV Card::transmit(const uint8_t* command, size_t length, std::vector<uint8_t>& answer,
                     uint16_t& sw) {
  answer.clear();
  if (!handle_) return CKR_DEVICE_REMOVED;
  // An empty command is refused before the library sees it.
  if (length == 0) return CKR_DATA_LEN_RANGE;
  std::vector<uint8_t> buffer(kAnswerCapacity);
  // The command itself may carry a PIN: it is sent from the caller's buffer,
  // never copied.
  const uint8_t* current = command;
  size_t currentLength = length;
  std::vector<uint8_t> getResponse;
  // While the status says more data is waiting, a GetResponse carrying the status's low byte is
  // sent, and each part is appended to answer. sw ends as the last status. After 64 rounds the
  // call gives up with CKR_DEVICE_ERROR.
  for (int round = 0; round < 64; ++round) {
    uint32_t n = kAnswerCapacity;
    const VRESULT rc = lib_.BXTransmit(handle_, current, static_cast<uint32_t>(currentLength),
                                       buffer.data(), &n, &sw);
    if (rc != VR_OK) return transportFailure(rc);
    answer.insert(answer.end(), buffer.begin(), buffer.begin() + std::min(n, kAnswerCapacity));
    if (!ksapdu::MoreData(sw)) return CKR_OK;
    getResponse = ksapdu::GetResponse(static_cast<uint8_t>(sw & 0xFF));
    current = getResponse.data();
    currentLength = getResponse.size();
  }
  return CKR_DEVICE_ERROR;
}

CK_RV Card::ReadFacts(TokenFacts& facts) {
  // Every value is read in one transaction, and only transport failures abort.
  Transaction t(*this);
  if (t.rv() != CKR_OK) return t.rv();
  auto get = [&](uint8_t tag, std::vector<uint8_t>& v) {
    uint16_t sw = 0;
    const CK_RV rv = transmit(ksapdu::GetData(tag), v, sw);
    if (rv != CKR_OK) return rv;
    // A failing status clears the value, so a missing tag reads as empty text or 0 rather than as
    // an error.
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
    // Reads big-endian from at most the first four bytes: 00 01 00 00 gives 65536, and the shorter
    // 01 00 gives 256.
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
  // The first byte is the current count and the second the maximum; either reads 0 when absent.
  facts.retries = v.size() >= 1 ? v[0] : 0;
  facts.maxRetries = v.size() >= 2 ? v[1] : 0;
  if ((rv = get(ksapdu::kTagSoRetries, v)) != CKR_OK) return rv;
  // Any successful answer counts as an SO PIN being present, whatever its content.
  facts.soPresent = !v.empty();
  facts.soRetries = v.empty() ? 0 : v[0];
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
    // Any failing select means there is no certificate; der stays empty and the call still reports
    // CKR_OK.
    if (sw != SW_SUCCESS) return CKR_OK;  // no certificate
  }
  // Reads the first 8 bytes to learn the full DER length from the header. If that read's status
  // fails, rv is CKR_OK and der stays empty.
  CK_RV rv = transmit(ksapdu::ReadBinary(0, 8), answer, sw);
  if (rv != CKR_OK || sw != SW_SUCCESS) return rv;
  const size_t total = ksapdu::DerObjectLength(answer.data(), answer.size());
  if (total == 0 || total > kMaxCertificate) return CKR_OK;  // not a certificate
  // Reads in parts of at most 256 bytes: a total of 1200 takes four reads of 256 and one of 176. A
  // file that ends early leaves der cleared, still with CKR_OK.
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

CK_RV Card::ReadObjects(unsigned slotIndex, std::vector<TokenObject>& objects,
                        Directory& directory) {
  // Both lists are rebuilt from scratch, inside one transaction.
  objects.clear();
  directory.clear();
  Transaction t(*this);
  if (t.rv() != CKR_OK) return t.rv();
  std::vector<uint8_t> answer;
  uint16_t sw = 0;
  CK_RV rv = selectInContainers(kDirectoryFid, sw);
  if (rv != CKR_OK) return rv;
  // The directory file is optional; without it no labels or IDs are overridden and no data objects
  // are listed.
  if (sw == SW_SUCCESS) {
    if ((rv = readCurrentFile(answer, sw)) != CKR_OK) return rv;
    ParseDirectory(answer.data(), answer.size(), directory);
  }
  if ((rv = readDataObjects(slotIndex, directory, objects)) != CKR_OK) return rv;
  rv = transmit(ksapdu::ListContainers(), answer, sw);
  if (rv != CKR_OK) return rv;
  std::vector<ksapdu::ContainerSlot> slots;
  // A failing status or an unparsable container list stops here with CKR_OK, leaving only the data
  // objects.
  if (sw != SW_SUCCESS || !ksapdu::ParseContainerList(answer.data(), answer.size(), slots)) {
    return CKR_OK;  // a blank chip has nothing to show
  }
  for (unsigned slot = 0; slot < slots.size(); ++slot) {
    if (!slots[slot].inUse) continue;
    // Spec 1 is the exchange key and spec 2 the signature key; each uses its own certificate flag
    // from the container list.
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
      // A public key that fails to parse counts as no key: no key objects are made, though a
      // certificate is still shown.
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
      bool local = false;
      if (haveKey) {
        std::vector<uint8_t> keyFacts;
        if ((rv = transmit(ksapdu::ReadKeyFacts(ref), keyFacts, sw)) != CKR_OK) return rv;
        // The key is local only when the key-facts answer is exactly one byte with its low bit
        // set; any other answer means it was imported.
        local = sw == SW_SUCCESS && keyFacts.size() == 1 && (keyFacts[0] & 1);
      }
      // The container name is the default label. CertificateObject may replace it with the
      // certificate's display name, and the key pair then shares that label.
      std::string label = slots[slot].name;
      std::vector<uint8_t> subject;
      if (cert) {
        TokenObject o;
        o.keyRef = ref;
        o.handle = objectHandle(slotIndex, ref, CKO_CERTIFICATE);
        CertificateObject(der, o, label);
        // The certificate's subject is passed on to both keys. Without a certificate it stays
        // empty unless a directory record supplies one.
        subject = o.attributes[CKA_SUBJECT];
        commonAttributes(o, label, facts.id, directory);
        objects.push_back(std::move(o));
      }
      if (!haveKey) continue;
      for (CK_OBJECT_CLASS cls : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}) {
        TokenObject o;
        o.objectClass = cls;
        o.keyRef = ref;
        o.handle = objectHandle(slotIndex, ref, cls);
        o.keyHash = facts.id;
        commonAttributes(o, label, facts.id, directory);
        keyAttributes(o, facts, subject, local);
        if (const auto* chosen = FindRecord(directory, KindOf(cls), ref, CKA_SUBJECT)) {
          o.attributes[CKA_SUBJECT] = *chosen;
        }
        objects.push_back(std::move(o));
      }
    }
  }
  return CKR_OK;
}

namespace {

template <class Bytes>
Bytes verifyCommand(Credential kind, const uint8_t* secret, size_t length) {
  // A user PIN goes to VerifyUser, and every other kind goes to VerifyKey with the SO reference.
  // Bytes lets callers build the command straight into a wiping buffer.
  return kind == Credential::UserPin ? ksapdu::VerifyUser<Bytes>(secret, length)
                                     : ksapdu::VerifyKey<Bytes>(ksapdu::kRefSo, secret, length);
}

}  // namespace

CK_RV Card::Verify(Credential kind, const uint8_t* secret, size_t length) {
  // The old credential is dropped before trying, so a failed Verify leaves nothing kept.
  kept_.clear();
  kept_.shrink_to_fit();
  Transaction t(*this);
  if (t.rv() != CKR_OK) return t.rv();
  // Built straight into a wiping buffer.
  const auto command = verifyCommand<plat::SecureBytes>(kind, secret, length);
  // An empty command is reported as CKR_PIN_LEN_RANGE, without contacting the chip.
  if (command.empty()) return CKR_PIN_LEN_RANGE;
  std::vector<uint8_t> answer;
  uint16_t sw = 0;
  CK_RV rv = transmit(command, answer, sw);
  if (rv == CKR_OK) rv = MapStatus(sw);
  if (rv == CKR_OK) {
    keptKind_ = kind;
    // Only a fully successful verify records the kind and secret for verifyKept.
    kept_.assign(secret, secret + length);
  }
  return rv;
}

CK_RV Card::verifyKept() {
  const auto command = verifyCommand<plat::SecureBytes>(keptKind_, kept_.data(), kept_.size());
  std::vector<uint8_t> answer;
  uint16_t sw = 0;
  // A transport failure returns here and leaves the credential kept.
  const CK_RV rv = transmit(command, answer, sw);
  if (rv != CKR_OK) return rv;
  if (sw == SW_SUCCESS) return CKR_OK;
  // Changed or blocked by someone else meanwhile: the login is over, and
  // the credential is never tried again.
  kept_.clear();
  kept_.shrink_to_fit();
  return CKR_USER_NOT_LOGGED_IN;
}

CK_RV Card::ResetUserPin(const uint8_t* pin, size_t length) {
  Transaction t(*this);
  if (t.rv() != CKR_OK) return t.rv();
  const auto command = ksapdu::ResetUserPin<plat::SecureBytes>(pin, length);
  if (command.empty()) return CKR_PIN_LEN_RANGE;
  std::vector<uint8_t> answer;
  // The status is not mapped here; the answer to the command is left to authorised.
  const CK_RV rv = authorised([&](uint16_t& sw) { return transmit(command, answer, sw); });
  return rv;
}

CK_RV Card::ChangeUserPin(const uint8_t* oldPin, size_t oldLength, const uint8_t* newPin,
                          size_t newLength) {
  Transaction t(*this);
  if (t.rv() != CKR_OK) return t.rv();
  const auto command =
      ksapdu::ChangeUserPin<plat::SecureBytes>(oldPin, oldLength, newPin, newLength);
  if (command.empty()) return CKR_PIN_LEN_RANGE;
  std::vector<uint8_t> answer;
  uint16_t sw = 0;
  // Sent directly, not through authorised, and its status is mapped here.
  CK_RV rv = transmit(command, answer, sw);
  if (rv == CKR_OK) rv = MapStatus(sw);
  // A kept user PIN follows the change.
  if (rv == CKR_OK && !kept_.empty() && keptKind_ == Credential::UserPin) {
    kept_.assign(newPin, newPin + newLength);
  }
  return rv;
}

CK_RV Card::Sign(uint8_t keyRef, uint8_t algorithm, const uint8_t* data, size_t length,
                 std::vector<uint8_t>& signature) {
  // The data length must be 1 to kMaxData, checked before any transaction is opened.
  if (length == 0 || length > ksapdu::kMaxData) return CKR_DATA_LEN_RANGE;
  Transaction t(*this);
  if (t.rv() != CKR_OK) return t.rv();
  return authorised([&](uint16_t& sw) {
    // Algorithm 0 signs with a single internal-authenticate command. Any other value first sets
    // the key and algorithm, then computes the signature, and skips the second step if the first
    // status fails.
    if (algorithm == 0) {
      return transmit(ksapdu::InternalAuthenticate(keyRef, data, length), signature, sw);
    }
    std::vector<uint8_t> answer;
    const CK_RV rv = transmit(ksapdu::SetSignatureKey(keyRef, algorithm), answer, sw);
    if (rv != CKR_OK || sw != SW_SUCCESS) return rv;
    return transmit(ksapdu::ComputeSignature(data, length), signature, sw);
  });
}

CK_RV Card::Decrypt(uint8_t keyRef, uint8_t algorithm, const uint8_t* data, size_t length,
                    plat::SecureBytes& plain) {
  Transaction t(*this);
  if (t.rv() != CKR_OK) return t.rv();
  std::vector<uint8_t> answer;
  const CK_RV rv = authorised([&](uint16_t& sw) {
    CK_RV r = transmit(ksapdu::SetDecipherKey(keyRef, algorithm), answer, sw);
    if (r != CKR_OK || sw != SW_SUCCESS) return r;
    // Sends each part that Decipher splits the data into and stops at the first failing status.
    // transmit clears answer on each call, so answer holds only the last answer.
    for (const auto& part : ksapdu::Decipher(data, length)) {
      r = transmit(part, answer, sw);
      if (r != CKR_OK || sw != SW_SUCCESS) return r;
    }
    return r;
  });
  // plain receives the last answer whatever rv is, and the plain vector is then cleansed.
  plain.assign(answer.begin(), answer.end());
  OPENSSL_cleanse(answer.data(), answer.size());
  return rv;
}

CK_RV Card::ListContainers(std::vector<ksapdu::ContainerSlot>& slots) {
  Transaction t(*this);
  if (t.rv() != CKR_OK) return t.rv();
  std::vector<uint8_t> answer;
  uint16_t sw = 0;
  const CK_RV rv = transmit(ksapdu::ListContainers(), answer, sw);
  if (rv != CKR_OK) return rv;
  // Unlike ReadObjects, a failing status or an unparsable list is an error here.
  if (sw != SW_SUCCESS || !ksapdu::ParseContainerList(answer.data(), answer.size(), slots)) {
    return CKR_DEVICE_ERROR;
  }
  return CKR_OK;
}

CK_RV Card::selectInContainers(uint16_t fid, uint16_t& sw) {
  std::vector<uint8_t> answer;
  // A fid of 0 stops after the containers DF, which deleteFileIn uses to stay in the DF. A failing
  // select returns CKR_OK with sw holding the status, so callers check both rv and sw.
  for (uint16_t f : {kFidMF, ksapdu::kFidContainersDF, fid}) {
    if (f == 0) break;
    const CK_RV rv = transmit(ksapdu::Select(f), answer, sw);
    if (rv != CKR_OK || sw != SW_SUCCESS) return rv;
  }
  return CKR_OK;
}

CK_RV Card::readCurrentFile(std::vector<uint8_t>& data, uint16_t& sw) {
  data.clear();
  std::vector<uint8_t> answer;
  // Reads the selected file in 256-byte steps: a 600-byte file takes 256, 256 and 88, and the
  // short last part ends the loop.
  while (data.size() < kMaxCertificate) {
    const CK_RV rv =
        transmit(ksapdu::ReadBinary(static_cast<uint32_t>(data.size()), 256), answer, sw);
    if (rv != CKR_OK) return rv;
    // A wrong offset after some data marks the end of a file whose size is a multiple of 256.
    if (sw == SW_WRONG_OFFSET && !data.empty()) break;  // read to its end
    // Any other failing status returns CKR_OK with that sw and whatever data was read so far.
    if (sw != SW_SUCCESS) return CKR_OK;
    data.insert(data.end(), answer.begin(), answer.end());
    if (answer.size() < 256) break;
  }
  sw = SW_SUCCESS;
  return CKR_OK;
}

CK_RV Card::readDataObjects(unsigned slotIndex, const Directory& directory,
                            std::vector<TokenObject>& objects) {
  for (const Record& r : directory) {
    // Only Data records of type CKA_CLASS name a data object, one for each ref below
    // kMaxDataObjects, stored in file kDataObjectFid + ref.
    if (r.kind != RecordKind::Data || r.type != CKA_CLASS || r.ref >= kMaxDataObjects) continue;
    uint16_t sw = 0;
    std::vector<uint8_t> bytes;
    CK_RV rv = selectInContainers(static_cast<uint16_t>(kDataObjectFid + r.ref), sw);
    if (rv == CKR_OK && sw == SW_SUCCESS) rv = readCurrentFile(bytes, sw);
    if (rv != CKR_OK) return rv;
    // A private one stays unseen until the user PIN was verified.
    if (sw != SW_SUCCESS) continue;
    std::vector<std::pair<CK_ATTRIBUTE_TYPE, std::vector<uint8_t>>> attributes;
    ParseAttributes(bytes.data(), bytes.size(), attributes);
    TokenObject o;
    o.objectClass = CKO_DATA;
    o.keyRef = r.ref;
    o.handle = ObjectHandle(slotIndex, r.ref, RecordKind::Data);
    // These four attributes exist even when the file lacks them; values parsed from the file
    // override them.
    o.attributes[CKA_LABEL] = {};
    o.attributes[CKA_APPLICATION] = {};
    o.attributes[CKA_OBJECT_ID] = {};
    o.attributes[CKA_VALUE] = {};
    for (auto& [type, value] : attributes) o.attributes[type] = std::move(value);
    // CKA_PRIVATE from the file decides privateObject. StorageAttributes then rewrites the storage
    // attributes, replacing any the file held.
    o.privateObject = o.Flag(CKA_PRIVATE);
    StorageAttributes(o, true);
    objects.push_back(std::move(o));
  }
  return CKR_OK;
}

// Runs inside the caller's transaction and deletes fid in the containers DF. A file that is not
// there counts as deleted.
CK_RV Card::deleteFileIn(uint16_t fid) {
  uint16_t sw = 0;
  CK_RV rv = selectInContainers(0, sw);
  if (rv != CKR_OK) return rv;
  if (sw != SW_SUCCESS) return MapStatus(sw);
  std::vector<uint8_t> answer;
  if ((rv = transmit(ksapdu::DeleteElementaryFile(fid), answer, sw)) != CKR_OK) return rv;
  return sw == SW_FILE_NOT_FOUND ? CKR_OK : MapStatus(sw);
}

CK_RV Card::DeleteFile(uint16_t fid) {
  Transaction t(*this);
  if (t.rv() != CKR_OK) return t.rv();
  return authorised([&](uint16_t& sw) {
    const CK_RV rv = deleteFileIn(fid);
    // A not-logged-in result is turned back into SW_SECURITY_STATUS with CKR_OK so that authorised
    // sees that status. Every other result reports success in sw and passes rv through.
    sw = rv == CKR_USER_NOT_LOGGED_IN ? SW_SECURITY_STATUS : SW_SUCCESS;
    return rv == CKR_USER_NOT_LOGGED_IN ? CKR_OK : rv;
  });
}

CK_RV Card::WriteFile(uint16_t fid, const std::vector<uint8_t>& data, uint8_t readAccess) {
  // The size bound also keeps the size within the 16 bits CreateFile is given.
  if (data.size() > kMaxCertificate) return CKR_DEVICE_MEMORY;
  Transaction t(*this);
  if (t.rv() != CKR_OK) return t.rv();
  return authorised([&](uint16_t& sw) {
    CK_RV rv = deleteFileIn(fid);
    if (rv == CKR_USER_NOT_LOGGED_IN) {
      sw = SW_SECURITY_STATUS;
      return CKR_OK;
    }
    // Empty data only deletes the file.
    if (rv != CKR_OK || data.empty()) {
      sw = SW_SUCCESS;
      return rv;
    }
    std::vector<uint8_t> answer;
    // The file is created at its exact size, with the given read access and user write access,
    // then selected and written.
    rv = transmit(ksapdu::CreateFile(fid, static_cast<uint16_t>(data.size()), readAccess,
                                     ksapdu::kAccessUser),
                  answer, sw);
    if (rv != CKR_OK || sw != SW_SUCCESS) return rv;
    if ((rv = transmit(ksapdu::Select(fid), answer, sw)) != CKR_OK || sw != SW_SUCCESS) return rv;
    for (size_t at = 0; at < data.size();) {
      // Writes in parts of at most 240 bytes: 500 bytes go as 240, 240 and 20.
      const size_t part = std::min<size_t>(data.size() - at, 240);
      rv = transmit(ksapdu::UpdateBinary(static_cast<uint32_t>(at), data.data() + at, part), answer,
                    sw);
      if (rv != CKR_OK || sw != SW_SUCCESS) return rv;
      at += part;
    }
    return CKR_OK;
  });
}

CK_RV Card::DeleteKey(uint8_t keyRef) {
  Transaction t(*this);
  if (t.rv() != CKR_OK) return t.rv();
  std::vector<uint8_t> answer;
  return authorised([&](uint16_t& sw) { return transmit(ksapdu::DeleteKey(keyRef), answer, sw); });
}

CK_RV Card::GenerateKeyPair(uint8_t keyRef, uint8_t keyAlgorithm, const std::string& name) {
  Transaction t(*this);
  if (t.rv() != CKR_OK) return t.rv();
  std::vector<uint8_t> answer;
  // name is placed into the generate command along with the key reference and algorithm.
  return authorised([&](uint16_t& sw) {
    return transmit(ksapdu::GenerateKeyPair(keyRef, keyAlgorithm, name), answer, sw);
  });
}

CK_RV Card::Random(uint8_t* out, size_t length) {
  Transaction t(*this);
  if (t.rv() != CKR_OK) return t.rv();
  size_t done = 0;
  while (done < length) {
    // Requests at most 255 bytes each, the one-byte limit, so 600 bytes take 255, 255 and 90. A
    // failing status or a short answer returns CKR_DEVICE_ERROR and leaves out partly filled.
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
