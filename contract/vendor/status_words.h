/* ISO/IEC 7816-4 status words of the token: one table of value, name and
   meaning, read by the chip that answers them, by the modules that act on
   them and by the tests. */
#pragma once

#include <stdint.h>

/* X(name, value, mask, meaning): a status word answers `name` when
   (sw & mask) == value; the families keep their low bits as a count. */
#define VENDOR_STATUS_WORDS(X)                                                                \
  X(SW_SUCCESS, 0x9000, 0xFFFF, "success")                                                    \
  X(SW_MORE_DATA_BASE, 0x6100, 0xFF00, "success: 0x61xx, xx more bytes for GET RESPONSE")     \
  X(SW_COUNTER_BASE, 0x63C0, 0xFFF0, "verification failed: 0x63Cx, x tries left")             \
  X(SW_WRONG_LENGTH, 0x6700, 0xFFFF, "wrong length")                                          \
  X(SW_WAIT_BUTTON_FIRST, 0x6954, 0xFFFF, "the token waits for its button (first answer)")    \
  X(SW_WAIT_BUTTON, 0x6955, 0xFFFF, "the token still waits for its button")                   \
  X(SW_SECURITY_STATUS, 0x6982, 0xFFFF, "security status not satisfied")                      \
  X(SW_AUTH_BLOCKED, 0x6983, 0xFFFF, "authentication method blocked")                         \
  X(SW_CONDITIONS_NOT_SATISFIED, 0x6985, 0xFFFF, "conditions of use not satisfied")           \
  X(SW_NO_CURRENT_EF, 0x6986, 0xFFFF, "command not allowed: no current EF")                   \
  X(SW_WRONG_DATA, 0x6A80, 0xFFFF, "incorrect parameters in the data field")                  \
  X(SW_FILE_NOT_FOUND, 0x6A82, 0xFFFF, "file not found")                                      \
  X(SW_NO_SPACE, 0x6A84, 0xFFFF, "not enough memory space in the file")                       \
  X(SW_WRONG_P1P2_FORM, 0x6A86, 0xFFFF, "incorrect P1-P2 (VERIFY: the other form is wanted)") \
  X(SW_DATA_NOT_FOUND, 0x6A88, 0xFFFF, "referenced data not found")                           \
  X(SW_FILE_EXISTS, 0x6A89, 0xFFFF, "file already exists")                                    \
  X(SW_WRONG_OFFSET, 0x6B00, 0xFFFF, "offset outside the file")                               \
  X(SW_WRONG_LE_BASE, 0x6C00, 0xFF00, "wrong Le: 0x6Cxx, xx bytes are available")             \
  X(SW_INS_NOT_SUPPORTED, 0x6D00, 0xFFFF, "instruction not supported")                        \
  X(SW_CLA_NOT_SUPPORTED, 0x6E00, 0xFFFF, "class not supported")                              \
  X(SW_NO_DIAGNOSIS, 0x6F00, 0xFFFF, "no precise diagnosis")

#ifdef __cplusplus

/* Typed, so that a status word compares and prints as the number it is. */
#define VENDOR_SW_CONSTANT(name, value, mask, meaning) constexpr uint16_t name = value;
VENDOR_STATUS_WORDS(VENDOR_SW_CONSTANT)
#undef VENDOR_SW_CONSTANT

namespace vendor {

struct StatusWordInfo {
  uint16_t value;
  uint16_t mask;
  const char* name;
  const char* meaning;
};

#define VENDOR_SW_ROW(name, value, mask, meaning) {value, mask, #name, meaning},
inline constexpr StatusWordInfo kStatusWords[] = {VENDOR_STATUS_WORDS(VENDOR_SW_ROW)};
#undef VENDOR_SW_ROW

/* No status word answers two rows, and every row's value fits its mask. */
constexpr bool StatusWordRowsApart() {
  for (const StatusWordInfo& a : kStatusWords) {
    if ((a.value & a.mask) != a.value) return false;
    for (const StatusWordInfo& b : kStatusWords)
      if (&a != &b && (b.value & a.mask) == a.value) return false;
  }
  return true;
}
static_assert(StatusWordRowsApart());

/* The row a status word answers, or nullptr for one the token never gives. */
constexpr const StatusWordInfo* FindStatusWord(uint16_t sw) {
  for (const StatusWordInfo& row : kStatusWords)
    if ((sw & row.mask) == row.value) return &row;
  return nullptr;
}

}  // namespace vendor

#else

#define VENDOR_SW_CONSTANT(name, value, mask, meaning) name = value,
enum { VENDOR_STATUS_WORDS(VENDOR_SW_CONSTANT) };
#undef VENDOR_SW_CONSTANT

#endif
