/*
 * Reads a list of address fragments from the [Setting] section of a profile file and matches
 * browser window addresses against them. ReadSiteEntries lists the section's key names once, keeps
 * the "URL<i>" keys below TotalNum and reads their values in ascending index order.
 * IsOpenableAddress decides which entries may be handed to a browser, and SelectWindowsToClose
 * uses AddressMatches' case-blind substring test to pick window indexes.
 */
#include "site_list.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <set>

#include "platform/profile.h"

namespace {

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool startsWithNoCase(const std::string& s, const char* prefix) {
  size_t i = 0;
  for (; prefix[i]; ++i) {
    // Only `s` is lowered, so `prefix` must already be lower-case.
    if (i >= s.size() || lower(s[i]) != prefix[i]) return false;
  }
  return true;
}

// The key names of [Setting], read once so that a huge "TotalNum" costs
// nothing for the keys that are not there.
std::vector<std::string> settingKeys(const std::string& file) {
  std::vector<char> buf(4096);
  for (;;) {
    // With no key given, the result is read as consecutive NUL-terminated key names.
    const uint32_t n = plat::GetProfileString("Setting", nullptr, "", buf.data(),
                                              static_cast<uint32_t>(buf.size()), file);
    // A result within two bytes of the buffer size may be cut off, so the buffer grows fourfold
    // (4096, 16384, ...) until it fits or reaches 64 MiB.
    if (n + 2 < buf.size() || buf.size() >= (64u << 20)) break;
    buf.assign(buf.size() * 4, '\0');
  }
  std::vector<std::string> keys;
  // Stops at an empty name or at the buffer's end.
  for (const char* k = buf.data(); *k && k < buf.data() + buf.size(); k += std::strlen(k) + 1)
    keys.emplace_back(k);
  return keys;
}

// "URL<i>" exactly as snprintf("URL%d") writes it (letter case aside).
bool urlKeyIndex(const std::string& key, uint32_t& index) {
  // "URL" plus one to ten digits. For example, "url12" gives 12, "URL0" gives 0, and "URL012" is
  // refused for its leading zero.
  if (key.size() < 4 || key.size() > 13 || !startsWithNoCase(key, "url")) return false;
  if (key[3] == '0' && key.size() > 4) return false;
  uint64_t v = 0;
  for (size_t i = 3; i < key.size(); ++i) {
    if (key[i] < '0' || key[i] > '9') return false;
    v = v * 10 + static_cast<uint64_t>(key[i] - '0');
  }
  // Values above the largest int are refused, since "%d" never writes them.
  if (v > 0x7FFFFFFF) return false;
  index = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

std::vector<std::string> ReadSiteEntries(const std::string& file) {
  std::vector<std::string> out;
  const uint32_t n = plat::GetProfileInt("Setting", "TotalNum", 0, file);
  // TotalNum is read as the signed count it is written as.
  const int32_t total = static_cast<int32_t>(n);
  // A stored count such as 0xFFFFFFFF becomes -1 and yields nothing.
  if (total <= 0) return out;
  // The set merges keys that differ only in case, such as "URL3" and "url3", and orders them by
  // index.
  std::set<uint32_t> present;  // indexes whose key exists
  for (const std::string& key : settingKeys(file)) {
    uint32_t index = 0;
    if (urlKeyIndex(key, index) && index < static_cast<uint32_t>(total)) present.insert(index);
  }
  for (const uint32_t index : present) {
    char key[32];
    std::snprintf(key, sizeof key, "URL%u", index);
    char value[1024] = {};
    plat::GetProfileString("Setting", key, "", value, sizeof value, file);
    if (value[0]) out.emplace_back(value);
  }
  return out;
}

bool IsOpenableAddress(const std::string& address) {
  size_t rest = 0;
  if (startsWithNoCase(address, "https://")) {
    rest = 8;
  } else if (startsWithNoCase(address, "http://")) {
    rest = 7;
  } else {
    return false;
  }
  if (address.size() <= rest) return false;
  return std::none_of(address.begin(), address.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    // Refuses space, control bytes and DEL; bytes of 0x80 and above pass.
    return u <= 0x20 || u == 0x7F;
  });
}

bool AddressMatches(const std::string& url, const std::vector<std::string>& entries) {
  for (const std::string& entry : entries) {
    if (entry.empty()) continue;
    const auto it = std::search(url.begin(), url.end(), entry.begin(), entry.end(),
                                [](char a, char b) { return lower(a) == lower(b); });
    if (it != url.end()) return true;
  }
  return false;
}

std::vector<size_t> SelectWindowsToClose(const std::vector<std::string>& windowUrls,
                                         const std::vector<std::string>& entries, size_t limit) {
  std::vector<size_t> out;
  // Stops once `limit` indexes are collected; a limit of 0 gives an empty result.
  for (size_t i = 0; i < windowUrls.size() && out.size() < limit; ++i) {
    if (AddressMatches(windowUrls[i], entries)) out.push_back(i);
  }
  return out;
}
