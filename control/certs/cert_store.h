// The certificates of one token, read once each time the token table is
// rebuilt, and the decoding of one certificate read from the token.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cert_parser.h"

namespace opalgate {

struct EntryPoints;

// The most characters the subject DN list holds.
inline constexpr size_t kDnListMax = 511;

struct TokenCertStore {
  std::string dnList;                    // accepted subject DNs joined by "|"
  int32_t dnListLength = 0;              // its length
  std::vector<std::string> commonNames;  // accepted common names, in acceptance order
  int32_t certCount = 0;                 // accepted certificates (0 to 3)
  // Every decoded certificate by common name (byte order); a later one with
  // the same name replaces the earlier.
  std::map<std::string, CertRecord> certificates;

  void Clear();
  // The entry with the smallest common name, or null when there is none.
  const CertRecord* First() const;
};

// Reads the container table of the token in `reader` and decodes the
// certificate of every usable slot into `store`. False only when the table
// buffer cannot be allocated; a token whose table cannot be read gets an
// empty store.
bool ScanTokenCertificates(const EntryPoints& api, const char* reader, TokenCertStore& store);

// Reads the certificate of (container, keyType) from the token and decodes it
// into `record`; `dn` receives the subject DN. `nameType` is the
// CertGetNameString type of the common name; only the simple display name (4)
// is supported.
bool DecodeTokenCertificate(const EntryPoints& api, const char* reader, const char* container,
                            int32_t keyType, uint32_t nameType, std::string& dn,
                            CertRecord& record);

// The DER bytes of (container, keyType) read from the token again; false when
// the middleware refuses.
bool ReadTokenCertificate(const EntryPoints& api, const char* reader, const char* container,
                          int32_t keyType, std::vector<uint8_t>& der);

// The certificate a name argument stands for: "0" is the selected
// certificate name (with none selected the user is told to select one first
// and the resolution fails); a null argument is an empty name.
bool ResolveCertName(const std::string& selectedCertName, const std::string* argument,
                     std::string& name);

// Fails with last-error 1003 when the token in `readerName` (empty: the
// selected token) is listed and holds no certificate. Call under the record lock.
bool CheckTokenHasCertificates(const std::string& selectedToken, const std::string& readerName);

}  // namespace opalgate
