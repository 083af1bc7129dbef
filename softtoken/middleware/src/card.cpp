/*
 * Builds chip commands, sends them through the reader module and turns status words into VRESULT
 * codes. Transmit is the one path to the reader, with a fixed answer buffer; Command adds
 * MapStatus on top, and the select, data, file and PIN helpers are built on those two. Session
 * connects and begins a transaction itself only when it is given no handle, and on destruction
 * undoes just what it did. TokenSerialIn and TokenLeft open a fresh Session to ask a reader which
 * token it now holds.
 */
#include "card.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "ksapdu/pin_rule.h"
#include "reader_link.h"
#include "settings.h"

namespace mw {

namespace {

// Room for the largest answer of the chip: LIST CONTAINERS with three long
// names, or 256 bytes of READ BINARY.
constexpr uint32_t kResponseCapacity = 4096;
// The largest READ BINARY asked for at once.
constexpr uint32_t kChunk = 256;

}  // namespace

void Append(SecureBytes& cmd, const void* data, size_t n) {
  // Returning early for zero bytes keeps a null data pointer away from memcpy.
  if (n == 0) return;
  size_t at = cmd.size();
  cmd.resize(at + n);
  std::memcpy(cmd.data() + at, data, n);
}

void AppendByte(SecureBytes& cmd, uint8_t b) { Append(cmd, &b, 1); }

VRESULT MapStatus(uint16_t sw, uint8_t* retriesLeft) {
  if (sw == SW_SUCCESS) return VR_OK;
  // A status whose top twelve bits equal SW_COUNTER_BASE carries the retries left in its low four
  // bits: base|3 gives 3 and VR_PIN_INCORRECT, base|0 gives VR_PIN_LOCKED.
  if ((sw & 0xFFF0u) == SW_COUNTER_BASE) {
    uint8_t left = static_cast<uint8_t>(sw & 0x0Fu);
    if (retriesLeft) *retriesLeft = left;
    return left == 0 ? VR_PIN_LOCKED : VR_PIN_INCORRECT;
  }
  switch (sw) {
    case SW_AUTH_BLOCKED:
      if (retriesLeft) *retriesLeft = 0;
      return VR_PIN_LOCKED;
    case SW_FILE_NOT_FOUND:
      return VR_FILE_NOT_FOUND;
    case SW_SECURITY_STATUS:
      return VR_AUTH_FAILED;
    case SW_INS_NOT_SUPPORTED:
    case SW_CLA_NOT_SUPPORTED:
    case SW_DATA_NOT_FOUND:  // unknown data tag
      return VR_NOT_SUPPORTED;
    case SW_WRONG_LENGTH:
    case SW_WRONG_DATA:
      return VR_GENERIC_ERROR;
    // Every status not listed above counts as a card error.
    default:
      return VR_CARD_ERROR;
  }
}

VRESULT Transmit(BXHANDLE h, const uint8_t* cmd, size_t len, Response& r) {
  if (!h) return VR_BAD_HANDLE;
  // The buffer is sized to full capacity before the call; n goes in as its size and comes back as
  // the answer length.
  r.data.assign(kResponseCapacity, 0);
  uint32_t n = kResponseCapacity;
  uint16_t sw = 0;
  const ReaderLink* bx = Reader();
  VRESULT rc = bx ? bx->BXTransmit(h, cmd, static_cast<uint32_t>(len), r.data.data(), &n, &sw)
                  : VR_NOT_INITIALISED;
  // On failure the data and status are cleared, so a reused Response never shows an earlier
  // answer.
  if (rc != VR_OK) {
    r.data.clear();
    r.sw = 0;
    return rc;
  }
  // Clamps the length in case the module reports more than the buffer holds.
  r.data.resize(n < kResponseCapacity ? n : kResponseCapacity);
  r.sw = sw;
  return VR_OK;
}

VRESULT TransmitWaitingForButton(BXHANDLE h, const SecureBytes& cmd, Response& r) {
  VRESULT rc = Transmit(h, cmd, r);
  // Only the two waiting statuses lead to a retry; every other answer goes back with its status
  // still unmapped, for the caller to check.
  if (rc != VR_OK || (r.sw != SW_WAIT_BUTTON_FIRST && r.sw != SW_WAIT_BUTTON)) return rc;
  const auto limit = std::chrono::milliseconds(LoadSettings().buttonWaitMs);
  const auto start = std::chrono::steady_clock::now();
  while (r.sw == SW_WAIT_BUTTON_FIRST || r.sw == SW_WAIT_BUTTON) {
    // The limit is checked before each resend, and the settings are read only once per call.
    if (std::chrono::steady_clock::now() - start > limit) return VR_BUTTON_TIMEOUT;
    // The holder needs time to reach the button; re-asking faster gains nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The same command is sent again unchanged each time.
    rc = Transmit(h, cmd, r);
    if (rc != VR_OK) return rc;
  }
  // The final status in r.sw is not mapped here; the caller must still check it.
  return VR_OK;
}

// retriesLeft is written only for PIN counter and blocked statuses.
VRESULT Command(BXHANDLE h, const SecureBytes& cmd, Response& r, uint8_t* retriesLeft) {
  VRESULT rc = Transmit(h, cmd, r);
  return rc != VR_OK ? rc : MapStatus(r.sw, retriesLeft);
}

VRESULT Select(BXHANDLE h, uint16_t fid) {
  Response r;
  return Command(h, ksapdu::Select<SecureBytes>(fid), r);
}

VRESULT SelectPath(BXHANDLE h, std::initializer_list<uint16_t> fids) {
  // Always starts from MF, so the path is absolute; it stops at the first select that fails and
  // returns that code.
  VRESULT rc = Select(h, kFidMF);
  for (uint16_t fid : fids) {
    if (rc != VR_OK) break;
    rc = Select(h, fid);
  }
  return rc;
}

VRESULT GetData(BXHANDLE h, uint8_t tag, SecureBytes& value) {
  Response r;
  VRESULT rc = Command(h, ksapdu::GetData<SecureBytes>(tag), r);
  // value is changed only on success.
  if (rc == VR_OK) value = r.data;
  return rc;
}

VRESULT GetDataU32(BXHANDLE h, uint8_t tag, uint32_t& value) {
  SecureBytes v;
  VRESULT rc = GetData(h, tag, v);
  if (rc != VR_OK) return rc;
  // One to four bytes, read big-endian: 01 00 gives 256; empty or longer values are refused.
  if (v.empty() || v.size() > 4) return VR_CARD_ERROR;
  uint32_t x = 0;
  for (uint8_t b : v) x = (x << 8) | b;
  value = x;
  return VR_OK;
}

VRESULT GetDataByte(BXHANDLE h, uint8_t tag, uint8_t& value) {
  SecureBytes v;
  VRESULT rc = GetData(h, tag, v);
  if (rc != VR_OK) return rc;
  // Only the first byte is used; any further bytes are ignored.
  if (v.empty()) return VR_CARD_ERROR;
  value = v[0];
  return VR_OK;
}

VRESULT GetDataText(BXHANDLE h, uint8_t tag, std::string& text) {
  SecureBytes v;
  VRESULT rc = GetData(h, tag, v);
  if (rc != VR_OK) return rc;
  size_t n = 0;
  while (n < v.size() && v[n] != 0) ++n;  // a text ends at its first NUL
  // A value with no NUL is taken whole.
  text.assign(reinterpret_cast<const char*>(v.data()), n);
  return VR_OK;
}

VRESULT ReadBinary(BXHANDLE h, uint32_t offset, uint32_t max, SecureBytes& out) {
  out.clear();
  while (out.size() < max) {
    // Reading 600 bytes from offset 0 takes chunks of 256, 256 and 88.
    uint32_t at = offset + static_cast<uint32_t>(out.size());
    // Past the 15-bit limit the read stops short without an error.
    if (at > 0x7FFF) break;  // READ BINARY addresses 15 bits
    uint32_t want = max - static_cast<uint32_t>(out.size());
    if (want > kChunk) want = kChunk;
    Response r;
    VRESULT rc = Transmit(h, ksapdu::ReadBinary<SecureBytes>(at, want), r);
    if (rc != VR_OK) return rc;
    // Reading at or past the end gives back what has been collected so far and VR_OK.
    if (r.sw == SW_WRONG_OFFSET) break;  // offset at or past the end
    if (r.sw != SW_SUCCESS) return MapStatus(r.sw);
    size_t got = r.data.size() < want ? r.data.size() : want;
    Append(out, r.data.data(), got);
    if (got < want) break;  // the end of the file
  }
  return VR_OK;
}

VRESULT UpdateBinary(BXHANDLE h, uint32_t offset, const uint8_t* data, uint32_t length) {
  constexpr uint32_t kWriteChunk = 240;
  for (uint32_t done = 0; done < length;) {
    uint32_t at = offset + done;
    // Unlike ReadBinary, an address past 15 bits is an error here; chunks already written stay
    // written when a later one fails.
    if (at > 0x7FFF) return VR_GENERIC_ERROR;
    uint32_t n = length - done < kWriteChunk ? length - done : kWriteChunk;
    SecureBytes cmd = ksapdu::UpdateBinary<SecureBytes>(at, data + done, n);
    Response r;
    VRESULT rc = Command(h, cmd, r);
    if (rc != VR_OK) return rc;
    done += n;
  }
  return VR_OK;
}

VRESULT CreateFile(BXHANDLE h, uint16_t fid, uint32_t size, uint8_t readAccess,
                   uint8_t writeAccess) {
  if (size == 0 || size > 0x7FFF) return VR_GENERIC_ERROR;
  // The Lc of 7 covers the seven data bytes that follow: two for fid, two for size, the two access
  // bytes and a zero byte; the size check above keeps size within two bytes.
  SecureBytes cmd{0x80,
                  0xE0,
                  0x00,
                  0x00,
                  0x07,
                  static_cast<uint8_t>(fid >> 8),
                  static_cast<uint8_t>(fid & 0xFF),
                  static_cast<uint8_t>(size >> 8),
                  static_cast<uint8_t>(size & 0xFF),
                  readAccess,
                  writeAccess,
                  0x00};
  Response r;
  return Command(h, cmd, r);
}

size_t DerObjectLength(const uint8_t* head, size_t size) {
  return ksapdu::DerObjectLength(head, size);
}

// Reads a whole DER object from the current EF: the outer header gives its
// length, so we never read past it even when the EF is larger.
VRESULT ReadDer(BXHANDLE c, SecureBytes& der) {
  SecureBytes head;
  // Six bytes are read first, enough for the outer header, before the full length is known.
  VRESULT rc = ReadBinary(c, 0, 6, head);
  if (rc != VR_OK) return rc;
  size_t total = DerObjectLength(head.data(), head.size());
  // A length of 0 from DerObjectLength, or one above CERT_BUFFER_SIZE, is refused before anything
  // more is read.
  if (total == 0 || total > CERT_BUFFER_SIZE) return VR_CARD_ERROR;
  rc = ReadBinary(c, 0, static_cast<uint32_t>(total), der);
  if (rc != VR_OK) return rc;
  // A file shorter than its header claims is a card error.
  return der.size() == total ? VR_OK : VR_CARD_ERROR;
}

VRESULT VerifyUserPin(BXHANDLE h, const char* pin, uint8_t* retriesLeft) {
  if (!pin) return VR_GENERIC_ERROR;
  size_t n = std::char_traits<char>::length(pin);
  // A PIN outside the token's rule cannot be the PIN: only the count is
  // asked (an empty VERIFY), so it is wrong at no cost.
  const bool acceptable = ksapdu::PinAcceptable(pin, n);
  // A PIN outside the rule is sent as zero-length data, so the chip only reports the count.
  SecureBytes cmd = ksapdu::VerifyUser<SecureBytes>(pin, acceptable ? n : 0);
  Response r;
  VRESULT rc = Command(h, cmd, r, retriesLeft);
  // Even a success status cannot make an unacceptable PIN count as verified.
  if (!acceptable && rc == VR_OK) rc = VR_PIN_INCORRECT;  // asking is not verifying
  return rc;
}

VRESULT ParseContainerList(const uint8_t* d, size_t size, std::vector<ContainerSlot>& slots) {
  return ksapdu::ParseContainerList(d, size, slots) ? VR_OK : VR_CARD_ERROR;
}

VRESULT ListContainers(BXHANDLE h, std::vector<ContainerSlot>& slots) {
  slots.clear();
  Response r;
  VRESULT rc = Command(h, ksapdu::ListContainers<SecureBytes>(), r);
  if (rc != VR_OK) return rc;
  // Qualified so the call reaches mw's wrapper, which maps a parse failure to VR_CARD_ERROR.
  return mw::ParseContainerList(r.data.data(), r.data.size(), slots);
}

Session::Session(BXHANDLE h, const char* reader) {
  // A handle that is passed in is only borrowed: owned_ stays false and the destructor leaves it
  // alone.
  if (h) {
    h_ = h;
    return;
  }
  if (!reader || !*reader) {
    status_ = VR_GENERIC_ERROR;
    return;
  }
  bx_ = Reader();
  if (!bx_) {
    status_ = VR_NOT_INITIALISED;
    return;
  }
  status_ = bx_->BXConnectDev(reader, &h_);
  if (status_ != VR_OK) {
    h_ = nullptr;
    return;
  }
  // A success that gives back no handle is treated as a bad handle.
  if (!h_) {
    status_ = VR_BAD_HANDLE;
    return;
  }
  owned_ = true;
  // If begin fails, owned_ stays true, so the destructor still disconnects but skips the end;
  // status_ reports why begin failed.
  status_ = bx_->BXBeginTransaction(h_);
  begun_ = status_ == VR_OK;
}

Session::~Session() {
  if (!owned_) return;
  if (begun_) bx_->BXEndTransaction(h_);
  bx_->BXDisconnectDev(h_);
}

std::optional<std::string> TokenSerialIn(const std::string& reader, bool& unknown) {
  unknown = false;
  Session s(nullptr, reader.c_str());
  // An empty reader is a known answer: nullopt with unknown left false.
  if (s.status() == VR_NO_TOKEN) return std::nullopt;
  std::string serial;
  // Any other failure, to connect or to read the serial, makes the answer unknown.
  if (s.status() != VR_OK || GetDataText(s.handle(), kTagKeySerial, serial) != VR_OK) {
    unknown = true;
    return std::nullopt;
  }
  return serial;
}

// True when the token in `reader` is known to be gone or another one.
bool TokenLeft(const std::string& reader, const std::string& keySerial) {
  bool unknown = false;
  auto now = TokenSerialIn(reader, unknown);
  // True only when the reader is known to be empty or to hold a different serial; an unknown
  // answer, such as a busy reader, gives false and keeps the cached PIN.
  return !unknown && (!now || *now != keySerial);
}

}  // namespace mw
