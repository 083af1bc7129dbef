// The middleware's side of the chip conversation: one session over a device
// handle, the command encodings of the soft chip, and the mapping of its
// status words to our result codes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ksapdu/apdu.h"
#include "reader_link.h"
#include "secure_buffer.h"
#include "vendor/middleware.h"

namespace mw {

// Middleware files live in DF 5F00 as EF A000 + file id; certificates in DF
// 7F00 as EF 7Fsk (slot s, key spec k).
constexpr uint16_t kFidMF = 0x3F00;
constexpr uint16_t kFidMiddlewareDF = 0x5F00;
using ksapdu::kFidContainersDF;
constexpr uint16_t kFidMiddlewareBase = 0xA000;

// GET DATA tags: the chip's command encodings are shared (ksapdu).
using ksapdu::Tag;
using enum ksapdu::Tag;

struct Response {
  SecureBytes data;
  uint16_t sw = 0;
};

// Appends raw bytes to a command under construction.
void Append(SecureBytes& cmd, const void* data, size_t n);
void AppendByte(SecureBytes& cmd, uint8_t b);

// Status word -> result code. 63Cx and 6983 also fill the retries-left byte
// (when given); 9000 is VR_OK.
VRESULT MapStatus(uint16_t sw, uint8_t* retriesLeft = nullptr);

// One command; the transport result comes back, the status word in r.sw.
VRESULT Transmit(BXHANDLE h, const uint8_t* cmd, size_t len, Response& r);
inline VRESULT Transmit(BXHANDLE h, const SecureBytes& cmd, Response& r) {
  return Transmit(h, cmd.data(), cmd.size(), r);
}
// As Transmit, but repeats the command while the token waits for its button
// (6954/6955), up to the configured time.
VRESULT TransmitWaitingForButton(BXHANDLE h, const SecureBytes& cmd, Response& r);
// Transmit and MapStatus in one.
VRESULT Command(BXHANDLE h, const SecureBytes& cmd, Response& r, uint8_t* retriesLeft = nullptr);

VRESULT Select(BXHANDLE h, uint16_t fid);
// MF, then each DF/EF in turn.
VRESULT SelectPath(BXHANDLE h, std::initializer_list<uint16_t> fids);
VRESULT GetData(BXHANDLE h, uint8_t tag, SecureBytes& value);
VRESULT GetDataU32(BXHANDLE h, uint8_t tag, uint32_t& value);  // 1..4 bytes, big-endian
VRESULT GetDataByte(BXHANDLE h, uint8_t tag, uint8_t& value);
VRESULT GetDataText(BXHANDLE h, uint8_t tag, std::string& text);

// Reads the current EF from `offset`: at most `max` bytes; stops at its end.
VRESULT ReadBinary(BXHANDLE h, uint32_t offset, uint32_t max, SecureBytes& out);
// Reads the DER object (certificate) held by the current EF, exactly its
// encoded length.
VRESULT ReadDer(BXHANDLE h, SecureBytes& der);
VRESULT UpdateBinary(BXHANDLE h, uint32_t offset, const uint8_t* data, uint32_t length);
// CREATE FILE of EF `fid` (1..0x7FFF bytes) under the current DF.
VRESULT CreateFile(BXHANDLE h, uint16_t fid, uint32_t size, uint8_t readAccess,
                   uint8_t writeAccess);

// VERIFY of the user PIN; an empty PIN only asks the retries left and
// answers VR_PIN_INCORRECT (or VR_PIN_LOCKED) without costing a try.
VRESULT VerifyUserPin(BXHANDLE h, const char* pin, uint8_t* retriesLeft);

using ContainerSlot = ksapdu::ContainerSlot;
VRESULT ListContainers(BXHANDLE h, std::vector<ContainerSlot>& slots);
// The LIST CONTAINERS answer: per slot inUse, keyFlags, exchCert, signCert,
// nameLen, name.
VRESULT ParseContainerList(const uint8_t* data, size_t size, std::vector<ContainerSlot>& slots);
// Length of the DER SEQUENCE whose header starts `head` (definite form, up to
// 3 length bytes), or 0 when it is not one.
size_t DerObjectLength(const uint8_t* head, size_t size);

// The key serial of the token now in `reader`, or nullopt when there is none;
// `unknown` is set when the question could not be answered (then nullopt).
std::optional<std::string> TokenSerialIn(const std::string& reader, bool& unknown);

bool TokenLeft(const std::string& reader, const std::string& keySerial);

// Opens the named reader when h is 0 (connect + begin, end + disconnect when
// it goes), else uses h as it is.
class Session {
 public:
  Session(BXHANDLE h, const char* reader);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  VRESULT status() const { return status_; }
  BXHANDLE handle() const { return h_; }

 private:
  const ReaderLink* bx_ = nullptr;
  BXHANDLE h_ = nullptr;
  bool owned_ = false;
  bool begun_ = false;
  VRESULT status_ = VR_OK;
};

}  // namespace mw
