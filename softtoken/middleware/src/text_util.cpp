#include "text_util.h"

#include <cstring>

namespace mw {

size_t Utf8Prefix(std::string_view s, size_t max) {
  if (s.size() <= max) return s.size();
  size_t n = max;
  // Step back over continuation bytes to the lead byte of the cut character.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

VRESULT CopyText(std::string_view s, char* buffer, uint32_t* length) {
  if (!length) return VR_GENERIC_ERROR;
  if (!buffer || *length == 0) {
    *length = static_cast<uint32_t>(s.size() + 1);
    return buffer ? VR_BUFFER_TOO_SMALL : VR_OK;
  }
  size_t n = Utf8Prefix(s, *length - 1);
  std::memcpy(buffer, s.data(), n);
  buffer[n] = '\0';
  *length = static_cast<uint32_t>(n);
  return n < s.size() ? VR_BUFFER_TOO_SMALL : VR_OK;
}

}  // namespace mw
