/*
 * Converts the module's record directory between bytes and a vector of Record, and looks up, sets
 * and drops records in memory. Each record is an 8-byte header followed by its value. In lookups,
 * a record of the exact kind is preferred, and a KeyPair record of the same reference and type
 * serves as the fallback for certificates and keys. Data-object files reuse the same encoding with
 * kind KeyPair and reference 0.
 */
#include "directory.h"

#include <algorithm>

namespace kp11 {

bool ParseDirectory(const uint8_t* data, size_t size, Directory& out) {
  out.clear();
  size_t at = 0;
  while (at < size) {
    if (size - at < 8) return false;
    const uint8_t* p = data + at;
    // Big-endian length from header bytes 6 and 7, e.g. 0x01 0x02 gives 258.
    const size_t length = size_t{p[6]} << 8 | p[7];
    // A kind above Data (4), or a value running past the end, stops parsing. Records read before
    // that point stay in `out`.
    if (p[0] > static_cast<uint8_t>(RecordKind::Data) || size - at - 8 < length) return false;
    const CK_ATTRIBUTE_TYPE type = CK_ATTRIBUTE_TYPE{p[2]} << 24 | CK_ATTRIBUTE_TYPE{p[3]} << 16 |
                                   CK_ATTRIBUTE_TYPE{p[4]} << 8 | p[5];
    out.push_back({static_cast<RecordKind>(p[0]), p[1], type, {p + 8, p + 8 + length}});
    at += 8 + length;
  }
  return true;
}

std::vector<uint8_t> EncodeDirectory(const Directory& directory) {
  std::vector<uint8_t> out;
  for (const Record& r : directory) {
    // Values longer than 0xFFFF are cut to 65535 bytes so the 2-byte length field stays true.
    const size_t n = std::min<size_t>(r.value.size(), 0xFFFF);
    const uint8_t head[] = {static_cast<uint8_t>(r.kind),       r.ref,
                            static_cast<uint8_t>(r.type >> 24), static_cast<uint8_t>(r.type >> 16),
                            static_cast<uint8_t>(r.type >> 8),  static_cast<uint8_t>(r.type),
                            static_cast<uint8_t>(n >> 8),       static_cast<uint8_t>(n)};
    out.insert(out.end(), head, head + sizeof head);
    out.insert(out.end(), r.value.begin(), r.value.begin() + static_cast<long>(n));
  }
  return out;
}

const std::vector<uint8_t>* FindRecord(const Directory& d, RecordKind kind, uint8_t ref,
                                       CK_ATTRIBUTE_TYPE type) {
  const std::vector<uint8_t>* shared = nullptr;
  for (const Record& r : d) {
    if (r.ref != ref || r.type != type) continue;
    // An exact kind match returns at once, even after a KeyPair fallback has been seen. If several
    // KeyPair records match, the last one is kept. Data lookups never fall back.
    if (r.kind == kind) return &r.value;
    if (r.kind == RecordKind::KeyPair && kind != RecordKind::Data) shared = &r.value;
  }
  return shared;
}

void SetRecord(Directory& d, RecordKind kind, uint8_t ref, CK_ATTRIBUTE_TYPE type,
               std::vector<uint8_t> value) {
  for (Record& r : d) {
    // Replaces the first record of exactly this kind, or appends a new one. A KeyPair record is
    // never overwritten for another kind.
    if (r.kind == kind && r.ref == ref && r.type == type) {
      r.value = std::move(value);
      return;
    }
  }
  d.push_back({kind, ref, type, std::move(value)});
}

void DropRecords(Directory& d, RecordKind kind, uint8_t ref) {
  std::erase_if(d, [&](const Record& r) {
    if (r.ref != ref) return false;
    // Dropping KeyPair removes every non-Data record of the reference. Any other kind removes only
    // records of that kind.
    if (kind == RecordKind::KeyPair) return r.kind != RecordKind::Data;
    return r.kind == kind;
  });
}

RecordKind KindOf(CK_OBJECT_CLASS objectClass) {
  switch (objectClass) {
    case CKO_CERTIFICATE:
      return RecordKind::Certificate;
    case CKO_PUBLIC_KEY:
      return RecordKind::PublicKey;
    case CKO_PRIVATE_KEY:
      return RecordKind::PrivateKey;
    default:
      // Every class other than certificate, public key and private key is treated as a data
      // object.
      return RecordKind::Data;
  }
}

std::vector<uint8_t> EncodeAttributes(
    const std::vector<std::pair<CK_ATTRIBUTE_TYPE, std::vector<uint8_t>>>& attributes) {
  Directory d;
  for (const auto& [type, value] : attributes) d.push_back({RecordKind::KeyPair, 0, type, value});
  return EncodeDirectory(d);
}

bool ParseAttributes(const uint8_t* data, size_t size,
                     std::vector<std::pair<CK_ATTRIBUTE_TYPE, std::vector<uint8_t>>>& out) {
  Directory d;
  const bool ok = ParseDirectory(data, size, d);
  out.clear();
  // Values are moved out of the temporary directory. Records parsed before a failure are still
  // returned, with `false`.
  for (Record& r : d) out.emplace_back(r.type, std::move(r.value));
  return ok;
}

}  // namespace kp11
