// HW entries: single chip commands over the caller's handle, inside the
// caller's transaction.
#include <cstring>

#include "card.h"
#include "exports.h"
#include "text_util.h"

using namespace mw;

namespace {

// Refuses a null handle before any chip work and runs the command through Guard. The handle is
// used as it is given: no transaction is opened here, so the command runs inside whatever the
// caller has begun.
template <class F>
VRESULT withHandle(BXHANDLE h, F&& f) {
  if (!h) return VR_BAD_HANDLE;
  return Guard(f);
}

// Reads one byte with GetDataByte and widens it to the caller's type (uint32_t or int32_t below).
// *out is written only when the read returns VR_OK, so on failure the caller's value stays as it
// was.
template <class T>
VRESULT byteData(BXHANDLE h, uint8_t tag, T* out) {
  if (!out) return VR_GENERIC_ERROR;
  return withHandle(h, [&] {
    uint8_t v = 0;
    VRESULT rc = GetDataByte(h, tag, v);
    if (rc == VR_OK) *out = static_cast<T>(v);
    return rc;
  });
}

}  // namespace

MW_EXPORT VRESULT HWGetSerial(BXHANDLE h, uint8_t* serial8) {
  if (!serial8) return VR_GENERIC_ERROR;
  return withHandle(h, [&] {
    SecureBytes v;
    VRESULT rc = GetData(h, kTagHwSerial, v);
    if (rc != VR_OK) return rc;
    // Any serial length other than 8 is VR_CARD_ERROR and nothing is copied, so serial8 must have
    // room for exactly 8 bytes.
    if (v.size() != 8) return VR_CARD_ERROR;
    std::memcpy(serial8, v.data(), 8);
    return VR_OK;
  });
}

MW_EXPORT VRESULT HWReadCID(BXHANDLE h, uint8_t* buffer, uint32_t* length) {
  // A null buffer is refused here even though CopyText accepts one. The size-query form therefore
  // needs a real buffer with *length set to 0, which returns VR_BUFFER_TOO_SMALL together with the
  // size needed.
  if (!buffer || !length) return VR_GENERIC_ERROR;
  return withHandle(h, [&] {
    std::string text;
    VRESULT rc = GetDataText(h, kTagChipId, text);
    return rc != VR_OK ? rc : CopyText(text, reinterpret_cast<char*>(buffer), length);
  });
}

MW_EXPORT VRESULT HWGetSOPinRetryNum(BXHANDLE h, uint32_t* count) {
  return byteData(h, kTagSoRetries, count);
}

MW_EXPORT VRESULT HWSelMF(BXHANDLE h) {
  return withHandle(h, [&] { return Select(h, kFidMF); });
}

MW_EXPORT VRESULT HWSelDF(BXHANDLE h, uint32_t fileId) {
  // fileId arrives as 32 bits but is sent as 16. Values above 0xFFFF are refused rather than
  // truncated.
  if (fileId > 0xFFFF) return VR_GENERIC_ERROR;
  return withHandle(h, [&] { return Select(h, static_cast<uint16_t>(fileId)); });
}

// Sends the same Select as HWSelDF. Nothing here checks what kind of file fileId names.
MW_EXPORT VRESULT HWSelEF(BXHANDLE h, uint32_t fileId) {
  if (fileId > 0xFFFF) return VR_GENERIC_ERROR;
  return withHandle(h, [&] { return Select(h, static_cast<uint16_t>(fileId)); });
}

MW_EXPORT VRESULT HWReadEF(BXHANDLE h, uint32_t offset, uint32_t length, uint8_t* buffer,
                           uint32_t* read) {
  // buffer may be null only when length is 0. Offsets above 0x7FFF are refused before the chip is
  // reached.
  if ((!buffer && length) || !read) return VR_GENERIC_ERROR;
  if (offset > 0x7FFF) return VR_GENERIC_ERROR;
  return withHandle(h, [&] {
    SecureBytes data;
    VRESULT rc = ReadBinary(h, offset, length, data);
    if (rc != VR_OK) return rc;
    // Every byte ReadBinary returned is copied into buffer, and *read reports that count.
    if (!data.empty()) std::memcpy(buffer, data.data(), data.size());
    *read = static_cast<uint32_t>(data.size());
    return VR_OK;
  });
}

MW_EXPORT VRESULT HWCreateEF(BXHANDLE h, uint32_t fileId, uint32_t size, uint32_t readAccess,
                             uint32_t writeAccess) {
  // Each argument is checked against the width it is sent in: 16 bits for the file ID and 8 bits
  // for each access condition. size is passed through as it is.
  if (fileId > 0xFFFF || readAccess > 0xFF || writeAccess > 0xFF) return VR_GENERIC_ERROR;
  return withHandle(h, [&] {
    return CreateFile(h, static_cast<uint16_t>(fileId), size, static_cast<uint8_t>(readAccess),
                      static_cast<uint8_t>(writeAccess));
  });
}

MW_EXPORT VRESULT HWUpdateEF(BXHANDLE h, uint32_t offset, uint32_t length, const uint8_t* data) {
  // Follows the same rules as HWReadEF: data may be null only with a zero length, and the offset
  // must be at most 0x7FFF.
  if ((!data && length) || offset > 0x7FFF) return VR_GENERIC_ERROR;
  return withHandle(h, [&] { return UpdateBinary(h, offset, data, length); });
}

MW_EXPORT VRESULT HWDelMF(BXHANDLE h) {
  return withHandle(h, [&] {
    SecureBytes cmd{0x00, 0xE4, 0x00, 0x00, 0x02, 0x3F, 0x00};
    Response r;
    // The command is sent with TransmitWaitingForButton, as in HWVerifyPin, rather than with
    // Command. The status word is mapped afterwards only if the transport succeeded.
    VRESULT rc = TransmitWaitingForButton(h, cmd, r);
    return rc != VR_OK ? rc : MapStatus(r.sw);
  });
}

MW_EXPORT VRESULT HWGetCOSVer(BXHANDLE h, uint32_t* version) {
  return byteData(h, kTagCosVersion, version);
}

MW_EXPORT VRESULT HWGetHWType(BXHANDLE h, uint32_t* type) { return byteData(h, kTagHwType, type); }

MW_EXPORT VRESULT HWVerifyPin(BXHANDLE h, uint32_t keyRef, const uint8_t* key6,
                              uint8_t* retriesLeft) {
  // keyRef must fit the one header byte it is placed in. The header's last byte, 0x06, counts the
  // six bytes appended from key6, so key6 must hold six bytes.
  if (!key6 || keyRef > 0xFF) return VR_GENERIC_ERROR;
  return withHandle(h, [&] {
    SecureBytes cmd{0x00, 0x20, 0x00, static_cast<uint8_t>(keyRef), 0x06};
    Append(cmd, key6, 6);
    Response r;
    VRESULT rc = TransmitWaitingForButton(h, cmd, r);
    // retriesLeft is handed to MapStatus along with the status word.
    return rc != VR_OK ? rc : MapStatus(r.sw, retriesLeft);
  });
}

MW_EXPORT VRESULT HWGetPressKeyType(BXHANDLE h, int32_t* type) {
  return byteData(h, kTagPressKeyType, type);
}

MW_EXPORT uint32_t HWGetSupportEncMacCMD(BXHANDLE h) {
  uint32_t v = 0;
  // Returns a flag, not a VRESULT. Any failure, including a null handle, reads as 0, the same as a
  // chip that answers 0.
  return byteData(h, kTagEncMac, &v) == VR_OK && v != 0 ? 1u : 0u;
}

MW_EXPORT VRESULT HWGetChallenge(BXHANDLE h, uint32_t length, uint8_t* challenge) {
  // length travels in one command byte, so it must be 1 to 255.
  if (!challenge || length == 0 || length > 255) return VR_GENERIC_ERROR;
  return withHandle(h, [&] {
    SecureBytes cmd{0x00, 0x84, 0x00, 0x00, static_cast<uint8_t>(length)};
    Response r;
    VRESULT rc = Command(h, cmd, r);
    if (rc != VR_OK) return rc;
    // The answer must be exactly length bytes long; otherwise the call returns VR_CARD_ERROR and
    // challenge is left untouched.
    if (r.data.size() != length) return VR_CARD_ERROR;
    std::memcpy(challenge, r.data.data(), length);
    return VR_OK;
  });
}
