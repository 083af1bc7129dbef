// The one rule for a user PIN of the soft token, on every path that sets or
// presents one: the chip, the middleware (HRGetPinLen reports this range),
// the PKCS#11 module (ulMinPinLen/ulMaxPinLen), tokenctl. A PIN outside it
// could be set on one path and never typed on another; a NUL inside would be
// cut off by every path that passes the PIN as C text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ksapdu {

inline constexpr uint32_t kPinMinLength = 6;
inline constexpr uint32_t kPinMaxLength = 16;

// A user PIN of `length` bytes at `pin` that the token can hold.
inline bool PinAcceptable(const void* pin, size_t length) {
  return pin && length >= kPinMinLength && length <= kPinMaxLength &&
         std::memchr(pin, 0, length) == nullptr;
}

}  // namespace ksapdu
