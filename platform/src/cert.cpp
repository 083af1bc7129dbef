/*
 * Wraps a DER certificate. The object keeps its own copy of the bytes and an OpenSSL X509 decoded
 * from them, while the issuer and subject spans come from walking the DER directly, so they always
 * point into the original bytes. When OpenSSL rejects the name value types, it decodes a
 * relabelled copy instead. The rest formats serials, hex dumps and Base64, and converts between
 * time_t, FILETIME ticks counted from 1601 and broken-down SystemTime values.
 */
#include "platform/cert.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <climits>
#include <utility>

#include "cert_der.h"

namespace plat::cert {
namespace {

constexpr int64_t kUnixFrom1601 = 11644473600;  // seconds from 1601-01-01 to 1970-01-01

std::optional<time_t> AsnTimeToUtc(const ASN1_TIME* t) {
  struct tm tm {};
  // ASN1_TIME_to_tm yields UTC fields, so timegm rather than mktime turns them into a time_t
  // without applying the local zone.
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  if (tm.tm_year + 1900 < 1601) return std::nullopt;  // no FILETIME for it
  return timegm(&tm);
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March so the leap day falls at the end of the year; for example 1970-01-01
  // becomes y 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // The inverse of DaysFromCivil: z = 0 is shifted to 719468 and comes back as 1970-01-01.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12; SystemTimeToFileTime checks the month before calling.
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

SystemTime FromTm(const struct tm& tm) {
  SystemTime st;
  st.year = static_cast<uint16_t>(tm.tm_year + 1900);
  st.month = static_cast<uint16_t>(tm.tm_mon + 1);
  // tm_wday counts from Sunday as 0, the numbering SystemTime's dayOfWeek uses here too.
  st.dayOfWeek = static_cast<uint16_t>(tm.tm_wday);
  st.day = static_cast<uint16_t>(tm.tm_mday);
  st.hour = static_cast<uint16_t>(tm.tm_hour);
  st.minute = static_cast<uint16_t>(tm.tm_min);
  st.second = static_cast<uint16_t>(tm.tm_sec);
  return st;
}

struct NameSpans {
  size_t issuerOff, issuerLen, subjectOff, subjectLen;
};

// Finds the issuer and subject Name elements inside the signed part.
std::optional<NameSpans> LocateNames(const std::vector<uint8_t>& der) {
  // The Certificate SEQUENCE must take up the whole buffer; its first element is the signed part.
  const uint8_t* p = der.data();
  const uint8_t* end = p + der.size();
  der::Tlv cert, tbs, field, alg, issuer, validity, subject;
  if (!der::ReadTlv(p, end, cert) || !cert.Is(0x00, true, 16) || p != end) return std::nullopt;
  const uint8_t* c = cert.content;
  if (!der::ReadTlv(c, cert.content + cert.len, tbs) || !tbs.Is(0x00, true, 16))
    return std::nullopt;
  const uint8_t* t = tbs.content;
  const uint8_t* tEnd = tbs.content + tbs.len;
  if (!der::ReadTlv(t, tEnd, field)) return std::nullopt;
  // An optional [0] version comes first; when it is present the serial is the next element,
  // otherwise the element just read is already the serial.
  if (field.Is(0x80, true, 0) && !der::ReadTlv(t, tEnd, field))
    return std::nullopt;  // version, then serial
  // The signature algorithm and validity are only stepped over; only issuer and subject must be
  // SEQUENCEs.
  if (!der::ReadTlv(t, tEnd, alg) || !der::ReadTlv(t, tEnd, issuer) || !issuer.Is(0x00, true, 16) ||
      !der::ReadTlv(t, tEnd, validity) || !der::ReadTlv(t, tEnd, subject) ||
      !subject.Is(0x00, true, 16))
    return std::nullopt;
  // Offsets count from the start of the buffer and lengths include the tag and length bytes, so
  // each span is the whole encoded Name.
  return NameSpans{static_cast<size_t>(issuer.start - der.data()), issuer.total,
                   static_cast<size_t>(subject.start - der.data()), subject.total};
}

// Gives every attribute value of the Name at [off, off+len) a one-byte type
// OpenSSL keeps as opaque bytes: ObjectDescriptor (primitive) or SEQUENCE.
void RelabelNameValues(std::vector<uint8_t>& buf, size_t off, size_t len) {
  const uint8_t* base = buf.data();
  const uint8_t* p = base + off;
  const uint8_t* end = p + len;
  der::Tlv name;
  if (!der::ReadTlv(p, end, name)) return;
  const uint8_t* r = name.content;
  const uint8_t* rEnd = name.content + name.len;
  der::Tlv set;
  // Walks each SET of the Name, then each type-and-value SEQUENCE inside it; an element that does
  // not parse is skipped.
  while (r < rEnd && der::ReadTlv(r, rEnd, set)) {
    const uint8_t* a = set.content;
    const uint8_t* aEnd = set.content + set.len;
    der::Tlv atv;
    while (a < aEnd && der::ReadTlv(a, aEnd, atv)) {
      const uint8_t* v = atv.content;
      const uint8_t* vEnd = atv.content + atv.len;
      der::Tlv type, value;
      if (!der::ReadTlv(v, vEnd, type) || !der::ReadTlv(v, vEnd, value)) continue;
      // A multi-byte tag cannot be swapped for one byte without changing every enclosing length.
      if ((*value.start & 0x1F) == 0x1F) continue;  // multi-byte tag: leave it
      // Only the tag byte changes, so lengths and offsets stay valid and buf is never resized,
      // which keeps base usable.
      buf[static_cast<size_t>(value.start - base)] = value.constructed ? 0x30 : 0x07;
    }
  }
}

X509* DecodeExactly(const std::vector<uint8_t>& der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  // d2i_X509 advances p past what it decoded; any bytes left after the certificate make the whole
  // input invalid.
  if (x && p != der.data() + der.size()) {
    X509_free(x);
    return nullptr;
  }
  return x;
}

}  // namespace

// ---- Certificate ----------------------------------------------------------

std::optional<Certificate> Certificate::FromDer(const uint8_t* der, size_t len) noexcept {
  // d2i_X509 takes a long length, hence the LONG_MAX limit.
  if (!der || len == 0 || len > static_cast<size_t>(LONG_MAX)) return std::nullopt;
  try {
    Certificate cert;
    cert.der_.assign(der, der + len);
    // The names are located in the original bytes before any decoding, so the spans stay valid
    // whichever copy OpenSSL decodes.
    const auto spans = LocateNames(cert.der_);
    if (!spans) return std::nullopt;
    X509* x = DecodeExactly(cert.der_);
    if (!x) {
      // OpenSSL takes only some value types in names; CryptoAPI takes any.
      // Let it decode a copy whose name values carry a type it accepts; our
      // name texts read the original bytes.
      std::vector<uint8_t> relabelled = cert.der_;
      RelabelNameValues(relabelled, spans->issuerOff, spans->issuerLen);
      RelabelNameValues(relabelled, spans->subjectOff, spans->subjectLen);
      x = DecodeExactly(relabelled);
      if (!x) return std::nullopt;
    }
    // From here on, any early return destroys cert, whose destructor frees x.
    cert.x509_ = x;  // owned from here on
    const auto notBefore = AsnTimeToUtc(X509_get0_notBefore(x));
    const auto notAfter = AsnTimeToUtc(X509_get0_notAfter(x));
    // A validity date before 1601, or one OpenSSL cannot convert, rejects the certificate.
    if (!notBefore || !notAfter) return std::nullopt;
    cert.notBefore_ = *notBefore;
    cert.notAfter_ = *notAfter;
    cert.issuerOff_ = spans->issuerOff;
    cert.issuerLen_ = spans->issuerLen;
    cert.subjectOff_ = spans->subjectOff;
    cert.subjectLen_ = spans->subjectLen;
    return std::optional<Certificate>(std::move(cert));
  } catch (...) {  // out of memory
    return std::nullopt;
  }
}

Certificate::Certificate(Certificate&& other) noexcept
    : x509_(std::exchange(other.x509_, nullptr)),
      der_(std::move(other.der_)),
      issuerOff_(other.issuerOff_),
      issuerLen_(other.issuerLen_),
      subjectOff_(other.subjectOff_),
      subjectLen_(other.subjectLen_),
      notBefore_(other.notBefore_),
      notAfter_(other.notAfter_) {
  // The moved-from object keeps no X509 and zero name lengths, so its name accessors return empty
  // spans and its destructor frees nothing.
  other.der_.clear();
  other.issuerLen_ = other.subjectLen_ = 0;
}

Certificate& Certificate::operator=(Certificate&& other) noexcept {
  if (this != &other) {
    // Frees this object's own X509 before taking the other's.
    X509_free(x509_);
    x509_ = std::exchange(other.x509_, nullptr);
    der_ = std::move(other.der_);
    other.der_.clear();
    issuerOff_ = other.issuerOff_;
    issuerLen_ = std::exchange(other.issuerLen_, 0);
    subjectOff_ = other.subjectOff_;
    subjectLen_ = std::exchange(other.subjectLen_, 0);
    notBefore_ = other.notBefore_;
    notAfter_ = other.notAfter_;
  }
  return *this;
}

Certificate::~Certificate() { X509_free(x509_); }

std::span<const uint8_t> Certificate::IssuerDer() const noexcept {
  if (issuerLen_ == 0) return {};
  return {der_.data() + issuerOff_, issuerLen_};
}

std::span<const uint8_t> Certificate::SubjectDer() const noexcept {
  if (subjectLen_ == 0) return {};
  return {der_.data() + subjectOff_, subjectLen_};
}

long Certificate::Version() const noexcept { return x509_ ? X509_get_version(x509_) : -1; }

std::vector<uint8_t> Certificate::SerialBytesLE() const {
  if (!x509_) return {};
  // Re-encoding gives back the certificate's own minimal two's-complement
  // bytes (OpenSSL refuses padded INTEGERs), sign byte 00 included.
  const ASN1_INTEGER* serial = X509_get0_serialNumber(x509_);
  // The first call only measures the encoding; the second writes it.
  const int n = i2d_ASN1_INTEGER(serial, nullptr);
  if (n <= 0) return {};
  std::vector<uint8_t> enc(static_cast<size_t>(n));
  unsigned char* w = enc.data();
  if (i2d_ASN1_INTEGER(serial, &w) != n) return {};
  const uint8_t* p = enc.data();
  der::Tlv tlv;
  // Drops the tag and length bytes and reverses the content: serial 0x80 encodes as 02 02 00 80
  // and comes out as {0x80, 0x00}.
  if (!der::ReadTlv(p, enc.data() + enc.size(), tlv)) return {};
  return std::vector<uint8_t>(std::make_reverse_iterator(tlv.content + tlv.len),
                              std::make_reverse_iterator(tlv.content));
}

const X509_NAME* Certificate::Subject() const noexcept {
  return x509_ ? X509_get_subject_name(x509_) : nullptr;
}

const X509_NAME* Certificate::Issuer() const noexcept {
  return x509_ ? X509_get_issuer_name(x509_) : nullptr;
}

std::vector<uint8_t> Certificate::PublicKeyBytes() const {
  if (!x509_) return {};
  const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(x509_);
  if (!bits) return {};
  const uint8_t* data = ASN1_STRING_get0_data(bits);
  // Only the bit string's content bytes, without the unused-bits count of the DER encoding.
  return std::vector<uint8_t>(data, data + ASN1_STRING_length(bits));
}

std::string Certificate::SignatureAlgorithmOid() const {
  if (!x509_) return {};
  const ASN1_OBJECT* obj = nullptr;
  // The algorithm named inside the signed part, not the outer one.
  X509_ALGOR_get0(&obj, nullptr, nullptr, X509_get0_tbs_sigalg(x509_));
  if (!obj) return {};
  char buf[256];
  // The 1 asks for the dotted numeric form, never a name; an n at or above the buffer size means
  // the text was cut, so it is refused.
  const int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<size_t>(n));
}

// ---- Hex, serial, Base64 --------------------------------------------------

std::string HexLower(const uint8_t* data, size_t len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(len * 2);
  for (size_t i = 0; i < len; ++i) {
    s += kDigits[data[i] >> 4];
    s += kDigits[data[i] & 0x0F];
  }
  return s;
}

std::string FormatHexDump(const uint8_t* data, size_t len) {
  std::string s;
  // Two digits per byte plus one space between bytes: {0x0A, 0x1B} gives "0a 1b".
  if (len) s.reserve(len * 3 - 1);
  for (size_t i = 0; i < len; ++i) {
    if (i) s += ' ';
    s += HexLower(data + i, 1);
  }
  return s;
}

// The bytes come in little-endian order, so serial 0x0080 dumps as "80 00".
std::string SerialHexDump(const Certificate& cert) {
  const auto le = cert.SerialBytesLE();
  return FormatHexDump(le.data(), le.size());
}

std::string SerialText(const Certificate& cert) {
  // The dump with its spaces removed and its two-digit groups reversed.
  const auto le = cert.SerialBytesLE();
  // Reversing back to big-endian gives "0080" for that same serial.
  const std::vector<uint8_t> be(le.rbegin(), le.rend());
  return HexLower(be.data(), be.size());
}

std::string Base64Encode(const uint8_t* data, size_t len) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((len + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= len; i += 3) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 0x3F];
    out += kAlphabet[(v >> 6) & 0x3F];
    out += kAlphabet[v & 0x3F];
  }
  // One or two leftover bytes make a final group padded with '=': "M" encodes as "TQ==" and "Ma"
  // as "TWE=".
  if (const size_t rest = len - i) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (rest == 2 ? uint32_t{data[i + 1]} << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 0x3F];
    out += rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

// ---- Time -----------------------------------------------------------------

SystemTime LocalTime(time_t t) {
  // We convert with the zone's rules for the date being converted. Windows'
  // FileTimeToLocalFileTime applies the bias in force *now* instead, so a
  // date on the other side of a daylight-saving change came out an hour off
  // there; we deliberately do not reproduce that.
  struct tm tm {};
  // Falls back to UTC when the local conversion fails.
  if (!localtime_r(&t, &tm)) return UtcTime(t);
  return FromTm(tm);
}

SystemTime UtcTime(time_t t) {
  struct tm tm {};
  // A value-initialised SystemTime when even the UTC conversion fails.
  if (!gmtime_r(&t, &tm)) return SystemTime{};
  return FromTm(tm);
}

std::optional<uint64_t> TimeToFileTime(time_t t) {
  const int64_t secs = static_cast<int64_t>(t);
  // Times before 1601 have no FILETIME, and the upper bound keeps the tick count within int64_t.
  if (secs < -kUnixFrom1601) return std::nullopt;
  if (secs > static_cast<int64_t>(INT64_MAX / kTicksPerSecond) - kUnixFrom1601) return std::nullopt;
  return static_cast<uint64_t>(secs + kUnixFrom1601) * kTicksPerSecond;
}

time_t FileTimeToTime(uint64_t ft) {
  // Integer division drops the sub-second ticks.
  return static_cast<time_t>(static_cast<int64_t>(ft / kTicksPerSecond) - kUnixFrom1601);
}

std::optional<uint64_t> SystemTimeToFileTime(const SystemTime& st) {
  // dayOfWeek is neither checked nor used; every other field must form a real date and time.
  if (st.year < 1601 || st.year > 30827 || st.month < 1 || st.month > 12 || st.day < 1 ||
      st.day > DaysInMonth(st.year, st.month) || st.hour > 23 || st.minute > 59 || st.second > 59 ||
      st.milliseconds > 999)
    return std::nullopt;
  const int64_t days = DaysFromCivil(st.year, st.month, st.day) - DaysFromCivil(1601, 1, 1);
  // Example: 1601-01-02 00:00:00 gives days = 1, so 86400 seconds before the ticks and
  // milliseconds are added.
  const uint64_t secs =
      static_cast<uint64_t>(days) * 86400 + st.hour * 3600u + st.minute * 60u + st.second;
  return secs * kTicksPerSecond + st.milliseconds * 10000ull;
}

std::optional<SystemTime> FileTimeToSystemTime(uint64_t ft) {
  // Values with the top bit set would not fit the signed day count, so they are refused.
  if (ft >> 63) return std::nullopt;
  const uint64_t totalMs = ft / 10000;
  const uint64_t secs = totalMs / 1000;
  const int64_t days = static_cast<int64_t>(secs / 86400);
  const uint64_t inDay = secs % 86400;
  int64_t y = 0;
  unsigned m = 0, d = 0;
  // days counts from 1601-01-01, so it is shifted to the 1970-based count that CivilFromDays
  // takes.
  CivilFromDays(days + DaysFromCivil(1601, 1, 1), y, m, d);
  SystemTime st;
  st.year = static_cast<uint16_t>(y);
  st.month = static_cast<uint16_t>(m);
  st.day = static_cast<uint16_t>(d);
  // With Sunday as 0, day 0 (a Monday) gives 1.
  st.dayOfWeek = static_cast<uint16_t>((days + 1) % 7);  // 1601-01-01 was a Monday
  st.hour = static_cast<uint16_t>(inDay / 3600);
  st.minute = static_cast<uint16_t>(inDay / 60 % 60);
  st.second = static_cast<uint16_t>(inDay % 60);
  st.milliseconds = static_cast<uint16_t>(totalMs % 1000);
  return st;
}

}  // namespace plat::cert
