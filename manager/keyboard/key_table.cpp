/*
 * Holds the keyboard layouts and the process-wide table that maps each key's control number to the
 * virtual-key code it sends. One row list, kFullRows, is the single source: at compile time it
 * yields both the full keyboard's template and the initial key table. The numeric pad reuses
 * control numbers of the full keyboard, so a press on either layout looks up the same table entry,
 * and a shuffle of the digit codes reaches both. The table is mutable global state, and
 * ResetKeyTable rebuilds it from the rows.
 */
#include "key_table.h"

#include <algorithm>

namespace kestrand {
namespace {

// The full keyboard, row by row. Keys the logic never names get control
// numbers from 1100 upwards in this order.
struct FullKeyRow {
  uint32_t control;
  uint8_t code;
  const char* caption;
  // Left, top and width in dialog units; the height is kKeyHeight for every key.
  int x, y, cx;
};

constexpr int kKeyHeight = 11;

// Sized by kKeyCount, so the template and the key table each get one entry per row, in row order.
// The digit rows start out with codes 0x30 to 0x39 on the controls of kDigitControls, in that
// list's order.
constexpr FullKeyRow kFullRows[kKeyCount] = {
    // y = 0
    {kKeyEsc, 0x1B, "Esc", 0, 0, 17},
    {1100, 0x70, "F1", 19, 0, 14},
    {1101, 0x71, "F2", 34, 0, 14},
    {1102, 0x72, "F3", 49, 0, 14},
    {1103, 0x73, "F4", 64, 0, 14},
    {1104, 0x74, "F5", 79, 0, 14},
    {1105, 0x75, "F6", 94, 0, 14},
    {1106, 0x76, "F7", 109, 0, 14},
    {1107, 0x77, "F8", 124, 0, 14},
    {1108, 0x78, "F9", 139, 0, 14},
    {1109, 0x79, "F10", 154, 0, 14},
    {1110, 0x7A, "F11", 169, 0, 14},
    {1111, 0x7B, "F12", 185, 0, 14},
    {1112, 0x13, "Pause", 200, 0, 25},
    {1113, 0x2D, "Ins", 227, 0, 23},
    // y = 12
    {1114, 0xC0, "~ `", 0, 12, 14},
    {123, 0x31, "! 1", 15, 12, 14},
    {124, 0x32, "@2", 31, 12, 14},
    {125, 0x33, "# 3", 46, 12, 14},
    {126, 0x34, "$ 4", 61, 12, 14},
    {1216, 0x35, "%5", 76, 12, 14},
    {127, 0x36, "^ 6", 91, 12, 14},
    {128, 0x37, " &&7", 106, 12, 14},
    {129, 0x38, "* 8", 122, 12, 14},
    {130, 0x39, "( 9", 137, 12, 14},
    {131, 0x30, ") 0", 153, 12, 14},
    {1115, 0xBD, "_ -", 169, 12, 14},
    {1116, 0xBB, "+ =", 185, 12, 14},
    {1117, 0x08, "Bspc", 200, 12, 25},
    {1118, 0x2E, "Del", 227, 12, 23},
    // y = 24
    {1119, 0x09, "Tab", 0, 24, 20},
    {1120, 0x51, "Q", 22, 24, 14},
    {1121, 0x57, "W", 37, 24, 14},
    {1122, 0x45, "E", 52, 24, 14},
    {1123, 0x52, "R", 67, 24, 14},
    {1124, 0x54, "T", 82, 24, 14},
    {1125, 0x59, "Y", 97, 24, 14},
    {1126, 0x55, "U", 112, 24, 14},
    {1127, 0x49, "I", 127, 24, 14},
    {1128, 0x4F, "O", 142, 24, 14},
    {1129, 0x50, "P", 157, 24, 14},
    {1130, 0xDB, "{ [", 172, 24, 14},
    {1131, 0xDD, "} ]", 187, 24, 14},
    {1132, 0xDC, "| \\", 203, 24, 14},
    {1133, 0x21, "PgUp", 227, 24, 23},
    // y = 36
    {1134, 0x14, "Caps", 0, 36, 28},
    {1135, 0x41, "A", 29, 36, 14},
    {1136, 0x53, "S", 44, 36, 14},
    {1137, 0x44, "D", 59, 36, 14},
    {1138, 0x46, "F", 74, 36, 14},
    {1139, 0x47, "G", 89, 36, 14},
    {1140, 0x48, "H", 104, 36, 14},
    {1141, 0x4A, "J", 119, 36, 14},
    {1142, 0x4B, "K", 134, 36, 14},
    {1143, 0x4C, "L", 149, 36, 14},
    {1144, 0xBA, ": ;", 164, 36, 14},
    {1145, 0xDE, "\" '", 179, 36, 14},
    {kKeyEnter, 0x0D, "Enter", 194, 36, 31},
    {1146, 0x22, "PgDn", 227, 36, 23},
    // y = 48
    {kKeyShift, 0x10, "Shift", 0, 48, 36},
    {1147, 0x5A, "Z", 37, 48, 14},
    {1148, 0x58, "X", 52, 48, 14},
    {1149, 0x43, "C", 67, 48, 14},
    {1150, 0x56, "V", 82, 48, 14},
    {1151, 0x42, "B", 97, 48, 14},
    {1152, 0x4E, "N", 112, 48, 14},
    {1153, 0x4D, "M", 127, 48, 14},
    {1154, 0xBC, "< ,", 142, 48, 14},
    {1155, 0xBE, "> .", 157, 48, 14},
    {1156, 0xBF, "? /", 172, 48, 14},
    {1157, 0x26, "^", 195, 48, 14},
    {1158, 0x24, "Home", 227, 48, 23},
    // y = 60
    {kKeyCtrl, 0x11, "Ctrl", 0, 60, 19},
    {1159, 0x5B, "Wnd", 21, 60, 19},
    {kKeyAlt, 0x12, "Alt", 42, 60, 19},
    {1160, 0x20, "", 63, 60, 91},
    {1161, 0x5D, "Menu", 156, 60, 21},
    {1162, 0x25, "<", 179, 60, 14},
    // The design leaves the down arrow blank; it reads as the others do.
    {1163, 0x28, "v", 195, 60, 14},
    {1164, 0x27, ">", 211, 60, 14},
    {1165, 0x23, "End", 227, 60, 23},
};

constexpr std::array<KeyTemplate, kKeyCount> MakeFullTemplate() {
  std::array<KeyTemplate, kKeyCount> keys{};
  for (std::size_t i = 0; i < kKeyCount; ++i)
    keys[i] = {kFullRows[i].control, kFullRows[i].caption, kFullRows[i].x,
               kFullRows[i].y,       kFullRows[i].cx,      kKeyHeight};
  return keys;
}

// Keeps only the control and the code; captions and rectangles stay in the template.
constexpr std::array<KeyEntry, kKeyCount> MakeInitialTable() {
  std::array<KeyEntry, kKeyCount> table{};
  for (std::size_t i = 0; i < kKeyCount; ++i) table[i] = {kFullRows[i].control, kFullRows[i].code};
  return table;
}

// Built at compile time, so the template's span refers to storage that lives for the whole run.
constexpr std::array<KeyTemplate, kKeyCount> kFullKeys = MakeFullTemplate();

// Twelve 18 by 18 keys in a three-column grid with one-unit gaps: columns at x 2, 21 and 40, rows
// at y 2, 21, 40 and 59.
constexpr KeyTemplate kNumericKeys[] = {
    {kKeyEsc, "Esc", 2, 2, 18, 18}, {124, "2", 21, 2, 18, 18},   {125, "3", 40, 2, 18, 18},
    {126, "4", 2, 21, 18, 18},      {1216, "5", 21, 21, 18, 18}, {127, "6", 40, 21, 18, 18},
    {128, "7", 2, 40, 18, 18},      {129, "8", 21, 40, 18, 18},  {130, "9", 40, 40, 18, 18},
    {131, "0", 2, 59, 18, 18},      {123, "1", 21, 59, 18, 18},  {kKeyEnter, "OK", 40, 59, 18, 18},
};

std::array<KeyEntry, kKeyCount> g_keyTable = MakeInitialTable();

}  // namespace

// Created on first use. 251 by 72 units holds the widest row, which ends at 227 + 23 = 250, and
// the last row, which ends at 60 + 11 = 71.
const DialogTemplate& FullKeyboardTemplate() {
  static const DialogTemplate full{130, 251, 72, kFullKeys};
  return full;
}

// 60 by 79 units: the last column ends at 40 + 18 = 58 and the last row at 59 + 18 = 77.
const DialogTemplate& NumericPadTemplate() {
  static const DialogTemplate numeric{154, 60, 79, kNumericKeys};
  return numeric;
}

std::array<KeyEntry, kKeyCount>& KeyTable() { return g_keyTable; }

// A linear search over the table that returns the first entry with that control. The pointer stays
// valid because a std::array is never resized.
KeyEntry* FindKeyEntry(uint32_t control) {
  auto it = std::find_if(g_keyTable.begin(), g_keyTable.end(),
                         [control](const KeyEntry& e) { return e.control == control; });
  return it == g_keyTable.end() ? nullptr : &*it;
}

// Rebuilds every entry from kFullRows, which undoes any digit shuffles.
void ResetKeyTable() { g_keyTable = MakeInitialTable(); }

}  // namespace kestrand
