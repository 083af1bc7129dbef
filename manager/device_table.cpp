/*
 * Linear scans over the ten fixed slots record, look up and count accepted tokens by reader name.
 */
#include "device_table.h"

bool DeviceTable::Record(const std::string& name, uint32_t present) {
  for (Entry& e : entries_) {
    if (e.name == name) {
      e.present = present;
      return true;
    }
  }
  // With no exact match, the first slot named under 2 characters or flagged 0 is reused, so a
  // removed token's slot goes to the next reader.
  for (Entry& e : entries_) {
    if (e.name.size() < 2 || e.present == 0) {
      e.name = name;
      e.present = present;
      return true;
    }
  }
  return false;
}

uint32_t DeviceTable::PresentFlag(const std::string& name) const {
  for (const Entry& e : entries_) {
    if (e.name == name) return e.present;
  }
  return 0;
}

size_t DeviceTable::PresentCount() const {
  size_t n = 0;
  for (const Entry& e : entries_) n += e.present != 0;
  return n;
}

void DeviceTable::Clear() { entries_ = {}; }

DeviceTable& Devices() {
  static DeviceTable table;
  return table;
}
