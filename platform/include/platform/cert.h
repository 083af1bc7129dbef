// Certificate decoding and the Windows text forms of its fields, as the
// programs used to get them from CryptoAPI: the X.500 name string, the simple
// display name, the serial dump, validity in local time and Base64.
// Built on OpenSSL libcrypto; nothing here throws.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace plat::cert {

// The CertNameToStr string types (same values as CERT_*_NAME_STR).
enum class NameStrType : uint32_t {
  Simple = 1,  // values only:            "Joe, Acme"
  Oid = 2,     // dotted type:            "2.5.4.3=Joe, 2.5.4.10=Acme"
  X500 = 3,    // short names / OID.x.y:  "CN=Joe, O=Acme"
};

// Which name of the certificate a display name is taken from
// (CERT_NAME_ISSUER_FLAG picks the issuer and its alternative name).
enum class NameSide { Subject, Issuer };

// The Windows SYSTEMTIME fields.
struct SystemTime {
  uint16_t year = 0;
  uint16_t month = 0;      // 1..12
  uint16_t dayOfWeek = 0;  // 0 = Sunday
  uint16_t day = 0;        // 1..31
  uint16_t hour = 0;
  uint16_t minute = 0;
  uint16_t second = 0;
  uint16_t milliseconds = 0;
  bool operator==(const SystemTime&) const = default;
};

// A decoded X.509 certificate (owns its X509*). Movable, not copyable.
class Certificate {
 public:
  // DER bytes of one certificate; anything else (garbage, trailing bytes,
  // validity before 1601 which a FILETIME cannot hold) gives nullopt.
  // Name values of types OpenSSL's decoder refuses but CryptoAPI reads
  // (VisibleString, GeneralString, OCTET STRING, INTEGER, ...) are accepted:
  // the text forms below read them from the original bytes.
  static std::optional<Certificate> FromDer(const uint8_t* der, size_t len) noexcept;

  Certificate(Certificate&& other) noexcept;
  Certificate& operator=(Certificate&& other) noexcept;
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;
  ~Certificate();

  // OpenSSL's view. For a certificate accepted only through the name-value
  // fallback above, its subject and issuer hold placeholder value types;
  // use SubjectDer()/IssuerDer() and the Certificate overloads for names.
  X509* get() const noexcept { return x509_; }

  // The certificate bytes exactly as given to FromDer.
  const std::vector<uint8_t>& Der() const noexcept { return der_; }
  // The encoded issuer and subject Name, taken from Der().
  std::span<const uint8_t> IssuerDer() const noexcept;
  std::span<const uint8_t> SubjectDer() const noexcept;
  // The version field as encoded: 0 for v1, 1 for v2, 2 for v3.
  long Version() const noexcept;

  // Serial number as CryptoAPI keeps it (CERT_INFO.SerialNumber): every
  // content byte of the DER INTEGER, leading 00 included, least significant
  // byte first.
  std::vector<uint8_t> SerialBytesLE() const;

  // Validity bounds, seconds since 1970 UTC.
  time_t NotBeforeUtc() const noexcept { return notBefore_; }
  time_t NotAfterUtc() const noexcept { return notAfter_; }

  const X509_NAME* Subject() const noexcept;
  const X509_NAME* Issuer() const noexcept;

  // Contents of the SubjectPublicKeyInfo bit string (PublicKey.pbData/cbData);
  // for RSA the DER of modulus and exponent.
  std::vector<uint8_t> PublicKeyBytes() const;
  // Dotted OID of the signature algorithm named inside the signed part.
  std::string SignatureAlgorithmOid() const;

 private:
  Certificate() = default;
  X509* x509_ = nullptr;
  std::vector<uint8_t> der_;
  size_t issuerOff_ = 0, issuerLen_ = 0, subjectOff_ = 0, subjectLen_ = 0;
  time_t notBefore_ = 0;
  time_t notAfter_ = 0;
};

// CertNameToStrA without flags. Texts are UTF-8 (our "ANSI" code page).
// An undecodable name gives an empty text. Embedded NUL characters of a
// value are kept; copying the text into a C buffer cuts it there, as the
// A function's output does.
std::string NameToStr(const Certificate& cert, NameSide side, NameStrType type);
std::string NameToStr(const uint8_t* nameDer, size_t len, NameStrType type);
std::string NameToStr(const X509_NAME* name, NameStrType type);

// CertGetNameStringA(CERT_NAME_SIMPLE_DISPLAY_TYPE): first CN, else OU, else
// O, else e-mail attribute, else the first rfc822 entry of the alternative
// name, else its first entry (text forms only), else "".
std::string SimpleDisplayName(const Certificate& cert, NameSide side = NameSide::Subject);

// CryptFormatObject's hex dump: "0a 1b 2c" (lower case, single spaces).
std::string FormatHexDump(const uint8_t* data, size_t len);
// The dump of SerialBytesLE(): least significant byte first.
std::string SerialHexDump(const Certificate& cert);
// The serial text of the certificate records: the dump without spaces and
// with its byte order reversed, so most significant first, "00c105".
std::string SerialText(const Certificate& cert);

// Two lower-case hex digits per byte, no separators.
std::string HexLower(const uint8_t* data, size_t len);
// RFC 4648 Base64, standard alphabet, "=" padding, one line, any length.
std::string Base64Encode(const uint8_t* data, size_t len);

// Broken-down time of `t` in the process's time zone (TZ) / in UTC.
SystemTime LocalTime(time_t t);
SystemTime UtcTime(time_t t);

// FILETIME: 100-ns ticks since 1601-01-01 00:00 UTC.
constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ULL;
constexpr uint64_t kTicksPerSecond = 10000000ULL;
// nullopt for times before 1601.
std::optional<uint64_t> TimeToFileTime(time_t t);
time_t FileTimeToTime(uint64_t ft);  // whole seconds, rounded down
// SystemTimeToFileTime: no time-zone adjustment; dayOfWeek is ignored;
// nullopt for a field out of range or a year outside 1601..30827.
std::optional<uint64_t> SystemTimeToFileTime(const SystemTime& st);
// FileTimeToSystemTime: nullopt when the top bit is set.
std::optional<SystemTime> FileTimeToSystemTime(uint64_t ft);
constexpr uint32_t FileTimeHigh(uint64_t ft) { return static_cast<uint32_t>(ft >> 32); }
constexpr uint32_t FileTimeLow(uint64_t ft) { return static_cast<uint32_t>(ft); }

}  // namespace plat::cert
