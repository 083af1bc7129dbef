/*
 * Translates a Windows virtual-key code into a Qt key and the text it types, read with the US
 * layout. Codes are tried in a fixed order: letters, then function keys, then the printable table,
 * then the named-key table. The first match wins, and any other code becomes Qt::Key_unknown with
 * no text. Each printable entry pairs a code with its unshifted and shifted character. Each named
 * entry pairs a code with a Qt key and the control character it types, or none.
 */
#include "key_stroke.h"

namespace kestrand {
namespace {

struct PrintableKey {
  uint8_t code;
  char plain;
  char shifted;
};

constexpr PrintableKey kPrintable[] = {
    {0x20, ' ', ' '}, {0x30, '0', ')'},  {0x31, '1', '!'}, {0x32, '2', '@'}, {0x33, '3', '#'},
    {0x34, '4', '$'}, {0x35, '5', '%'},  {0x36, '6', '^'}, {0x37, '7', '&'}, {0x38, '8', '*'},
    {0x39, '9', '('}, {0xBA, ';', ':'},  {0xBB, '=', '+'}, {0xBC, ',', '<'}, {0xBD, '-', '_'},
    {0xBE, '.', '>'}, {0xBF, '/', '?'},  {0xC0, '`', '~'}, {0xDB, '[', '{'}, {0xDC, '\\', '|'},
    {0xDD, ']', '}'}, {0xDE, '\'', '"'},
};

struct NamedKey {
  uint8_t code;
  int key;
  const char* text;
};

constexpr NamedKey kNamed[] = {
    {0x08, Qt::Key_Backspace, "\b"}, {0x09, Qt::Key_Tab, "\t"},    {0x0D, Qt::Key_Return, "\r"},
    {0x10, Qt::Key_Shift, ""},       {0x11, Qt::Key_Control, ""},  {0x12, Qt::Key_Alt, ""},
    {0x13, Qt::Key_Pause, ""},       {0x14, Qt::Key_CapsLock, ""}, {0x1B, Qt::Key_Escape, "\x1b"},
    {0x21, Qt::Key_PageUp, ""},      {0x22, Qt::Key_PageDown, ""}, {0x23, Qt::Key_End, ""},
    {0x24, Qt::Key_Home, ""},        {0x25, Qt::Key_Left, ""},     {0x26, Qt::Key_Up, ""},
    {0x27, Qt::Key_Right, ""},       {0x28, Qt::Key_Down, ""},     {0x2D, Qt::Key_Insert, ""},
    {0x2E, Qt::Key_Delete, "\x7f"},  {0x5B, Qt::Key_Meta, ""},     {0x5D, Qt::Key_Menu, ""},
};

}  // namespace

KeyStroke TranslateVirtualKey(uint8_t code, Qt::KeyboardModifiers modifiers, bool capsLock) {
  const bool shift = modifiers.testFlag(Qt::ShiftModifier);
  const bool typesNothing =
      modifiers.testFlag(Qt::ControlModifier) || modifiers.testFlag(Qt::AltModifier);

  if (code >= 'A' && code <= 'Z') {
    // Example: code 0x41 with Shift held and Caps Lock on gives 'a', because the two cancel out.
    const char ch = (shift != capsLock) ? char(code) : char(code - 'A' + 'a');
    return {Qt::Key_A + (code - 'A'), typesNothing ? QString() : QString(QChar(ch))};
  }
  // Function keys report a key but never type text; 0x7B gives Qt::Key_F12.
  if (code >= 0x70 && code <= 0x7B) return {Qt::Key_F1 + (code - 0x70), QString()};
  for (const PrintableKey& k : kPrintable) {
    if (k.code != code) continue;
    // Example: 0xBA with Shift gives ':', so the key is its code point 0x3A and the text is ":";
    // with Ctrl also held the key stays 0x3A and the text is empty.
    const char ch = shift ? k.shifted : k.plain;
    // Qt names printable keys by their (upper-case) Latin-1 code point.
    return {int(QChar(ch).toUpper().unicode()), typesNothing ? QString() : QString(QChar(ch))};
  }
  for (const NamedKey& k : kNamed) {
    if (k.code != code) continue;
    // Shift with Tab reports Qt::Key_Backtab while still typing a tab.
    if (k.key == Qt::Key_Tab && shift)
      return {Qt::Key_Backtab, typesNothing ? QString() : QStringLiteral("\t")};
    return {k.key, typesNothing ? QString() : QString::fromLatin1(k.text)};
  }
  return {Qt::Key_unknown, QString()};
}

}  // namespace kestrand
