// In-process caches behind the MV entries (cache.cpp).
#pragma once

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

// What CSPLoadCertToIE publishes for a reader.
struct Publication {
  std::string keySerial;
  std::vector<std::string> certificates;  // DER, in the order of `files`
  std::vector<std::string> files;
  uint32_t total = 0, exchange = 0, signature = 0;
  std::string info;
};
// The CSP cache keeps a publication's files and their bytes, so that
// publishing the same unchanged token again writes nothing.
void CachePublication(const std::string& reader, const Publication& p);
// True when `p` has the files, with the same bytes, last kept for `reader`.
bool SameAsCachedPublication(const std::string& reader, const Publication& p);
void DropCachedPublications();

// Reader names of a multi-string (each NUL-terminated, an empty name ends it).
std::set<std::string> SplitMultiString(const char* list);

}  // namespace mw
