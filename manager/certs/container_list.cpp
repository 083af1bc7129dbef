/*
 * Reads a token's container table through the middleware into a CSPCTRL_BUFFER_SIZE buffer and
 * decodes one fixed-size slot at a time, after the header, into a ContainerRecord; KeySpecFor
 * picks a key spec from a slot's key flags.
 */
#include "container_list.h"

#include <cstring>
#include <new>

#include "middleware_table.h"

namespace {

// Little-endian on any host: bytes 01 00 00 00 give 1.
uint32_t word(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

ContainerRecord ReadContainerRecord(const std::vector<uint8_t>& list, size_t index) {
  ContainerRecord r;
  const size_t start = CSPCTRL_HEADER_SIZE + index * CSPCTRL_SLOT_SIZE;
  // Out-of-range indexes and short buffers give a default record.
  if (index >= CSPCTRL_SLOT_COUNT || list.size() < start + CSPCTRL_SLOT_SIZE) return r;
  const uint8_t* slot = list.data() + start;
  r.keyFlags = word(slot + CSPCTRL_OFF_KEYFLAGS);
  r.exchangeCert = word(slot + CSPCTRL_OFF_EXCH_CERT);
  r.signatureCert = word(slot + CSPCTRL_OFF_SIGN_CERT);
  r.inUse = word(slot + CSPCTRL_OFF_INUSE);
  const char* name = reinterpret_cast<const char*>(slot + CSPCTRL_OFF_NAME);
  // strnlen stops at the slot's end when the name has no terminator.
  r.name.assign(name, strnlen(name, CSPCTRL_SLOT_SIZE - CSPCTRL_OFF_NAME));
  return r;
}

std::optional<std::vector<uint8_t>> ReadContainerList(const std::string& device) {
  std::vector<uint8_t> list;
  try {
    list.assign(CSPCTRL_BUFFER_SIZE, 0);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  uint32_t length = CSPCTRL_BUFFER_SIZE;
  if (!Mw().HC_ReadCSPCtrl ||
      Mw().HC_ReadCSPCtrl(nullptr, device.c_str(), list.data(), &length) != VR_OK) {
    return std::nullopt;
  }
  return list;
}

uint32_t KeySpecFor(uint32_t keyFlags) {
  // Signature wins when both bits are set: flags 3 give AT_SIGNATURE.
  if (keyFlags & 2u) return AT_SIGNATURE;
  if (keyFlags & 1u) return AT_KEYEXCHANGE;
  return 0;
}
