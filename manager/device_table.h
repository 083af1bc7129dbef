// The tokens the device-change callbacks have accepted: up to 10 reader
// names with a present flag. Whole names are kept, so a reader name of any
// length is found again on removal. Callers hold DeviceLock().
#pragma once

#include <array>
#include <cstdint>
#include <string>

class DeviceTable {
 public:
  static constexpr size_t kEntries = 10;

  // Overwrites the entry with exactly this name, else the first entry whose
  // name is shorter than 2 characters or whose flag is 0. Returns false when
  // all 10 entries are present tokens with other names.
  bool Record(const std::string& name, uint32_t present);
  // The flag of the entry with exactly this name; 0 when there is none.
  uint32_t PresentFlag(const std::string& name) const;
  // Entries whose flag is non-zero.
  size_t PresentCount() const;
  void Clear();

 private:
  struct Entry {
    std::string name;
    uint32_t present = 0;
  };
  std::array<Entry, kEntries> entries_{};
};

// The process-wide table.
DeviceTable& Devices();
