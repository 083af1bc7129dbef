/*
 * Host-side helpers for the wire format. ParseContainerList reads the container records that the
 * chip's container listing emits. DerObjectLength sizes a DER SEQUENCE from its header. The digest
 * functions build or recognise PKCS#1 v1.5 DigestInfo values from one table of per-hash prefixes
 * and digest lengths.
 */
#include "ksapdu/apdu.h"

#include <cstring>
#include <iterator>

namespace ksapdu {

namespace {

// DigestInfo headers (RFC 8017, section 9.2, note 1); the digest follows.
struct DigestPrefix {
  Hash hash;
  size_t digestLength;
  std::vector<uint8_t> prefix;
};

// The table is built once, on first use, as a function-local static; every lookup below walks the
// same five entries in order.
const std::vector<DigestPrefix>& prefixes() {
  static const std::vector<DigestPrefix> table = {
      {Hash::Sha1,
       20,
       {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14}},
      {Hash::Sha224,
       28,
       {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04,
        0x05, 0x00, 0x04, 0x1c}},
      {Hash::Sha256,
       32,
       {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01,
        0x05, 0x00, 0x04, 0x20}},
      {Hash::Sha384,
       48,
       {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02,
        0x05, 0x00, 0x04, 0x30}},
      {Hash::Sha512,
       64,
       {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03,
        0x05, 0x00, 0x04, 0x40}},
  };
  return table;
}

}  // namespace

// Each record is five bytes (in use, key flags, exchange certificate, signature certificate, name
// length n) followed by n name bytes, and p always advances by the full n. A short record returns
// false and leaves the records before it in slots; bytes after the last record are ignored.
bool ParseContainerList(const uint8_t* d, size_t size, std::vector<ContainerSlot>& slots) {
  slots.clear();
  size_t p = 0;
  for (unsigned i = 0; i < kContainerSlots; ++i) {
    if (size - p < 5) return false;
    ContainerSlot s;
    s.inUse = d[p] != 0;
    s.keyFlags = d[p + 1];
    s.exchCert = d[p + 2] != 0;
    s.signCert = d[p + 3] != 0;
    const size_t n = d[p + 4];
    p += 5;
    if (size - p < n) return false;
    size_t len = 0;
    while (len < n && d[p + len] != 0) ++len;  // a name ends at its first NUL
    s.name.assign(reinterpret_cast<const char*>(d + p), len);
    p += n;
    slots.push_back(std::move(s));
  }
  return true;
}

// Returns the header length plus the content length, or 0 when it cannot size the header. For
// example, 30 14 gives 2+20 = 22, and 30 82 01 0A gives 2+2+266 = 270. The indefinite form 80 and
// long forms of more than three length bytes give 0.
size_t DerObjectLength(const uint8_t* head, size_t size) {
  if (size < 2 || head[0] != 0x30) return 0;
  if (head[1] < 0x80) return 2u + head[1];
  const size_t n = head[1] & 0x7F;
  if (n == 0 || n > 3 || size < 2 + n) return 0;
  size_t len = 0;
  for (size_t i = 0; i < n; ++i) len = (len << 8) | head[2 + i];
  return 2 + n + len;
}

size_t HashLength(Hash h) {
  for (const DigestPrefix& p : prefixes()) {
    if (p.hash == h) return p.digestLength;
  }
  return 0;
}

// Copies the prefix and appends the digest, so a 32-byte SHA-256 digest after its 19-byte prefix
// gives 51 bytes. An unknown hash or a digest of the wrong length gives an empty vector.
std::vector<uint8_t> MakeDigestInfo(Hash hash, const uint8_t* digest, size_t n) {
  for (const DigestPrefix& p : prefixes()) {
    if (p.hash != hash) continue;
    if (n != p.digestLength) return {};
    std::vector<uint8_t> out(p.prefix);
    out.insert(out.end(), digest, digest + n);
    return out;
  }
  return {};
}

// The bytes are compared only when n equals some prefix length plus its digest length, so memcmp
// never reads past n.
bool IsDigestInfo(const uint8_t* data, size_t n) {
  for (const DigestPrefix& p : prefixes()) {
    if (n == p.prefix.size() + p.digestLength &&
        std::memcmp(data, p.prefix.data(), p.prefix.size()) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace ksapdu
