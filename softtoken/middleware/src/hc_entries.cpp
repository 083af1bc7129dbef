// HC_ entries: token facts, files, PINs and initialisation, each a short
// conversation with the chip over a session (opened here when the caller
// passes handle 0).
#include <cstring>

#include "card.h"
#include "exports.h"
#include "ksapdu/pin_rule.h"
#include "settings.h"
#include "text_util.h"

using namespace mw;

namespace {

// Stores v little-endian, so 0x12345678 becomes the bytes 78 56 34 12; every numeric field of the
// CSP control buffer is written this way.
void putLE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// Runs `work` on the token of (h, reader).
template <class F>
VRESULT onToken(BXHANDLE h, const char* reader, F&& work) {
  // The Session lives inside Guard, so its destructor (end and disconnect when it opened the
  // reader itself) runs before the result leaves, even when work throws; a failed open returns its
  // status without running work.
  return Guard([&]() -> VRESULT {
    Session s(h, reader);
    if (s.status() != VR_OK) return s.status();
    return work(s.handle());
  });
}

// *out is written only on success, after the 32-bit value is converted to T; for int32_t
// (HC_GetDevType) a value above 0x7FFFFFFF becomes negative.
template <class T>
VRESULT readU32(BXHANDLE h, const char* reader, uint8_t tag, T* out) {
  if (!out) return VR_GENERIC_ERROR;
  return onToken(h, reader, [&](BXHANDLE c) {
    uint32_t v = 0;
    VRESULT rc = GetDataU32(c, tag, v);
    if (rc == VR_OK) *out = static_cast<T>(v);
    return rc;
  });
}

// Keeps the PIN that just opened the token (when the cache is on), forgets it
// when it failed.
void rememberPin(BXHANDLE c, const char* reader, VRESULT rc, const char* pin) {
  // Without a reader name there is no cache key, so nothing is kept or dropped. A verify that
  // succeeded but whose serial cannot be read also drops the reader's PIN rather than keeping it
  // under no token.
  if (!reader) return;
  std::string serial;
  if (rc == VR_OK && GetDataText(c, kTagKeySerial, serial) == VR_OK)
    CachePin(reader, serial, pin);
  else
    DropCachedPin(reader);
}

// Selects middleware file `fileId` and, when its access needs the user PIN,
// verifies `pin` (or the PIN this process verified last for the reader).
VRESULT openMiddlewareFile(BXHANDLE c, const char* reader, uint32_t fileId, uint32_t access,
                           const char* pin, uint8_t* retriesLeft) {
  // The 12-bit limit keeps kFidMiddlewareBase + fileId within A000..AFFF; for example, fileId 0x12
  // opens EF A012.
  if (fileId > 0x0FFF) return VR_GENERIC_ERROR;
  // Any access value other than MWFILE_ACCESS_USER selects the file without a VERIFY.
  if (access == MWFILE_ACCESS_USER) {
    SecureString cached;
    // A null PIN falls back to the cached one, but only when it was cached for this reader and the
    // serial the token answers now. Otherwise the call fails before any VERIFY is sent, so no try
    // is spent.
    if (!pin) {
      std::string serial;
      if (!reader || GetDataText(c, kTagKeySerial, serial) != VR_OK ||
          !CachedPin(reader, serial, cached))
        return VR_GENERIC_ERROR;
      pin = cached.c_str();
    }
    // A rejected PIN also drops the cached one, so the next call without a PIN does not offer it
    // again.
    VRESULT rc = VerifyUserPin(c, pin, retriesLeft);
    if (rc != VR_OK) {
      if (reader) DropCachedPin(reader);
      return rc;
    }
  }
  // SelectPath starts at MF and goes on to DF 5F00, and the EF is then selected inside that DF.
  VRESULT rc = SelectPath(c, {kFidMiddlewareDF});
  if (rc != VR_OK) return rc;
  return Select(c, static_cast<uint16_t>(kFidMiddlewareBase + fileId));
}

}  // namespace

MW_EXPORT VRESULT HC_GetSerial(BXHANDLE h, const char* reader, char* serial) {
  if (!serial) return VR_GENERIC_ERROR;
  return onToken(h, reader, [&](BXHANDLE c) {
    std::string text;
    VRESULT rc = GetDataText(c, kTagKeySerial, text);
    if (rc != VR_OK) return rc;
    // The caller's buffer is taken to hold HC_SERIAL_SIZE bytes, and CopyText's result is ignored,
    // so a cut serial still answers VR_OK.
    uint32_t len = HC_SERIAL_SIZE;
    CopyText(text, serial, &len);  // a longer serial is cut to 16 characters
    return VR_OK;
  });
}

MW_EXPORT VRESULT HC_ReadLabel(BXHANDLE h, const char* reader, char* label, uint32_t* length) {
  if (!label || !length) return VR_GENERIC_ERROR;
  return onToken(h, reader, [&](BXHANDLE c) {
    std::string text;
    VRESULT rc = GetDataText(c, kTagLabel, text);
    return rc != VR_OK ? rc : CopyText(text, label, length);
  });
}

MW_EXPORT VRESULT HC_WriteLabel(BXHANDLE h, const char* reader, const char* userPin,
                                const char* label, uint8_t* retriesLeft) {
  if (!userPin || !label) return VR_GENERIC_ERROR;
  size_t n = std::strlen(label);
  // Refused before the PIN is tried, so a bad label costs no attempt.
  if (n > HC_LABEL_MAX) return VR_GENERIC_ERROR;
  return onToken(h, reader, [&](BXHANDLE c) {
    VRESULT rc = VerifyUserPin(c, userPin, retriesLeft);
    if (rc != VR_OK) return rc;
    // The PUT DATA encoding (INS DA) carries the label tag as P2 and Lc = n.
    SecureBytes cmd{0x80, 0xDA, 0x00, kTagLabel, static_cast<uint8_t>(n)};
    Append(cmd, label, n);
    Response r;
    return Command(c, cmd, r);
  });
}

MW_EXPORT VRESULT HC_GetDevType(BXHANDLE h, const char* reader, int32_t* type) {
  // The device type is read as an unsigned value and handed back as int32_t.
  return readU32(h, reader, kTagDevType, type);
}
MW_EXPORT VRESULT HC_GetFreeSize(BXHANDLE h, const char* reader, uint32_t* bytes) {
  return readU32(h, reader, kTagFreeSize, bytes);
}
MW_EXPORT VRESULT HC_GetTotalSize(BXHANDLE h, const char* reader, uint32_t* bytes) {
  return readU32(h, reader, kTagTotalSize, bytes);
}
MW_EXPORT VRESULT HC_GetHWApp(BXHANDLE h, const char* reader, uint32_t* flags) {
  return readU32(h, reader, kTagAppFlags, flags);
}

MW_EXPORT VRESULT HC_GetUserPinRetryNum(BXHANDLE h, const char* reader, uint32_t* count) {
  if (!count) return VR_GENERIC_ERROR;
  return onToken(h, reader, [&](BXHANDLE c) {
    uint8_t left = 0;
    // The retries left are one byte on the chip, widened here to 32 bits.
    VRESULT rc = GetDataByte(c, kTagUserRetries, left);
    if (rc == VR_OK) *count = left;
    return rc;
  });
}

MW_EXPORT VRESULT HC_GetContainerNum(BXHANDLE h, const char* reader, uint32_t* count) {
  if (!count) return VR_GENERIC_ERROR;
  return onToken(h, reader, [&](BXHANDLE c) {
    std::vector<ContainerSlot> slots;
    VRESULT rc = ListContainers(c, slots);
    if (rc != VR_OK) return rc;
    uint32_t n = 0;
    // Only in-use slots count, so free slots between used ones add nothing.
    for (const auto& s : slots) n += s.inUse ? 1 : 0;
    *count = n;
    return VR_OK;
  });
}

MW_EXPORT VRESULT HC_GetPressKeyType(const char* reader, int32_t* type) {
  if (!type) return VR_GENERIC_ERROR;
  // There is no handle parameter, so each call opens the named reader for itself.
  return onToken(nullptr, reader, [&](BXHANDLE c) {
    uint8_t t = 0;
    VRESULT rc = GetDataByte(c, kTagPressKeyType, t);
    if (rc == VR_OK) *type = t;
    return rc;
  });
}

MW_EXPORT VRESULT HC_ReadCSPCtrl(BXHANDLE h, const char* reader, uint8_t* buffer,
                                 uint32_t* length) {
  if (!buffer || !length) return VR_GENERIC_ERROR;
  // A buffer that is too small gets the needed size back before the token is touched.
  if (*length < CSPCTRL_BUFFER_SIZE) {
    *length = CSPCTRL_BUFFER_SIZE;
    return VR_BUFFER_TOO_SMALL;
  }
  return onToken(h, reader, [&](BXHANDLE c) {
    std::vector<ContainerSlot> slots;
    VRESULT rc = ListContainers(c, slots);
    if (rc != VR_OK) return rc;
    // The buffer is zeroed first, so slots not in use stay all zero, and each name, copied as at
    // most CSPCTRL_NAME_MAX - 1 bytes, keeps a terminating NUL.
    std::memset(buffer, 0, CSPCTRL_BUFFER_SIZE);
    // Header: "KSCT", format 1, slot count, slot size, containers in use.
    std::memcpy(buffer, "KSCT", 4);
    putLE32(buffer + 4, 1);
    putLE32(buffer + 8, CSPCTRL_SLOT_COUNT);
    putLE32(buffer + 12, CSPCTRL_SLOT_SIZE);
    uint32_t inUse = 0;
    // A slot is placed by its index, at CSPCTRL_HEADER_SIZE + i * CSPCTRL_SLOT_SIZE, so gaps keep
    // their position. Slots beyond CSPCTRL_SLOT_COUNT are neither written nor counted.
    for (size_t i = 0; i < slots.size() && i < CSPCTRL_SLOT_COUNT; ++i) {
      const ContainerSlot& s = slots[i];
      if (!s.inUse) continue;
      ++inUse;
      uint8_t* slot = buffer + CSPCTRL_HEADER_SIZE + i * CSPCTRL_SLOT_SIZE;
      // Only the two low bits of keyFlags are passed on.
      putLE32(slot + CSPCTRL_OFF_KEYFLAGS, s.keyFlags & 0x3u);
      putLE32(slot + CSPCTRL_OFF_EXCH_CERT, s.exchCert ? 1 : 0);
      putLE32(slot + CSPCTRL_OFF_SIGN_CERT, s.signCert ? 1 : 0);
      putLE32(slot + CSPCTRL_OFF_INUSE, 1);
      size_t n = s.name.size() < CSPCTRL_NAME_MAX - 1 ? s.name.size() : CSPCTRL_NAME_MAX - 1;
      std::memcpy(slot + CSPCTRL_OFF_NAME, s.name.data(), n);
    }
    // The in-use count is known only after the loop, so it goes into the header last.
    putLE32(buffer + 16, inUse);
    *length = CSPCTRL_BUFFER_SIZE;
    return VR_OK;
  });
}

MW_EXPORT VRESULT HC_ReadCert(BXHANDLE h, const char* reader, const char* container,
                              uint32_t keySpec, uint8_t* buffer, uint32_t* length) {
  if (!container || !buffer || !length) return VR_GENERIC_ERROR;
  if (keySpec != AT_KEYEXCHANGE && keySpec != AT_SIGNATURE) return VR_GENERIC_ERROR;
  return onToken(h, reader, [&](BXHANDLE c) {
    std::vector<ContainerSlot> slots;
    VRESULT rc = ListContainers(c, slots);
    if (rc != VR_OK) return rc;
    size_t i = 0;
    while (i < slots.size() && !(slots[i].inUse && slots[i].name == container)) ++i;
    if (i == slots.size()) return VR_FILE_NOT_FOUND;
    // A container that lacks a certificate of this key spec answers the same as a missing
    // container.
    if (!(keySpec == AT_KEYEXCHANGE ? slots[i].exchCert : slots[i].signCert))
      return VR_FILE_NOT_FOUND;
    rc = SelectPath(c,
                    {kFidContainersDF, ksapdu::CertificateFid(static_cast<unsigned>(i), keySpec)});
    if (rc != VR_OK) return rc;
    SecureBytes der;
    rc = ReadDer(c, der);
    if (rc != VR_OK) return rc;
    // The certificate is read in full before the size check, so a too-small buffer still costs the
    // read and gets the exact DER length back.
    if (der.size() > *length) {
      *length = static_cast<uint32_t>(der.size());
      return VR_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, der.data(), der.size());
    *length = static_cast<uint32_t>(der.size());
    return VR_OK;
  });
}

MW_EXPORT VRESULT HC_ReadFile(BXHANDLE h, const char* reader, uint32_t fileId, uint32_t access,
                              const char* pin, uint8_t* buffer, uint32_t* length,
                              uint8_t* retriesLeft) {
  if (!buffer || !length) return VR_GENERIC_ERROR;
  return onToken(h, reader, [&](BXHANDLE c) {
    VRESULT rc = openMiddlewareFile(c, reader, fileId, access, pin, retriesLeft);
    if (rc != VR_OK) return rc;
    SecureBytes data;
    // ReadBinary reads from offset 0 and stops at the EF's end, so *length becomes the bytes
    // actually read, which can be fewer than asked.
    rc = ReadBinary(c, 0, *length, data);
    if (rc != VR_OK) return rc;
    std::memcpy(buffer, data.data(), data.size());
    *length = static_cast<uint32_t>(data.size());
    return VR_OK;
  });
}

MW_EXPORT VRESULT HC_CreateFile(BXHANDLE h, const char* reader, uint32_t fileId,
                                uint32_t readAccess, uint32_t writeAccess, uint32_t size) {
  // These limits keep the EF id inside A000..AFFF and the size within CreateFile's 1..0x7FFF; each
  // access value must fit one byte.
  if (fileId > 0x0FFF || size == 0 || size > 0x7FFF || readAccess > 0xFF || writeAccess > 0xFF)
    return VR_GENERIC_ERROR;
  return onToken(h, reader, [&](BXHANDLE c) {
    // CreateFile works under the current DF, which makes selecting DF 5F00 first necessary.
    VRESULT rc = SelectPath(c, {kFidMiddlewareDF});
    if (rc != VR_OK) return rc;
    return CreateFile(c, static_cast<uint16_t>(kFidMiddlewareBase + fileId), size,
                      static_cast<uint8_t>(readAccess), static_cast<uint8_t>(writeAccess));
  });
}

MW_EXPORT VRESULT HC_WriteFile(BXHANDLE h, const char* reader, uint32_t fileId, uint32_t access,
                               const char* pin, const uint8_t* data, uint32_t length,
                               uint8_t* retriesLeft) {
  // A null data pointer is allowed only with length 0.
  if (!data && length) return VR_GENERIC_ERROR;
  return onToken(h, reader, [&](BXHANDLE c) {
    VRESULT rc = openMiddlewareFile(c, reader, fileId, access, pin, retriesLeft);
    if (rc != VR_OK) return rc;
    // The write always starts at offset 0 of the selected EF.
    return UpdateBinary(c, 0, data, length);
  });
}

MW_EXPORT VRESULT HC_VerifyUserPin(BXHANDLE h, const char* reader, const char* pin,
                                   uint8_t* retriesLeft) {
  if (!pin) return VR_GENERIC_ERROR;
  return onToken(h, reader, [&](BXHANDLE c) {
    VRESULT rc = VerifyUserPin(c, pin, retriesLeft);
    // Every VERIFY outcome updates the cache: success keeps this PIN, and failure drops the
    // reader's PIN.
    rememberPin(c, reader, rc, pin);
    return rc;
  });
}

MW_EXPORT VRESULT HC_VerifyUserPinSec(BXHANDLE h, const char* reader, const uint8_t* block,
                                      uint8_t* retriesLeft) {
  if (!block) return VR_GENERIC_ERROR;
  // The character count is little-endian; for example, count bytes 06 00 00 00 give n = 6.
  uint32_t n = static_cast<uint32_t>(block[SECPIN_OFF_COUNT]) |
               static_cast<uint32_t>(block[SECPIN_OFF_COUNT + 1]) << 8 |
               static_cast<uint32_t>(block[SECPIN_OFF_COUNT + 2]) << 16 |
               static_cast<uint32_t>(block[SECPIN_OFF_COUNT + 3]) << 24;
  // The VERIFY command carries at most 255 PIN bytes.
  if (n == 0 || n > SECPIN_CHARS_MAX || n > 255) return VR_GENERIC_ERROR;
  // The extra zero byte ends the buffer as a C string for HC_VerifyUserPin.
  SecureBytes pin(n + 1, 0);
  // Each masked character is XORed with pad byte i mod SECPIN_PAD_SIZE, so a pad shorter than the
  // PIN repeats.
  for (uint32_t i = 0; i < n; ++i)
    pin[i] = block[SECPIN_OFF_CHARS + i] ^ block[SECPIN_OFF_PAD + i % SECPIN_PAD_SIZE];
  // A NUL inside would silently shorten the PIN that is checked.
  if (std::memchr(pin.data(), 0, n)) return VR_GENERIC_ERROR;
  // Going through HC_VerifyUserPin means the unmasked PIN is cached or dropped just as with a
  // plain VERIFY.
  return HC_VerifyUserPin(h, reader, reinterpret_cast<const char*>(pin.data()), retriesLeft);
}

MW_EXPORT VRESULT HC_ChangeUserPin(BXHANDLE h, const char* reader, const char* oldPin,
                                   const char* newPin, uint8_t* retriesLeft) {
  if (!oldPin || !newPin) return VR_GENERIC_ERROR;
  size_t lo = std::strlen(oldPin), ln = std::strlen(newPin);
  // The bound counts two bytes beside both PINs; for example, an 8-byte old PIN and an 8-byte new
  // PIN need 18 bytes.
  if (lo == 0 || ln == 0 || 2 + lo + ln > 255) return VR_GENERIC_ERROR;
  // A PIN the holder could not type into Login or the PIN dialog afterwards
  // is refused before the old one is spent.
  if (!ksapdu::PinAcceptable(newPin, ln)) return VR_GENERIC_ERROR;
  return onToken(h, reader, [&](BXHANDLE c) {
    // An old PIN outside the rule cannot be the PIN: wrong, at no cost.
    if (!ksapdu::PinAcceptable(oldPin, lo)) {
      // The empty VERIFY only asks the state, so a locked token is still reported as locked.
      VRESULT rc = VerifyUserPin(c, "", retriesLeft);
      return rc == VR_PIN_LOCKED ? rc : VR_PIN_INCORRECT;
    }
    SecureBytes cmd = ksapdu::ChangeUserPin<SecureBytes>(oldPin, lo, newPin, ln);
    Response r;
    // Passing retriesLeft lets MapStatus fill it on 63Cx or 6983.
    VRESULT rc = Command(c, cmd, r, retriesLeft);
    // On success the new PIN replaces the cached one, and on failure the reader's cached PIN is
    // dropped.
    rememberPin(c, reader, rc, newPin);
    return rc;
  });
}

MW_EXPORT VRESULT HC_FormatHW(BXHANDLE h, const char* reader, const char* soPin, uint32_t soRetries,
                              const char* userPin, uint32_t userRetries, const char* label,
                              uint32_t /*mode*/, uint32_t /*reserved*/) {
  if (!soPin || !userPin) return VR_GENERIC_ERROR;
  size_t ls = std::strlen(soPin), lu = std::strlen(userPin);
  // The SO PIN takes 1..63 bytes, while the user PIN must pass the same rule Login uses.
  if (ls == 0 || ls > 63 || !ksapdu::PinAcceptable(userPin, lu)) return VR_GENERIC_ERROR;
  if (soRetries == 0 || soRetries > 255 || userRetries == 0 || userRetries > 255)
    return VR_GENERIC_ERROR;
  // Callers pass the product name, which may be longer than a token keeps.
  std::string_view lab = label ? std::string_view(label) : std::string_view();
  // ll is the byte length that Utf8Prefix allows within HC_LABEL_MAX, and it is both written as
  // the label's length byte and used as the copy length.
  size_t ll = Utf8Prefix(lab, HC_LABEL_MAX);
  return onToken(h, reader, [&](BXHANDLE c) {
    // The body holds five one-byte fields (SO length, SO retries, user length, user retries, label
    // length) plus the three strings, hence Lc = 5 + ls + lu + ll; for example, 8 + 6 + 10 bytes
    // give 29.
    SecureBytes cmd{
        0x80, 0xE6, 0x00, 0x00, static_cast<uint8_t>(5 + ls + lu + ll), static_cast<uint8_t>(ls)};
    Append(cmd, soPin, ls);
    AppendByte(cmd, static_cast<uint8_t>(soRetries));
    AppendByte(cmd, static_cast<uint8_t>(lu));
    Append(cmd, userPin, lu);
    AppendByte(cmd, static_cast<uint8_t>(userRetries));
    AppendByte(cmd, static_cast<uint8_t>(ll));
    Append(cmd, lab.data(), ll);
    Response r;
    VRESULT rc = TransmitWaitingForButton(c, cmd, r);
    if (rc != VR_OK) return rc;
    // Once the command has reached the token, the cached PIN goes whatever the status word,
    // because the token may now hold a new user PIN.
    if (reader) DropCachedPin(reader);
    return MapStatus(r.sw);
  });
}

MW_EXPORT VRESULT HC_EraseHWEx(BXHANDLE h, const char* userPin, uint32_t flags, uint8_t* extra) {
  // There is no reader name here, so only an open handle will do.
  if (!h) return VR_BAD_HANDLE;
  if (!userPin) return VR_GENERIC_ERROR;
  size_t n = std::strlen(userPin);
  if (!ksapdu::PinAcceptable(userPin, n)) return VR_GENERIC_ERROR;
  return Guard([&]() -> VRESULT {
    SecureBytes cmd{0x80, 0xEE, 0x00, 0x00, static_cast<uint8_t>(n)};
    Append(cmd, userPin, n);
    Response r;
    // The caller that shows the holder a press-button dialog waits itself.
    VRESULT rc = (flags & HC_ERASE_NO_BUTTON_WAIT) ? Transmit(h, cmd, r)
                                                   : TransmitWaitingForButton(h, cmd, r);
    if (rc != VR_OK) return rc;
    // Both wait statuses surface as VR_BUTTON_PENDING, either at once with HC_ERASE_NO_BUTTON_WAIT
    // or when the wait ran out of time.
    if (r.sw == SW_WAIT_BUTTON_FIRST || r.sw == SW_WAIT_BUTTON) return VR_BUTTON_PENDING;
    // On 63Cx or 6983, extra receives the retries left.
    return MapStatus(r.sw, extra);
  });
}
