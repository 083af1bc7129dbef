#include "cert_store.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "binding.h"

namespace opalgate {
namespace {

constexpr uint32_t kSimpleDisplayType = 4;  // CERT_NAME_SIMPLE_DISPLAY_TYPE

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// What a certificate's bytes decode to, whichever token or container holds
// them. Decoding (OpenSSL's key decoders above all) costs far more than
// reading the bytes, and every token table rebuild reads every certificate
// of every token again; the bytes themselves are the key, so a changed
// certificate is decoded anew. Times stay UTC: local time follows the zone
// rules in force when asked.
struct DecodedCertificate {
  bool valid = false;  // a certificate at all
  std::string publicKeyText;
  std::string commonName;
  std::string subjectDn;
  std::string serialText;
  int32_t version = 0;
  time_t notAfterUtc = 0;
  time_t notBeforeUtc = 0;
};

DecodedCertificate decode(const std::vector<uint8_t>& der) {
  DecodedCertificate d;
  // The whole key, however long (a 4096-bit RSA key is 526 bytes).
  CCertificateParser parser;
  size_t keyLength = 0;
  if (parser.GetPublicKey(der.data(), der.size(), nullptr, &keyLength) == 0 && keyLength) {
    std::vector<uint8_t> key(keyLength);
    if (parser.GetPublicKey(der.data(), der.size(), key.data(), &keyLength) == 0)
      BytesToHex(key.data(), keyLength, d.publicKeyText);
  }
  auto cert = plat::cert::Certificate::FromDer(der.data(), der.size());
  if (!cert) return d;
  d.valid = true;
  d.commonName = plat::cert::SimpleDisplayName(*cert);
  d.version = static_cast<int32_t>(cert->Version());
  d.subjectDn = plat::cert::NameToStr(cert->Subject(), plat::cert::NameStrType::X500);
  // A value with an embedded NUL ends there, as in the C text the page got.
  d.commonName.resize(std::strlen(d.commonName.c_str()));
  d.subjectDn.resize(std::strlen(d.subjectDn.c_str()));
  d.notAfterUtc = cert->NotAfterUtc();
  d.notBeforeUtc = cert->NotBeforeUtc();
  FormatSerialNumber(*cert, d.serialText);
  return d;
}

std::shared_ptr<const DecodedCertificate> decoded(const std::vector<uint8_t>& der) {
  // 8 tokens of 3 containers with two key pairs each, with room to spare.
  constexpr size_t kKept = 64;
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<const DecodedCertificate>> kept;
  std::string key(der.begin(), der.end());
  {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = kept.find(key);
    if (it != kept.end()) return it->second;
  }
  auto d = std::make_shared<const DecodedCertificate>(decode(der));
  std::lock_guard<std::mutex> lock(mutex);
  if (kept.size() >= kKept) kept.clear();
  kept.emplace(std::move(key), d);
  return d;
}

}  // namespace

void TokenCertStore::Clear() {
  dnList.clear();
  dnListLength = 0;
  commonNames.clear();
  certCount = 0;
  certificates.clear();
}

const CertRecord* TokenCertStore::First() const {
  return certificates.empty() ? nullptr : &certificates.begin()->second;
}

bool ReadTokenCertificate(const EntryPoints& api, const char* reader, const char* container,
                          int32_t keyType, std::vector<uint8_t>& der) {
  der.clear();
  if (!api.HC_ReadCert) return false;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[CERT_BUFFER_SIZE]());
  if (!buffer) return false;
  uint32_t length = CERT_BUFFER_SIZE;
  if (api.HC_ReadCert(nullptr, reader, container, static_cast<uint32_t>(keyType), buffer.get(),
                      &length) != VR_OK) {
    return false;
  }
  if (length > CERT_BUFFER_SIZE) return false;  // a module that overstates what it wrote
  der.assign(buffer.get(), buffer.get() + length);
  return true;
}

bool DecodeTokenCertificate(const EntryPoints& api, const char* reader, const char* container,
                            int32_t keyType, uint32_t nameType, std::string& dn,
                            CertRecord& record) {
  std::vector<uint8_t> der;
  if (!ReadTokenCertificate(api, reader, container, keyType, der)) return false;

  const auto d = decoded(der);
  record.publicKeyText = d->publicKeyText;
  record.containerName = container;
  record.keyType = keyType;
  if (!d->valid) return false;
  if (nameType != kSimpleDisplayType) return false;
  record.commonName = d->commonName;
  record.version = d->version;
  record.subjectDn = d->subjectDn;
  dn = record.subjectDn;
  // Local time by the zone rules of each date (localtime_r), not by the bias
  // in effect today as FileTimeToLocalFileTime would.
  record.notAfter = plat::cert::LocalTime(d->notAfterUtc);
  record.notBefore = plat::cert::LocalTime(d->notBeforeUtc);
  record.serialText = d->serialText;
  return true;
}

bool ScanTokenCertificates(const EntryPoints& api, const char* reader, TokenCertStore& store) {
  std::unique_ptr<uint8_t[]> table(new (std::nothrow) uint8_t[CSPCTRL_BUFFER_SIZE]());
  if (!table) return false;
  store.Clear();
  uint32_t length = CSPCTRL_BUFFER_SIZE;
  if (!api.HC_ReadCSPCtrl || api.HC_ReadCSPCtrl(nullptr, reader, table.get(), &length) != VR_OK)
    return true;

  for (uint32_t i = 0; i < CSPCTRL_SLOT_COUNT; ++i) {
    const uint8_t* slot =
        table.get() + CSPCTRL_HEADER_SIZE + static_cast<size_t>(i) * CSPCTRL_SLOT_SIZE;
    if (le32(slot + CSPCTRL_OFF_INUSE) == 0) continue;
    const uint32_t flags = le32(slot + CSPCTRL_OFF_KEYFLAGS);
    int32_t keyType;
    if (flags & 0x1u)
      keyType = AT_KEYEXCHANGE;  // a container with both pairs counts as exchange
    else if (flags & 0x2u)
      keyType = AT_SIGNATURE;
    else
      continue;
    // The name ends at its NUL, and never past the slot.
    const char* nameStart = reinterpret_cast<const char*>(slot + CSPCTRL_OFF_NAME);
    const std::string container(nameStart,
                                strnlen(nameStart, CSPCTRL_SLOT_SIZE - CSPCTRL_OFF_NAME));

    std::string dn;
    CertRecord record;
    if (!DecodeTokenCertificate(api, reader, container.c_str(), keyType, kSimpleDisplayType, dn,
                                record)) {
      continue;
    }
    // A DN longer than the whole list can never be listed; its certificate
    // is kept (whole) in the map like one without a DN, and the scan goes on.
    if (!dn.empty() && dn.size() <= kDnListMax) {
      // The list keeps its limit: a DN that would overflow it ends the scan.
      if (dn.size() + store.dnList.size() > kDnListMax) break;
      store.dnList += dn;
      store.dnList += '|';
      store.commonNames.push_back(record.commonName);
      ++store.certCount;
    }
    std::string key = record.commonName;
    store.certificates.insert_or_assign(std::move(key), std::move(record));
  }
  if (!store.dnList.empty()) store.dnList.pop_back();
  store.dnListLength = static_cast<int32_t>(store.dnList.size());
  return true;
}

}  // namespace opalgate
