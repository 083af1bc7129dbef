#pragma once
// What the on-screen keyboard needs from the middleware. The manager fills it
// from its MiddlewareTable; tests fill it with scripted answers.

#include <cstdint>
#include <functional>
#include <string>

namespace kestrand {

struct KeyboardServices {
  // HRGetSoftKeyBoardMode: 1 = numeric pad, 2 = full keyboard, anything
  // else = no on-screen keyboard. Return 0 when the call fails.
  std::function<uint32_t()> softKeyboardMode;
  // LngLoadString(section, key), copied at once.
  std::function<std::string(const char* section, const char* key)> text;
};

}  // namespace kestrand
