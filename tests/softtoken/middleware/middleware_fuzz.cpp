// Chip answers the middleware parses: the container list and the header of a
// stored certificate.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "card.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<mw::ContainerSlot> slots;
  if (mw::ParseContainerList(data, size, slots) == VR_OK && slots.size() != CSPCTRL_SLOT_COUNT)
    __builtin_trap();
  size_t n = mw::DerObjectLength(data, size);
  if (n != 0 && n < 2) __builtin_trap();
  return 0;
}
