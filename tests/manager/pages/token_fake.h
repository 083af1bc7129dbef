// Tokens for the view and page tests on top of the core's fake middleware:
// per-reader facts, PIN checks with retry counters, label and file writes,
// grading and the keyboard policy.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fake_middleware.h"
#include "platform/clock.h"

struct FakeToken {
  uint32_t apps = 1;
  bool appsFail = false;
  bool labelFail = false;
  std::string label = "Token";
  std::string serial = "SN0001";
  std::string cid = "CHIP-0001";
  uint32_t retries = 6;
  uint32_t freeSize = 1000;
  uint32_t totalSize = 65536;
  int32_t devType = 1;
  std::string pin = "123456";
  bool locked = false;
};

struct TokenFakeState {
  std::map<std::string, FakeToken> tokens;
  uint32_t pinMode = 0;
  uint32_t keyboardMode = 0;
  std::string defaultPin = "123456";
  // Grade of a text; texts not listed grade `defaultGrade`.
  std::map<std::string, uint32_t> grades;
  uint32_t defaultGrade = 4;
  VRESULT changeRc = 0;                // non-zero: HC_ChangeUserPin answers this
  VRESULT writeLabelRc = 0;            // non-zero: HC_WriteLabel answers this
  VRESULT writeFileRc = 0;             // non-zero: HC_WriteFile answers this
  uint8_t retriesLeftOverride = 0xFF;  // not 0xFF: the retries-left byte reported
  int verifyCalls = 0;
  int changeCalls = 0;
  std::vector<std::string> cidReaders;  // readers whose chip identifier was read
  uint32_t cidLengthGiven = 0;
};

TokenFakeState& Tokens();

// Installs the core fake, these token entries, start-up values (PIN length
// 6..16) and an immediate clock.
void InstallTokenFake();
// Puts tokens into readers (present) plus empty readers, in list order, and
// runs the device set-up so the reader list exists.
void SetUpReaders(const std::vector<std::pair<std::string, bool>>& readers);
