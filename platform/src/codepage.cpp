/*
 * Converts between UTF-8 and UTF-16, putting U+FFFD in place of broken input, checks UTF-8
 * validity, and maps POSIX locale strings to numeric language ids. Utf8ToUtf16 and IsValidUtf8
 * share one strict decoder that reports how many bytes each sequence spans, broken or not, so both
 * step through the input the same way. Utf16ToUtf8 replaces unpaired surrogates. The locale lookup
 * tries the full language_country name, then the bare language, then a default, and
 * SystemDefaultLangId supplies it from the locale environment variables in priority order.
 */
#include "platform/codepage.h"

#include <cstdio>
#include <cstdlib>

namespace plat {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// A supplementary code point becomes a surrogate pair, e.g. U+1F600 gives 0xD83D 0xDE00.
void appendUtf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out += static_cast<char16_t>(cp);
  } else {
    cp -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (cp >> 10));
    out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  }
}

// Its only caller has already paired or replaced surrogates, so cp is always a scalar value.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

namespace {

// Decodes the sequence at `i`: its code point and length, or false with the
// length of the maximal valid prefix of a broken sequence (at least 1).
// Well-formed sequences per the Unicode table of UTF-8 byte ranges; the
// second byte's range excludes overlong forms, surrogates and > U+10FFFF.
bool decodeUtf8(std::string_view in, size_t i, char32_t* cp, size_t* length) {
  const size_t n = in.size();
  auto byte = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
  const unsigned char b0 = byte(i);
  *length = 1;
  if (b0 < 0x80) {
    *cp = b0;
    return true;
  }
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t c;
  // 0xC0 and 0xC1 could only start overlong forms, and lead bytes above 0xF4 would exceed
  // U+10FFFF, so both fall through to the one-byte failure.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    c = b0 & 0x0F;
    // E0 needs a second byte from A0 to rule out overlong forms; ED stops at 9F to exclude
    // surrogates.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    c = b0 & 0x07;
    // F0 needs at least 90 to rule out overlong forms; F4 stops at 8F to cap the result at
    // U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return false;
  }
  for (size_t k = 1; k < len; ++k) {
    const unsigned char l = (k == 1) ? lo : 0x80;
    const unsigned char h = (k == 1) ? hi : 0xBF;
    // The length is the k bytes accepted so far, so the caller resumes at the offending byte; e.g.
    // E2 82 41 fails with length 2, and 41 then decodes as 'A'.
    if (i + k >= n || byte(i + k) < l || byte(i + k) > h) {
      *length = k;
      return false;
    }
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  *cp = c;
  *length = len;
  return true;
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view in) {
  std::u16string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    char32_t cp = 0;
    size_t length = 1;
    // A broken sequence's maximal valid prefix becomes one U+FFFD.
    appendUtf16(out, decodeUtf8(in, i, &cp, &length) ? cp : kReplacement);
    // length is at least 1 on every path, so the loop always advances.
    i += length;
  }
  return out;
}

bool IsValidUtf8(std::string_view in) {
  size_t i = 0;
  while (i < in.size()) {
    char32_t cp = 0;
    size_t length = 1;
    if (!decodeUtf8(in, i, &cp, &length)) return false;
    i += length;
  }
  return true;
}

std::string Utf16ToUtf8(std::u16string_view in) {
  std::string out;
  out.reserve(in.size() * 3);
  for (size_t i = 0; i < in.size(); ++i) {
    char32_t c = in[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
        ++i;
      } else {
        // A lone high surrogate becomes U+FFFD, and the next unit is handled on its own.
        c = kReplacement;
      }
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      // A low surrogate with no high one before it is likewise replaced.
      c = kReplacement;
    }
    appendUtf8(out, c);
  }
  return out;
}

namespace {

struct LocaleEntry {
  const char* name;  // "ll_CC" or just "ll" for the language's usual default
  uint16_t langId;
};

// Full names first; a bare language gives the id of its main country.
constexpr LocaleEntry kLocales[] = {
    {"zh_CN", 0x0804}, {"zh_SG", 0x1004}, {"zh_TW", 0x0404}, {"zh_HK", 0x0C04}, {"zh_MO", 0x1404},
    {"en_US", 0x0409}, {"en_GB", 0x0809}, {"en_AU", 0x0C09}, {"en_CA", 0x1009}, {"en_NZ", 0x1409},
    {"en_IE", 0x1809}, {"de_DE", 0x0407}, {"de_AT", 0x0C07}, {"de_CH", 0x0807}, {"fr_FR", 0x040C},
    {"fr_CA", 0x0C0C}, {"fr_BE", 0x080C}, {"fr_CH", 0x100C}, {"es_ES", 0x0C0A}, {"es_MX", 0x080A},
    {"pt_BR", 0x0416}, {"pt_PT", 0x0816}, {"it_IT", 0x0410}, {"ja_JP", 0x0411}, {"ko_KR", 0x0412},
    {"ru_RU", 0x0419}, {"nl_NL", 0x0413}, {"pl_PL", 0x0415}, {"zh", 0x0804},    {"en", 0x0409},
    {"de", 0x0407},    {"fr", 0x040C},    {"es", 0x0C0A},    {"pt", 0x0416},    {"it", 0x0410},
    {"ja", 0x0411},    {"ko", 0x0412},    {"ru", 0x0419},    {"nl", 0x0413},    {"pl", 0x0415},
};

constexpr uint16_t kDefaultLangId = 0x0409;

}  // namespace

uint16_t LangIdFromLocale(std::string_view locale) {
  // "ll_CC.codeset@modifier": only language and country matter.
  const size_t cut = locale.find_first_of(".@");
  // e.g. "de_AT.UTF-8@euro" is cut to "de_AT".
  if (cut != std::string_view::npos) locale = locale.substr(0, cut);
  const size_t us = locale.find('_');
  // Without an underscore, npos makes lang the whole string.
  const std::string_view lang = locale.substr(0, us);
  for (const auto& e : kLocales) {
    if (locale == e.name) return e.langId;
  }
  // e.g. "de_LU" matches no full entry and falls back to the "de" entry.
  for (const auto& e : kLocales) {
    if (lang == e.name) return e.langId;
  }
  return kDefaultLangId;
}

uint16_t SystemDefaultLangId() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    // Empty values are skipped, so a set LC_ALL wins over LANG.
    if (v && *v) return LangIdFromLocale(v);
  }
  return kDefaultLangId;
}

std::string FormatLangId(uint16_t langId) {
  char buf[8];
  // Four zero-padded uppercase hex digits, e.g. 0x0409 gives "0409"; buf holds them and the
  // terminator.
  std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(langId));
  return buf;
}

}  // namespace plat
