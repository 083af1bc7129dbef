// The system code page ("ANSI") is UTF-8 here; BSTR and other wide texts are
// UTF-16 as on Windows. Conversions never fail: each invalid sequence becomes
// one U+FFFD, so outside bytes can be converted without checks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace plat {

std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);
// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or code
// points above U+10FFFF), for outside input that must be refused, not mended.
bool IsValidUtf8(std::string_view text);

// The Windows language id for a POSIX locale name such as "zh_CN.UTF-8",
// "en_US", "de_DE@euro" or "fr". Unknown, "C" and "POSIX" give 0x0409.
uint16_t LangIdFromLocale(std::string_view locale);

// The language id of this session, from the first set of LC_ALL, LC_MESSAGES
// and LANG (the POSIX order for message language). zh_CN -> 0x0804,
// en_US -> 0x0409, zh_TW -> 0x0404, zh_HK -> 0x0C04; default 0x0409.
uint16_t SystemDefaultLangId();

// "%04X" text of a language id: 0x804 -> "0804".
std::string FormatLangId(uint16_t langId);

}  // namespace plat
