// The PIN tag: the first byte of middleware file 0 on a token, 0x01 (or the
// character '1') once the holder has replaced the initial user PIN. The
// manager reads it to remind the holder; the control writes it after a
// successful PIN change.
#pragma once

#include <cstdint>

#include "vendor/result_codes.h"

namespace opalgate {

struct EntryPoints;

inline constexpr uint32_t kPinTagFileId = 0;      // middleware file 0
inline constexpr uint32_t kPinTagFileSize = 260;  // size the file is created with
inline constexpr uint32_t kPinTagReadSize = 255;  // bytes read to find the marker
inline constexpr uint8_t kPinTagSet = 0x01;
inline constexpr uint8_t kPinTagSetText = 0x31;  // '1', as older writers left it

// The marker byte, or the middleware's error code when the file cannot be
// read (VR_FILE_NOT_FOUND when the token has no such file).
uint32_t ReadPinTag(const EntryPoints& api, const char* reader);

// Records that the user PIN was changed: creates the file when the token has
// none, and writes 0x01 unless the marker already says so. The results of the
// create and the write are not acted on.
void SetPinTag(const EntryPoints& api, const char* reader);

}  // namespace opalgate
