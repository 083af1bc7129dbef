// MV entries: the in-process caches. The PIN cache remembers the user PIN
// this process last verified or set per reader, so that a later file access
// of the same process needs no new prompt; it is on once MVCreateCachedPin
// has been called, and forgets readers whose token has gone (or been
// replaced). The CSP cache keeps what was last published per reader.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cache.h"

#include "card.h"
#include "exports.h"

namespace mw {

namespace {

struct Caches {
  std::mutex lock;
  bool pinCacheOn = false;
  struct Pin {
    std::string keySerial;
    SecureString pin;
  };
  std::map<std::string, Pin> pins;
  bool cspCacheOn = false;
  struct Published {
    std::vector<std::string> files, certificates;
  };
  std::map<std::string, Published> published;
};

Caches& caches() {
  static Caches* c = new Caches;  // never destroyed: callbacks may run during exit
  return *c;
}

}  // namespace

void CachePin(const char* reader, const std::string& keySerial, const char* pin) {
  if (!reader || !pin) return;
  Caches& c = caches();
  std::lock_guard<std::mutex> g(c.lock);
  if (!c.pinCacheOn) return;
  auto& entry = c.pins[reader];
  entry.keySerial = keySerial;
  entry.pin.assign(pin, std::char_traits<char>::length(pin));
}

void DropCachedPin(const char* reader) {
  if (!reader) return;
  Caches& c = caches();
  std::lock_guard<std::mutex> g(c.lock);
  c.pins.erase(reader);  // the SecureString wipes itself
}

bool CachedPin(const char* reader, const std::string& keySerial, SecureString& pin) {
  if (!reader) return false;
  Caches& c = caches();
  std::lock_guard<std::mutex> g(c.lock);
  auto it = c.pins.find(reader);
  if (it == c.pins.end() || it->second.keySerial != keySerial) return false;
  pin = it->second.pin;
  return true;
}

void CachePublication(const std::string& reader, const Publication& p) {
  Caches& c = caches();
  std::lock_guard<std::mutex> g(c.lock);
  if (c.cspCacheOn) c.published[reader] = {p.files, p.certificates};
}

bool SameAsCachedPublication(const std::string& reader, const Publication& p) {
  Caches& c = caches();
  std::lock_guard<std::mutex> g(c.lock);
  auto it = c.published.find(reader);
  return it != c.published.end() && it->second.files == p.files &&
         it->second.certificates == p.certificates;
}

void DropCachedPublications() {
  Caches& c = caches();
  std::lock_guard<std::mutex> g(c.lock);
  c.published.clear();
}

std::set<std::string> SplitMultiString(const char* list) {
  std::set<std::string> names;
  if (!list) return names;
  // An empty name ends the list; a list is never longer than the reader
  // module's largest answer, but stop at a sane bound all the same.
  const char* p = list;
  for (size_t guard = 0; *p && guard < 4096; ++guard) {
    std::string name(p);
    p += name.size() + 1;
    names.insert(std::move(name));
  }
  return names;
}

}  // namespace mw

using namespace mw;

MW_EXPORT VRESULT MVCreateCachedPin(void) {
  Caches& c = caches();
  std::lock_guard<std::mutex> g(c.lock);
  c.pinCacheOn = true;
  return VR_OK;
}

MW_EXPORT VRESULT MVCreateCachedCSP(void) {
  Caches& c = caches();
  std::lock_guard<std::mutex> g(c.lock);
  c.cspCacheOn = true;
  return VR_OK;
}

// Forgets the readers that are not in the list and those whose token has
// left or been replaced (callers pass every reader, present or not).
MW_EXPORT VRESULT MVRefreshCachedPin(const char* readerList) {
  return Guard([&] {
    std::set<std::string> listed = SplitMultiString(readerList);
    std::vector<std::pair<std::string, std::string>> cached;
    Caches& c = caches();
    {
      std::lock_guard<std::mutex> g(c.lock);
      for (const auto& [reader, entry] : c.pins) cached.emplace_back(reader, entry.keySerial);
    }
    // The tokens are asked without the lock held: a reader may be slow.
    std::set<std::string> drop;
    for (const auto& [reader, serial] : cached)
      if (!listed.count(reader) || TokenLeft(reader, serial)) drop.insert(reader);
    std::lock_guard<std::mutex> g(c.lock);
    for (const std::string& reader : drop) c.pins.erase(reader);
    return VR_OK;
  });
}

MW_EXPORT VRESULT MVClearCachedCSP(void) {
  Caches& c = caches();
  std::lock_guard<std::mutex> g(c.lock);
  c.published.clear();
  return VR_OK;
}

MW_EXPORT VRESULT MVClearAllCachedPin(void) {
  Caches& c = caches();
  std::lock_guard<std::mutex> g(c.lock);
  c.pins.clear();
  return VR_OK;
}
