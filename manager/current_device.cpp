/*
 * Keeps one process-wide record of the selected token and one recursive lock, both statics made on
 * first use; each helper takes the lock, so a caller already holding it, such as a callback, may
 * call them.
 */
#include "current_device.h"

#include <cstring>

std::recursive_mutex& DeviceLock() {
  static std::recursive_mutex lock;
  return lock;
}

CurrentDeviceRecord& CurrentDevice() {
  static CurrentDeviceRecord record;
  return record;
}

std::string CurrentDeviceName() {
  std::lock_guard<std::recursive_mutex> lock(DeviceLock());
  return CurrentDevice().deviceName;
}

void SetCurrentDeviceName(const char* name) {
  std::lock_guard<std::recursive_mutex> lock(DeviceLock());
  char* dst = CurrentDevice().deviceName;
  // Zeroing first, then copying at most 255 bytes, keeps the last byte NUL; a null name leaves the
  // name empty.
  std::memset(dst, 0, sizeof CurrentDevice().deviceName);
  if (name) std::strncpy(dst, name, sizeof CurrentDevice().deviceName - 1);
}

void SetCurrentAppFlags(uint32_t flags) {
  std::lock_guard<std::recursive_mutex> lock(DeviceLock());
  CurrentDevice().appFlags = flags;
}

uint32_t CurrentAppFlags() {
  std::lock_guard<std::recursive_mutex> lock(DeviceLock());
  return CurrentDevice().appFlags;
}
