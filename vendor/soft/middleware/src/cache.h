// In-process caches behind the MV entries (cache.cpp).
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "secure_buffer.h"

namespace mw {

// The PIN of the token with `keySerial` in `reader`; a lookup names the token
// now in the reader, so one token's PIN is never offered to another.
void CachePin(const char* reader, const std::string& keySerial, const char* pin);
void DropCachedPin(const char* reader);
bool CachedPin(const char* reader, const std::string& keySerial, SecureString& pin);

// What CSPLoadCertToIE last published for a reader (its files and their
// bytes), so that publishing the same unchanged token again writes nothing.
struct Publication {
  std::string keySerial;
  std::vector<std::string> certificates;  // DER, in the order of `files`
  std::vector<std::string> files;
  uint32_t total = 0, exchange = 0, signature = 0;
  std::string info;
};
void CachePublication(const std::string& reader, const Publication& p);
std::optional<Publication> CachedPublication(const std::string& reader);
void DropCachedPublications();

// Reader names of a multi-string (each NUL-terminated, an empty name ends it).
std::set<std::string> SplitMultiString(const char* list);

}  // namespace mw
