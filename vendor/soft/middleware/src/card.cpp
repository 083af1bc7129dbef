/*
 * Builds APDUs for the chip and sends them through the reader module's BXTransmit, turning status
 * words into VRESULT codes. Transmit fills a Response, Command adds status mapping, and the file
 * helpers (Select, ReadBinary, UpdateBinary, CreateFile, ReadDer) split work into chunks that fit
 * single commands. Session either borrows a handle or connects to a reader, opening and later
 * closing a transaction. TokenSerialIn and TokenLeft use a Session to learn which token, if any, a
 * reader holds now.
 */
#include "card.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "reader_link.h"
#include "settings.h"

namespace mw {

namespace {

// Room for the largest answer of the chip: LIST CONTAINERS with three long
// names, or 256 bytes of READ BINARY.
constexpr uint32_t kResponseCapacity = 4096;
// Largest READ BINARY per command; an Le byte of 0 requests this many.
constexpr uint32_t kChunk = 256;

SecureBytes bytes(std::initializer_list<uint8_t> b) { return SecureBytes(b); }

}  // namespace

void Append(SecureBytes& cmd, const void* data, size_t n) {
  if (n == 0) return;
  size_t at = cmd.size();
  cmd.resize(at + n);
  std::memcpy(cmd.data() + at, data, n);
}

void AppendByte(SecureBytes& cmd, uint8_t b) { Append(cmd, &b, 1); }

// Status words in the counter range report retries in their low nibble. Base plus 2 sets
// retriesLeft to 2 and gives VR_PIN_INCORRECT, while base plus 0 gives VR_PIN_LOCKED. retriesLeft
// is written only for counter and blocked statuses.
VRESULT MapStatus(uint16_t sw, uint8_t* retriesLeft) {
  if (sw == SW_SUCCESS) return VR_OK;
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
    case 0x6A88:  // unknown data tag
      return VR_NOT_SUPPORTED;
    case SW_WRONG_LENGTH:
    case SW_WRONG_DATA:
      return VR_GENERIC_ERROR;
    default:
      return VR_CARD_ERROR;
  }
}

VRESULT Transmit(BXHANDLE h, const uint8_t* cmd, size_t len, Response& r) {
  if (!h) return VR_BAD_HANDLE;
  // The buffer is sized to full capacity before each send, and any earlier data in r is
  // overwritten.
  r.data.assign(kResponseCapacity, 0);
  uint32_t n = kResponseCapacity;
  uint16_t sw = 0;
  const ReaderLink* bx = Reader();
  VRESULT rc = bx ? bx->BXTransmit(h, cmd, static_cast<uint32_t>(len), r.data.data(), &n, &sw)
                  : VR_NOT_INITIALISED;
  if (rc != VR_OK) {
    r.data.clear();
    r.sw = 0;
    return rc;
  }
  // The answer is never allowed past capacity even if the reader reports a larger length.
  r.data.resize(n < kResponseCapacity ? n : kResponseCapacity);
  r.sw = sw;
  return VR_OK;
}

// Resends the same command while the chip answers with either waiting status. The time check runs
// before each 50 ms sleep, so the total wait can pass buttonWaitMs by one sleep and one transmit.
// A non-waiting status is returned as VR_OK, leaving its mapping to the caller.
VRESULT TransmitWaitingForButton(BXHANDLE h, const SecureBytes& cmd, Response& r) {
  VRESULT rc = Transmit(h, cmd, r);
  if (rc != VR_OK || (r.sw != SW_WAIT_BUTTON_FIRST && r.sw != SW_WAIT_BUTTON)) return rc;
  const auto limit = std::chrono::milliseconds(LoadSettings().buttonWaitMs);
  const auto start = std::chrono::steady_clock::now();
  while (r.sw == SW_WAIT_BUTTON_FIRST || r.sw == SW_WAIT_BUTTON) {
    if (std::chrono::steady_clock::now() - start > limit) return VR_BUTTON_TIMEOUT;
    // The holder needs time to reach the button; re-asking faster gains nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    rc = Transmit(h, cmd, r);
    if (rc != VR_OK) return rc;
  }
  return VR_OK;
}

VRESULT Command(BXHANDLE h, const SecureBytes& cmd, Response& r, uint8_t* retriesLeft) {
  VRESULT rc = Transmit(h, cmd, r);
  return rc != VR_OK ? rc : MapStatus(r.sw, retriesLeft);
}

VRESULT Select(BXHANDLE h, uint16_t fid) {
  Response r;
  return Command(h, bytes({0x00, 0xA4, 0x00, 0x00, 0x02, static_cast<uint8_t>(fid >> 8),
                           static_cast<uint8_t>(fid & 0xFF)}),
                 r);
}

// Always starts from the MF, then selects each fid in order and stops at the first failure.
VRESULT SelectPath(BXHANDLE h, std::initializer_list<uint16_t> fids) {
  VRESULT rc = Select(h, kFidMF);
  for (uint16_t fid : fids) {
    if (rc != VR_OK) break;
    rc = Select(h, fid);
  }
  return rc;
}

VRESULT GetData(BXHANDLE h, uint8_t tag, SecureBytes& value) {
  Response r;
  VRESULT rc = Command(h, bytes({0x80, 0xCA, 0x00, tag, 0x00}), r);
  if (rc == VR_OK) value = r.data;
  return rc;
}

// Bytes are joined big-endian: 01 02 gives 258. Answers that are empty or longer than 4 bytes are
// card errors.
VRESULT GetDataU32(BXHANDLE h, uint8_t tag, uint32_t& value) {
  SecureBytes v;
  VRESULT rc = GetData(h, tag, v);
  if (rc != VR_OK) return rc;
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
  text.assign(reinterpret_cast<const char*>(v.data()), n);
  return VR_OK;
}

// Reads up to max bytes in chunks of 256 until a short answer or status 6B00. Offset 0 with max
// 600 sends chunks of 256, 256 and 88. Data past address 0x7FFF is never requested, so the result
// can be shorter than max.
VRESULT ReadBinary(BXHANDLE h, uint32_t offset, uint32_t max, SecureBytes& out) {
  out.clear();
  while (out.size() < max) {
    uint32_t at = offset + static_cast<uint32_t>(out.size());
    if (at > 0x7FFF) break;  // READ BINARY addresses 15 bits
    uint32_t want = max - static_cast<uint32_t>(out.size());
    if (want > kChunk) want = kChunk;
    Response r;
    VRESULT rc = Transmit(h, bytes({0x00, 0xB0, static_cast<uint8_t>(at >> 8),
                                    static_cast<uint8_t>(at & 0xFF),
                                    static_cast<uint8_t>(want == kChunk ? 0 : want)}),
                          r);
    if (rc != VR_OK) return rc;
    // Reading past the end is treated as a normal end of file, not an error.
    if (r.sw == 0x6B00) break;  // offset at or past the end
    if (r.sw != SW_SUCCESS) return MapStatus(r.sw);
    size_t got = r.data.size() < want ? r.data.size() : want;
    Append(out, r.data.data(), got);
    if (got < want) break;  // the end of the file
  }
  return VR_OK;
}

// Writes in 240-byte pieces: 500 bytes at offset 0 go as 240, 240 and 20. A failure midway leaves
// the earlier pieces written.
VRESULT UpdateBinary(BXHANDLE h, uint32_t offset, const uint8_t* data, uint32_t length) {
  constexpr uint32_t kWriteChunk = 240;
  for (uint32_t done = 0; done < length;) {
    uint32_t at = offset + done;
    if (at > 0x7FFF) return VR_GENERIC_ERROR;
    uint32_t n = length - done < kWriteChunk ? length - done : kWriteChunk;
    SecureBytes cmd = bytes({0x00, 0xD6, static_cast<uint8_t>(at >> 8),
                             static_cast<uint8_t>(at & 0xFF), static_cast<uint8_t>(n)});
    Append(cmd, data + done, n);
    Response r;
    VRESULT rc = Command(h, cmd, r);
    if (rc != VR_OK) return rc;
    done += n;
  }
  return VR_OK;
}

// Size must be 1 to 0x7FFF. The 7-byte data field holds the fid, the size, the two access bytes
// and a trailing zero.
VRESULT CreateFile(BXHANDLE h, uint16_t fid, uint32_t size, uint8_t readAccess, uint8_t writeAccess) {
  if (size == 0 || size > 0x7FFF) return VR_GENERIC_ERROR;
  SecureBytes cmd{0x80, 0xE0, 0x00, 0x00, 0x07,
                  static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid & 0xFF),
                  static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size & 0xFF),
                  readAccess, writeAccess, 0x00};
  Response r;
  return Command(h, cmd, r);
}

// Returns the full length of a DER SEQUENCE from its header, or 0. For example 30 45 gives 2 +
// 0x45 = 71, and 30 82 01 2C gives 4 + 300 = 304. Long forms with more than 3 length bytes are
// rejected.
size_t DerObjectLength(const uint8_t* head, size_t size) {
  if (size < 2 || head[0] != 0x30) return 0;
  if (head[1] < 0x80) return 2u + head[1];
  size_t n = head[1] & 0x7F;
  if (n == 0 || n > 3 || size < 2 + n) return 0;
  size_t len = 0;
  for (size_t i = 0; i < n; ++i) len = (len << 8) | head[2 + i];
  return 2 + n + len;
}

// Reads a whole DER object from the current EF: the outer header gives its
// length, so we never read past it even when the EF is larger.
VRESULT ReadDer(BXHANDLE c, SecureBytes& der) {
  SecureBytes head;
  // Six bytes cover the longest header accepted by DerObjectLength: tag, 0x83 and three length
  // bytes.
  VRESULT rc = ReadBinary(c, 0, 6, head);
  if (rc != VR_OK) return rc;
  size_t total = DerObjectLength(head.data(), head.size());
  if (total == 0 || total > CERT_BUFFER_SIZE) return VR_CARD_ERROR;
  rc = ReadBinary(c, 0, static_cast<uint32_t>(total), der);
  if (rc != VR_OK) return rc;
  // A file shorter than its header claims is a card error, not a partial certificate.
  return der.size() == total ? VR_OK : VR_CARD_ERROR;
}

// An empty PIN is sent as a status query, which fills retriesLeft. Even if the chip answers
// success it is reported as VR_PIN_INCORRECT.
VRESULT VerifyUserPin(BXHANDLE h, const char* pin, uint8_t* retriesLeft) {
  if (!pin) return VR_GENERIC_ERROR;
  size_t n = std::char_traits<char>::length(pin);
  if (n > 255) return VR_GENERIC_ERROR;
  SecureBytes cmd = bytes({0x00, 0x20, 0x00, 0x01, static_cast<uint8_t>(n)});
  Append(cmd, pin, n);
  Response r;
  VRESULT rc = Command(h, cmd, r, retriesLeft);
  if (n == 0 && rc == VR_OK) rc = VR_PIN_INCORRECT;  // asking is not verifying
  return rc;
}

// Expects exactly CSPCTRL_SLOT_COUNT records: 4 flag bytes, a name length n, then n name bytes.
// Each check keeps p within size, so size - p cannot underflow, and a truncated list is a card
// error.
VRESULT ParseContainerList(const uint8_t* d, size_t size, std::vector<ContainerSlot>& slots) {
  slots.clear();
  size_t p = 0;
  for (unsigned i = 0; i < CSPCTRL_SLOT_COUNT; ++i) {
    if (size - p < 5) return VR_CARD_ERROR;
    ContainerSlot s;
    s.inUse = d[p] != 0;
    s.keyFlags = d[p + 1];
    s.exchCert = d[p + 2] != 0;
    s.signCert = d[p + 3] != 0;
    size_t n = d[p + 4];
    p += 5;
    if (size - p < n) return VR_CARD_ERROR;
    size_t len = 0;
    while (len < n && d[p + len] != 0) ++len;  // a name ends at its first NUL
    s.name.assign(reinterpret_cast<const char*>(d + p), len);
    p += n;
    slots.push_back(std::move(s));
  }
  return VR_OK;
}

VRESULT ListContainers(BXHANDLE h, std::vector<ContainerSlot>& slots) {
  slots.clear();
  Response r;
  VRESULT rc = Command(h, bytes({0x80, 0xCA, 0x01, 0x00, 0x00}), r);
  if (rc != VR_OK) return rc;
  return ParseContainerList(r.data.data(), r.data.size(), slots);
}

// A given handle is only borrowed: nothing is connected, begun or closed. Otherwise the Session
// connects and owns the handle even when the transaction fails to begin, so the destructor still
// disconnects it.
Session::Session(BXHANDLE h, const char* reader) {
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
  if (!h_) {
    status_ = VR_BAD_HANDLE;
    return;
  }
  owned_ = true;
  status_ = bx_->BXBeginTransaction(h_);
  begun_ = status_ == VR_OK;
}

Session::~Session() {
  if (!owned_) return;
  // The transaction is ended only if it actually began, and always before the disconnect.
  if (begun_) bx_->BXEndTransaction(h_);
  bx_->BXDisconnectDev(h_);
}

// Returns nullopt with unknown false when no token is present. Any other failure to connect or
// read the serial sets unknown so that callers do not read it as absence.
std::optional<std::string> TokenSerialIn(const std::string& reader, bool& unknown) {
  unknown = false;
  Session s(nullptr, reader.c_str());
  if (s.status() == VR_NO_TOKEN) return std::nullopt;
  std::string serial;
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
  // An unknown state counts as the token still being there.
  return !unknown && (!now || *now != keySerial);
}

}  // namespace mw
