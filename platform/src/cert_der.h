// A small strict DER reader for the few structures we walk ourselves (names,
// alternative names, the serial INTEGER): OpenSSL's objects do not keep every
// byte of the encoding that the Windows text forms print.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace plat::cert::der {

struct Tlv {
  uint8_t cls = 0;  // 0x00 universal, 0x40 application, 0x80 context, 0xC0 private
  bool constructed = false;
  uint32_t number = 0;             // tag number
  const uint8_t* start = nullptr;  // first byte of the tag
  size_t total = 0;                // tag + length + content
  const uint8_t* content = nullptr;
  size_t len = 0;

  bool Is(uint8_t c, bool cons, uint32_t num) const {
    return cls == c && constructed == cons && number == num;
  }
};

// Reads one element at [p, end) and advances p past it. Indefinite lengths
// and lengths running past `end` are refused.
bool ReadTlv(const uint8_t*& p, const uint8_t* end, Tlv& out);

// Dotted text of an OBJECT IDENTIFIER's content bytes ("2.5.4.3").
std::optional<std::string> OidToText(const uint8_t* content, size_t len);

}  // namespace plat::cert::der
