// A scripted token behind a table of entry points: it answers the
// administrator VERIFY with the status words a test queues (also those a real
// chip cannot be made to give) and records every command and call, so a
// test checks what reached the token's side.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "binding.h"

namespace init_test {

struct Transmission {
  uint32_t rc = 0;
  uint16_t sw = 0x9000;
};

struct FakeToken {
  // Configuration
  uint32_t cosVersion = 0x42;
  uint8_t serial[8] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8};
  uint8_t challenge[8] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  std::deque<Transmission> answers;  // one per BXTransmit; 9000 once empty
  uint32_t selectEfResult = 0;       // HWSelEF(0x9122)
  uint32_t selectDfResult = 0;       // HWSelDF of every DF (VR_FILE_NOT_FOUND: a blank token)
  uint32_t soRetriesLeft = 15;       // HWGetSOPinRetryNum
  int erasePendingAnswers = 0;       // HC_EraseHWEx answers VR_BUTTON_PENDING this often first
  std::vector<uint8_t> bankFile;     // content of EF 9122
  uint32_t verifyPinResult = 0;
  uint32_t delMfResult = 0;
  uint32_t connectResult = 0;
  int32_t pressKeyType = 0;
  uint32_t encMac = 0;
  uint32_t formatResult = 0;
  uint32_t eraseResult = 0;
  uint32_t userRetriesLeft = 6;  // HC_GetUserPinRetryNum
  int pinTag = -1;               // first byte of the PIN tag file; -1: no file

  // Records
  std::vector<std::vector<uint8_t>> commands;
  std::vector<std::string> calls;  // entry names in call order
  std::vector<uint8_t> verifiedSoKey;
  int connects = 0, disconnects = 0, begins = 0, ends = 0;
  std::map<std::string, std::string> formatArgs;  // soPin, soRetries, userPin, userRetries, label
  std::vector<uint8_t> writtenBankRecord;
  std::string erasePin;
  std::vector<uint32_t> eraseFlags;

  int Count(const std::string& call) const;
};

// The token the entry points below talk to; reset by Reset().
FakeToken& Token();
void Reset();
// Entry points of the fake (reader and middleware parts the flows use).
opalgate::EntryPoints FakeApi();

}  // namespace init_test
