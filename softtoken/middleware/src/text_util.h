#pragma once

#include <cstdint>
#include <string_view>

#include "vendor/result_codes.h"

namespace mw {

// Length of the longest prefix of `s` of at most `max` bytes that does not end
// inside a UTF-8 sequence.
size_t Utf8Prefix(std::string_view s, size_t max);

// Copies a text into a caller buffer of *length bytes: cut at a character
// boundary and NUL-terminated when it does not fit (VR_BUFFER_TOO_SMALL),
// *length = bytes written without the NUL. A null buffer or capacity 0 writes
// nothing and sets *length to the size needed, NUL included.
VRESULT CopyText(std::string_view s, char* buffer, uint32_t* length);

}  // namespace mw
