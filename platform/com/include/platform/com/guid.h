// GUIDs with the Windows text form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/com/types.h"

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];

  friend constexpr bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
      if (a.Data4[i] != b.Data4[i]) return false;
    return true;
  }
};
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using REFGUID = const GUID&;

namespace com {

namespace detail {
constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace detail

// Parses the braced form (hex digits in either case); anything else, including
// a missing brace or a stray character, gives nothing.
constexpr std::optional<GUID> ParseGuid(std::string_view s) {
  if (s.size() != 38 || s[0] != '{' || s[37] != '}') return std::nullopt;
  // Positions of the 32 hex digits after the brace, skipping the four dashes.
  constexpr int dashes[] = {9, 14, 19, 24};
  for (int d : dashes)
    if (s[d] != '-') return std::nullopt;
  uint8_t bytes[16] = {};
  int n = 0;
  for (int i = 1; i < 37; ++i) {
    if (i == 9 || i == 14 || i == 19 || i == 24) continue;
    int v = detail::hexValue(s[i]);
    if (v < 0) return std::nullopt;
    bytes[n / 2] = static_cast<uint8_t>(bytes[n / 2] << 4 | v);
    ++n;
  }
  GUID g{};
  g.Data1 =
      uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
  g.Data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  g.Data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  for (int i = 0; i < 8; ++i) g.Data4[i] = bytes[8 + i];
  return g;
}

// For identifiers written in the source: a malformed literal stops the build.
consteval GUID MakeGuid(std::string_view s) {
  auto g = ParseGuid(s);
  if (!g) throw "malformed GUID literal";
  return *g;
}

// Upper-case braced form, as StringFromGUID2 writes it.
std::string FormatGuid(const GUID& g);

}  // namespace com

inline constexpr IID IID_NULL{};
inline constexpr IID IID_IUnknown = com::MakeGuid("{00000000-0000-0000-C000-000000000046}");
inline constexpr IID IID_IClassFactory = com::MakeGuid("{00000001-0000-0000-C000-000000000046}");
inline constexpr IID IID_IDispatch = com::MakeGuid("{00020400-0000-0000-C000-000000000046}");
inline constexpr IID IID_IObjectWithSite = com::MakeGuid("{FC4801A3-2BA9-11CF-A229-00AA003D7352}");
inline constexpr IID IID_IHostPage = com::MakeGuid("{5C0EA790-5A45-4F0A-84B2-ACBEBE71DE48}");
inline constexpr IID IID_IHostPinGate = com::MakeGuid("{20BC40CA-4588-45CC-9A06-1DB3F8720775}");
inline constexpr IID IID_IObjectSafety = com::MakeGuid("{CB5BDC81-93C1-11CF-8F20-00805F2CD064}");
// The universal marshaler that Windows registers for dual interfaces.
inline constexpr CLSID CLSID_PSOAInterface =
    com::MakeGuid("{00020424-0000-0000-C000-000000000046}");
