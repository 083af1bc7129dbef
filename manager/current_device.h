// The selected token's record, shared by the device view, the pages and the
// device-change callbacks, and the device lock that guards it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

// The process-wide device lock. Recursive: a thread that holds it may take
// it again. Callbacks hold it for their whole run.
std::recursive_mutex& DeviceLock();

struct CurrentDeviceRecord {
  uint32_t deviceCount = 0;
  // Reader name of the selected token. Room for the longest name the
  // device handling accepts (255), so a long name is never cut into one
  // that addresses no token.
  char deviceName[256] = {};
  uint32_t appFlags = 0;
  uint32_t previousAppFlags = 0;
  char label[34] = {};
  char serial[17] = {};
  int32_t userPinRetries = 0;
  uint32_t freeSize = 0;
  uint32_t totalSize = 0;
  int32_t deviceType = 4;
  int32_t lastActivePage = 0;
  char noticeContactFirst[128] = {};
  char noticeOtherApp[128] = {};
  char noticeRefresh[128] = {};
};

// The record itself. Hold DeviceLock() while reading or writing it.
CurrentDeviceRecord& CurrentDevice();

// Locked helpers for the fields the device-change handling touches.
std::string CurrentDeviceName();
void SetCurrentDeviceName(const char* name);
void SetCurrentAppFlags(uint32_t flags);
uint32_t CurrentAppFlags();
