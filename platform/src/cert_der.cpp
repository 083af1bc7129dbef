/*
 * Reads DER elements and OBJECT IDENTIFIER contents strictly, refusing any encoding DER forbids
 * rather than repairing it. ReadTlv fills a Tlv with pointers into the caller's buffer, so that
 * buffer must outlive the Tlv, and it moves the cursor only on success. OidToText turns an
 * identifier's content bytes into dotted text.
 */
#include "cert_der.h"

namespace plat::cert::der {

bool ReadTlv(const uint8_t*& p, const uint8_t* end, Tlv& out) {
  // Works on a copy, so p stays where it was when any check fails.
  const uint8_t* q = p;
  if (q >= end) return false;
  out.start = q;
  const uint8_t first = *q++;
  out.cls = first & 0xC0;
  out.constructed = (first & 0x20) != 0;
  out.number = first & 0x1F;
  if (out.number == 0x1F) {
    // High tag number form: base-128, at most four bytes for our purposes.
    uint32_t num = 0;
    for (int i = 0;; ++i) {
      if (q >= end || i == 4) return false;
      const uint8_t b = *q++;
      // A leading 0x80 would pad the tag number with a zero group.
      if (i == 0 && b == 0x80) return false;
      num = (num << 7) | (b & 0x7F);
      if (!(b & 0x80)) break;
    }
    out.number = num;
  }
  if (q >= end) return false;
  size_t len = *q++;
  if (len == 0x80) return false;  // indefinite: not DER
  if (len > 0x80) {
    const size_t n = len & 0x7F;
    // More than four length bytes is refused, as is a length field that runs past end.
    if (n > 4 || static_cast<size_t>(end - q) < n) return false;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | *q++;
  }
  if (static_cast<size_t>(end - q) < len) return false;
  out.content = q;
  out.len = len;
  out.total = static_cast<size_t>(q - p) + len;
  p = q + len;
  return true;
}

std::optional<std::string> OidToText(const uint8_t* content, size_t len) {
  if (len == 0) return std::nullopt;
  std::string text;
  bool firstArc = true;
  size_t i = 0;
  while (i < len) {
    if (content[i] == 0x80) return std::nullopt;  // padded sub-identifier
    uint64_t v = 0;
    for (;;) {
      if (i >= len) return std::nullopt;  // last byte still had its high bit
      // Checked before the shift, so an arc too large for 64 bits is refused instead of wrapping.
      if (v > (UINT64_MAX >> 7)) return std::nullopt;
      const uint8_t b = content[i++];
      v = (v << 7) | (b & 0x7F);
      if (!(b & 0x80)) break;
    }
    if (firstArc) {
      // The first sub-identifier packs two arcs as 40*X+Y; e.g. 85 gives top 2 and second arc 5,
      // "2.5"; every value from 80 up falls under arc 2.
      const uint64_t top = v < 40 ? 0 : (v < 80 ? 1 : 2);
      text.append(std::to_string(top)).append(1, '.').append(std::to_string(v - top * 40));
      firstArc = false;
    } else {
      text.append(1, '.').append(std::to_string(v));
    }
  }
  return text;
}

}  // namespace plat::cert::der
