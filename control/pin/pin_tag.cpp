/*
 * Reads and sets the PIN tag through the middleware's file calls. SetPinTag reads the marker
 * first, creates the file only when the read reports it missing, and then writes a single 0x01 at
 * offset 0.
 */
#include "pin_tag.h"

#include <array>

#include "binding.h"

namespace opalgate {

uint32_t ReadPinTag(const EntryPoints& api, const char* reader) {
  if (!api.HC_ReadFile) return VR_NOT_SUPPORTED;
  std::array<uint8_t, kPinTagReadSize> buffer{};
  uint32_t length = kPinTagReadSize;
  uint8_t extra = 0;
  const VRESULT rc =
      api.HC_ReadFile(nullptr, reader, kPinTagFileId, 0, nullptr, buffer.data(), &length, &extra);
  // A successful read returns the first byte, so marker values and error codes share one return
  // type.
  return rc == VR_OK ? buffer[0] : rc;
}

void SetPinTag(const EntryPoints& api, const char* reader) {
  const uint32_t tag = ReadPinTag(api, reader);
  if (tag == kPinTagSet || tag == kPinTagSetText) return;
  if (tag == VR_FILE_NOT_FOUND && api.HC_CreateFile)
    api.HC_CreateFile(nullptr, reader, kPinTagFileId, 0, 0, kPinTagFileSize);
  if (!api.HC_WriteFile) return;
  const uint8_t one = kPinTagSet;
  uint8_t extra = 0;
  api.HC_WriteFile(nullptr, reader, kPinTagFileId, 0, nullptr, &one, 1, &extra);
}

}  // namespace opalgate
