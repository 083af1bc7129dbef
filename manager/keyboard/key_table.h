#pragma once
// The keyboard's key table (control number -> virtual-key code, one table for
// both keyboards) and the two dialog templates that lay the keys out.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kestrand {

struct KeyEntry {
  uint32_t control;  // dialog control number of the key
  uint8_t code;      // Windows virtual-key code it sends
};
static_assert(sizeof(KeyEntry) == 8, "the key table keeps 8-byte entries");

inline constexpr std::size_t kKeyCount = 81;

// Control numbers the logic refers to.
inline constexpr uint32_t kKeyEsc = 1020;
inline constexpr uint32_t kKeyEnter = 1062;
inline constexpr uint32_t kKeyShift = 1064;
inline constexpr uint32_t kKeyCtrl = 1079;
inline constexpr uint32_t kKeyAlt = 1081;
// The ten digit keys in shuffle order; they start out carrying "0" to "9".
inline constexpr std::array<uint32_t, 10> kDigitControls{131,  123, 124, 125, 126,
                                                         1216, 127, 128, 129, 130};

// Virtual-key codes the logic names.
inline constexpr uint8_t kVkBack = 0x08;
inline constexpr uint8_t kVkTab = 0x09;
inline constexpr uint8_t kVkReturn = 0x0D;
inline constexpr uint8_t kVkShift = 0x10;
inline constexpr uint8_t kVkControl = 0x11;
inline constexpr uint8_t kVkMenu = 0x12;
inline constexpr uint8_t kVkCapital = 0x14;
inline constexpr uint8_t kVkEscape = 0x1B;

// One key of a dialog template: caption as stored ("&&" shows one ampersand)
// and the rectangle in dialog units.
struct KeyTemplate {
  uint32_t control;
  const char* caption;
  int x, y, cx, cy;
};

struct DialogTemplate {
  int id;      // 130 full keyboard, 154 numeric pad
  int cx, cy;  // client size in dialog units
  std::span<const KeyTemplate> keys;
};

const DialogTemplate& FullKeyboardTemplate();
const DialogTemplate& NumericPadTemplate();

// The process-wide key table. The digit entries are permuted in place at
// every opening, so their codes stay a permutation of "0".."9".
std::array<KeyEntry, kKeyCount>& KeyTable();
// The entry of a control number, or null when the table has no such key.
KeyEntry* FindKeyEntry(uint32_t control);
// Puts the digit codes back to their start-up order (tests).
void ResetKeyTable();

}  // namespace kestrand
