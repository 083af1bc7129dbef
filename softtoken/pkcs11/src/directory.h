// The module's own records on the token, in EF 7F80 of the containers' DF:
// the attributes a caller chose for the chip's objects (CKA_ID, CKA_LABEL)
// and which data objects exist (each in its own EF 7F40 + n). The chip knows
// keys and certificates by container slot only; without a record an object
// shows its defaults (the SHA-1 of its public key as CKA_ID, the container's
// name or the certificate's subject as CKA_LABEL).
//
// Records follow each other: kind (1), reference (1), attribute type (4),
// length (2), value; numbers big-endian.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <vector>

namespace kp11 {

constexpr uint16_t kDirectoryFid = 0x7F80;
constexpr uint16_t kDataObjectFid = 0x7F40;  // + n
constexpr unsigned kMaxDataObjects = 16;

// What a record is about: every object of a key reference, one of them, or
// data object n.
enum class RecordKind : uint8_t {
  KeyPair = 0,
  Certificate = 1,
  PublicKey = 2,
  PrivateKey = 3,
  Data = 4
};

struct Record {
  RecordKind kind;
  uint8_t ref;
  CK_ATTRIBUTE_TYPE type;
  std::vector<uint8_t> value;
  bool operator==(const Record&) const = default;
};

using Directory = std::vector<Record>;

// False when the bytes are cut short or malformed (the records before the
// fault are kept).
bool ParseDirectory(const uint8_t* data, size_t size, Directory& out);
std::vector<uint8_t> EncodeDirectory(const Directory& directory);

// The value for an object of `kind` (KeyPair records apply to all three).
const std::vector<uint8_t>* FindRecord(const Directory& d, RecordKind kind, uint8_t ref,
                                       CK_ATTRIBUTE_TYPE type);
void SetRecord(Directory& d, RecordKind kind, uint8_t ref, CK_ATTRIBUTE_TYPE type,
               std::vector<uint8_t> value);
// Drops every record of `ref` for `kind` (KeyPair: of every kind but Data).
void DropRecords(Directory& d, RecordKind kind, uint8_t ref);

RecordKind KindOf(CK_OBJECT_CLASS objectClass);

// The attributes of a data object, as kept in its EF (same record layout,
// kind and reference 0).
std::vector<uint8_t> EncodeAttributes(
    const std::vector<std::pair<CK_ATTRIBUTE_TYPE, std::vector<uint8_t>>>& attributes);
bool ParseAttributes(const uint8_t* data, size_t size,
                     std::vector<std::pair<CK_ATTRIBUTE_TYPE, std::vector<uint8_t>>>& out);

}  // namespace kp11
