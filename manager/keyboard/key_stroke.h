#pragma once
// What a virtual-key code becomes as a Qt key event, read with the US layout
// (the layout the key captions show).

#include <QString>
#include <Qt>
#include <cstdint>

namespace kestrand {

struct KeyStroke {
  int key = 0;   // Qt::Key
  QString text;  // the character typed, empty for keys that type none
};

// Letters follow Shift xor Caps Lock; other keys follow Shift alone. With
// Ctrl or Alt held no character is typed.
KeyStroke TranslateVirtualKey(uint8_t code, Qt::KeyboardModifiers modifiers, bool capsLock);

}  // namespace kestrand
