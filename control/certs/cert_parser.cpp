/*
 * Turns certificate fields into the byte and text forms the queries return: a copy of the public
 * key, lower-case hex, the big-endian serial, Base64 into a caller's buffer, and five date
 * layouts. The date layouts all go through one snprintf helper with a 96-byte buffer. The
 * functions share no state; each writes only its out-parameters or its return value.
 */
#include "cert_parser.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace opalgate {

int CCertificateParser::GetPublicKey(const uint8_t* der, size_t derLength, uint8_t* key,
                                     size_t* keyLength) const {
  if (!der || !keyLength) return 1;
  auto cert = plat::cert::Certificate::FromDer(der, derLength);
  if (!cert) return 1;
  const std::vector<uint8_t> bits = cert->PublicKeyBytes();
  // With a null key this is a size query: the caller calls again with a buffer of *keyLength
  // bytes.
  if (key && !bits.empty()) std::memcpy(key, bits.data(), bits.size());
  *keyLength = bits.size();
  return 0;
}

void BytesToHex(const uint8_t* bytes, size_t length, std::string& text) {
  if (!bytes || !length) return;
  text += plat::cert::HexLower(bytes, length);
}

bool FormatSerialNumber(const plat::cert::Certificate& cert, std::string& text) {
  text.clear();
  const std::vector<uint8_t> stored = cert.SerialBytesLE();
  if (stored.empty()) return false;
  // The dump of the stored bytes with its spaces removed, then its two-digit
  // groups reversed: the big-endian serial, a leading 00 kept.
  std::string dump = plat::cert::FormatHexDump(stored.data(), stored.size());
  std::string digits;
  digits.reserve(dump.size());
  for (char c : dump)
    if (c != ' ') digits += c;
  // Example: stored bytes 05 c1 00 dump to "05 c1 00", which becomes "05c100" without spaces;
  // taking pairs from the end gives "00c105".
  for (size_t i = digits.size(); i >= 2; i -= 2) text.append(digits, i - 2, 2);
  return true;
}

bool EncodeBase64(const uint8_t* bytes, size_t length, char* text, size_t* capacity) {
  if (!capacity || (length && !bytes) || !text) return false;
  const size_t needed = Base64Capacity(length);
  // Example: 5 bytes need 4*((5+2)/3)+1 = 9, eight Base64 characters and the NUL, so a capacity of
  // 8 returns false before anything is written.
  if (*capacity < needed) return false;
  const std::string encoded = plat::cert::Base64Encode(bytes, length);
  std::memcpy(text, encoded.data(), encoded.size());
  text[encoded.size()] = '\0';
  *capacity = encoded.size();
  return true;
}

namespace {
template <class... Args>
std::string format(const char* pattern, Args... args) {
  char buffer[96];
  int n = std::snprintf(buffer, sizeof buffer, pattern, args...);
  // snprintf returns the length it wanted, so a longer text is cut to the 95 characters the buffer
  // holds; a negative result (an encoding error) gives an empty string.
  return n > 0 ? std::string(buffer, static_cast<size_t>(n) < sizeof buffer ? n : sizeof buffer - 1)
               : std::string();
}
}  // namespace

std::string FormatDateF1(const plat::cert::SystemTime& t) {
  return format("%d年%d月%d日%d时%d分", t.year, t.month, t.day, t.hour, t.minute);
}
std::string FormatDateF2(const plat::cert::SystemTime& t) {
  return format("%04d%02d%02d", t.year, t.month, t.day);
}
std::string FormatDateF3(const plat::cert::SystemTime& t) {
  return format("%04d%02d%02d%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
}
std::string FormatDateF4(const plat::cert::SystemTime& t) {
  return format("%04d-%02d-%02d %02d:%02d", t.year, t.month, t.day, t.hour, t.minute);
}
std::string FormatDateF5(const plat::cert::SystemTime& t) {
  return format("%04d-%02d-%02d", t.year, t.month, t.day);
}

}  // namespace opalgate
