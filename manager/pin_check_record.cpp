/*
 * Stores per-token user-PIN facts in an INI file in the user's configuration folder, under keys
 * that spell the serial in hex. CheckDone and DefaultRefused read flags, the Mark functions write
 * them, and the counter functions keep the highest attempt count seen.
 */
#include "pin_check_record.h"

#include <filesystem>
#include <system_error>

#include "platform/paths.h"
#include "platform/profile.h"

namespace pin_check {
namespace {

std::string file() { return (plat::UserConfigDir() / "PinCheck.ini").string(); }

// Keys are the serial's hex, so no serial text can reach the INI syntax.
std::string key(const std::string& serial) {
  // For example, the serial "A1" (bytes 0x41 and 0x31) becomes the key "4131".
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : serial) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0F];
  }
  return out;
}

bool write(const char* section, const std::string& serial, const std::string& value) {
  std::error_code ec;
  // A failure to create the folder is not reported here; it shows up as a failed write.
  std::filesystem::create_directories(plat::UserConfigDir(), ec);
  return plat::WriteProfileString(section, key(serial).c_str(), value.c_str(), file());
}

bool flag(const char* section, const std::string& serial) {
  // An empty serial never counts as flagged, whatever the file holds.
  return !serial.empty() && plat::GetProfileInt(section, key(serial).c_str(), 0, file()) != 0;
}

}  // namespace

bool CheckDone(const std::string& serial) { return flag("DefaultPinChecked", serial); }

bool MarkCheckDone(const std::string& serial) {
  // The flag is read back, so true means the file really holds it.
  return write("DefaultPinChecked", serial, "1") && CheckDone(serial);
}

bool DefaultRefused(const std::string& serial) { return flag("DefaultPinRefused", serial); }

void MarkDefaultRefused(const std::string& serial) { write("DefaultPinRefused", serial, "1"); }

uint32_t HighestCounterSeen(const std::string& serial) {
  // 0 when the token has no entry.
  return plat::GetProfileInt("UserPinTries", key(serial).c_str(), 0, file());
}

void RememberCounter(const std::string& serial, uint32_t count) {
  // Only a rise is stored: with 5 stored, 3 writes nothing and 7 writes "7".
  if (count <= HighestCounterSeen(serial)) return;
  write("UserPinTries", serial, std::to_string(count));
}

}  // namespace pin_check
