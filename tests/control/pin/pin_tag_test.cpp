// The PIN tag against a recording middleware: when the file is created, when
// the marker is written, and when nothing is touched.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "binding.h"
#include "pin_tag.h"

namespace {

// What the fake middleware answers and what it was asked.
struct Recorder {
  // Fields start at 99 or "unset", so a call that passes 0 or a null PIN can be told apart from a
  // call never made.
  VRESULT readResult = VR_OK;
  std::vector<uint8_t> fileBytes;
  uint32_t readFileId = 99, readAccess = 99, readLength = 0;
  const char* readPin = "unset";
  std::string reader;
  int creates = 0;
  uint32_t createFileId = 99, createRead = 99, createWrite = 99, createSize = 0;
  int writes = 0;
  uint32_t writeFileId = 99, writeAccess = 99;
  const char* writePin = "unset";
  std::vector<uint8_t> written;
};
// The fakes are plain function pointers with no user data, so they share this global. Each case
// resets it with Recorder{}.
Recorder rec;

// The arguments are recorded first. On a scripted error it returns before touching buffer or
// length, and otherwise it copies at most *length bytes and reports how many.
VRESULT fakeRead(BXHANDLE, const char* reader, uint32_t fileId, uint32_t access, const char* pin,
                 uint8_t* buffer, uint32_t* length, uint8_t*) {
  rec.reader = reader;
  rec.readFileId = fileId;
  rec.readAccess = access;
  rec.readPin = pin;
  rec.readLength = *length;
  if (rec.readResult != VR_OK) return rec.readResult;
  const size_t n = std::min<size_t>(*length, rec.fileBytes.size());
  if (n) std::memcpy(buffer, rec.fileBytes.data(), n);
  *length = static_cast<uint32_t>(n);
  return VR_OK;
}

VRESULT fakeCreate(BXHANDLE, const char*, uint32_t fileId, uint32_t readAccess,
                   uint32_t writeAccess, uint32_t size) {
  ++rec.creates;
  rec.createFileId = fileId;
  rec.createRead = readAccess;
  rec.createWrite = writeAccess;
  rec.createSize = size;
  return VR_OK;
}

VRESULT fakeWrite(BXHANDLE, const char*, uint32_t fileId, uint32_t access, const char* pin,
                  const uint8_t* data, uint32_t length, uint8_t*) {
  ++rec.writes;
  rec.writeFileId = fileId;
  rec.writeAccess = access;
  rec.writePin = pin;
  rec.written.assign(data, data + length);
  return VR_OK;
}

// Only the read, create and write entry points are filled in; the rest keep EntryPoints' defaults.
opalgate::EntryPoints fakeApi() {
  opalgate::EntryPoints api;
  api.HC_ReadFile = fakeRead;
  api.HC_CreateFile = fakeCreate;
  api.HC_WriteFile = fakeWrite;
  return api;
}

struct Case {
  const char* what;
  VRESULT readResult;
  std::vector<uint8_t> file;
  bool created;
  bool written;
};

TEST(PinTagTest, WhenTheMarkerIsCreatedAndWritten) {
  // Only a missing file is created, at 260 bytes, before the write. A first byte of 0x01 or 0x31
  // stops everything. Any other first byte, an empty file or another read error writes 0x01
  // without creating.
  const std::vector<Case> cases = {
      {"no marker file", VR_FILE_NOT_FOUND, {}, true, true},
      {"marker already 0x01", VR_OK, {0x01, 0x00, 0x00}, false, false},
      {"marker already '1'", VR_OK, {0x31}, false, false},
      {"marker 0x00", VR_OK, {0x00, 0x01}, false, true},
      {"marker 0x02", VR_OK, {0x02}, false, true},
      {"empty file", VR_OK, {}, false, true},
      {"read fails otherwise", VR_TRANSPORT_ERROR, {}, false, true},
  };
  const opalgate::EntryPoints api = fakeApi();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rec = Recorder{};
    rec.readResult = c.readResult;
    rec.fileBytes = c.file;
    opalgate::SetPinTag(api, "Reader A");
    EXPECT_EQ(rec.reader, "Reader A");
    EXPECT_EQ(rec.readFileId, 0u);
    EXPECT_EQ(rec.readAccess, 0u);
    EXPECT_EQ(rec.readPin, nullptr);
    // SetPinTag always reads file 0 with access 0, no PIN and a 255-byte buffer, before deciding
    // anything.
    EXPECT_EQ(rec.readLength, 255u);
    EXPECT_EQ(rec.creates, c.created ? 1 : 0);
    if (c.created) {
      EXPECT_EQ(rec.createFileId, 0u);
      EXPECT_EQ(rec.createRead, 0u);
      EXPECT_EQ(rec.createWrite, 0u);
      EXPECT_EQ(rec.createSize, 260u);
    }
    EXPECT_EQ(rec.writes, c.written ? 1 : 0);
    if (c.written) {
      EXPECT_EQ(rec.writeFileId, 0u);
      EXPECT_EQ(rec.writeAccess, 0u);
      EXPECT_EQ(rec.writePin, nullptr);
      EXPECT_EQ(rec.written, std::vector<uint8_t>{0x01});
    }
  }
}

// On success ReadPinTag returns the file's first byte (0x31 from {0x31, 0x01}); on a failed read
// it returns the read's error code.
TEST(PinTagTest, ReadAnswersTheFirstByteOrTheError) {
  const opalgate::EntryPoints api = fakeApi();
  rec = Recorder{};
  rec.fileBytes = {0x31, 0x01};
  EXPECT_EQ(opalgate::ReadPinTag(api, "R"), 0x31u);
  rec = Recorder{};
  rec.readResult = VR_FILE_NOT_FOUND;
  EXPECT_EQ(opalgate::ReadPinTag(api, "R"), VR_FILE_NOT_FOUND);
}

}  // namespace
