// Decoded copies of a token's certificates and the text forms of their
// fields, as every certificate query hands them to a page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/cert.h"

namespace opalgate {

// One decoded certificate. The texts are kept whole, however long: they live
// in memory only and no stored format depends on their size.
struct CertRecord {
  std::string commonName;            // simple display name (normally the subject CN)
  std::string serialText;            // lower-case hex, most significant byte first, "00c105"
  plat::cert::SystemTime notAfter;   // local time
  plat::cert::SystemTime notBefore;  // local time
  std::string subjectDn;             // X.500 string of the subject, encoded order
  std::string publicKeyText;         // two lower-case hex digits per byte of the key bit string
  std::string containerName;         // the key container on the token that holds it
  int32_t keyType = 0;               // 1 exchange (AT_KEYEXCHANGE), 2 signature (AT_SIGNATURE)
  int32_t version = 0;               // as encoded: 0 v1, 1 v2, 2 v3
};

class CCertificateParser {
 public:
  virtual ~CCertificateParser() = default;
  // Copies the subject public key bit string of the DER certificate into
  // `key` (when not null) and reports its length: 0, or 1 when the bytes are
  // not a certificate. With a null `key` only the length is reported; a
  // non-null `key` must hold the reported length.
  int GetPublicKey(const uint8_t* der, size_t derLength, uint8_t* key, size_t* keyLength) const;
};

// Appends two lower-case hex digits per byte.
void BytesToHex(const uint8_t* bytes, size_t length, std::string& text);

// The serial text of a certificate: its stored (least significant first)
// bytes dumped, the spaces removed and the byte pairs reversed. False, with
// the text left empty, when the certificate has no serial bytes.
bool FormatSerialNumber(const plat::cert::Certificate& cert, std::string& text);

// RFC 4648 Base64 in one line, NUL-terminated. `capacity` holds the size of
// `text` on entry and the characters written (without the NUL) on return.
// False, with nothing written, when the text would not fit.
bool EncodeBase64(const uint8_t* bytes, size_t length, char* text, size_t* capacity);
// The capacity EncodeBase64 needs for `length` bytes, NUL included.
constexpr size_t Base64Capacity(size_t length) { return 4 * ((length + 2) / 3) + 1; }

// The date texts of the certificate queries.
std::string FormatDateF1(const plat::cert::SystemTime& t);  // 2012年3月1日9时5分
std::string FormatDateF2(const plat::cert::SystemTime& t);  // 20120301
std::string FormatDateF3(const plat::cert::SystemTime& t);  // 20120301090500
std::string FormatDateF4(const plat::cert::SystemTime& t);  // 2012-03-01 09:05
std::string FormatDateF5(const plat::cert::SystemTime& t);  // 2012-03-01

}  // namespace opalgate
