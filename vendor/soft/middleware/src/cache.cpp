// MV entries: the in-process caches. The PIN cache remembers the user PIN
// this process last verified or set per reader, so that a later file access
// of the same process needs no new prompt; it exists only between
// MVCreateCachedPin and MVClearAllCachedPin and forgets readers whose token
// has gone. The CSP cache keeps what was last published per reader.
#include <map>
#include <mutex>
#include <string>

#include "cache.h"

#include "exports.h"

namespace mw {

namespace {

struct Caches {
  std::mutex lock;
  bool pinCacheOn = false;
  std::map<std::string, SecureString> pins;
  bool cspCacheOn = false;
  std::map<std::string, Publication> published;
};

Caches& caches() {
  static Caches* c = new Caches;  // never destroyed: callbacks may run during exit
  return *c;
}

}  // namespace

void CachePin(const char* reader, const char* pin) {
  if (!reader || !pin) return;
  Caches& c = caches();
  std::lock_guard<std::mutex> g(c.lock);
  if (c.pinCacheOn) c.pins[reader].assign(pin, std::char_traits<char>::length(pin));
}

void DropCachedPin(const char* reader) {
  if (!reader) return;
  Caches& c = caches();
  std::lock_guard<std::mutex> g(c.lock);
  c.pins.erase(reader);  // the SecureString wipes itself
}

bool CachedPin(const char* reader, SecureString& pin) {
  if (!reader) return false;
  Caches& c = caches();
  std::lock_guard<std::mutex> g(c.lock);
  auto it = c.pins.find(reader);
  if (it == c.pins.end()) return false;
  pin = it->second;
  return true;
}

void CachePublication(const std::string& reader, const Publication& p) {
  Caches& c = caches();
  std::lock_guard<std::mutex> g(c.lock);
  if (c.cspCacheOn) c.published[reader] = p;
}

std::optional<Publication> CachedPublication(const std::string& reader) {
  Caches& c = caches();
  std::lock_guard<std::mutex> g(c.lock);
  auto it = c.published.find(reader);
  if (it == c.published.end()) return std::nullopt;
  return it->second;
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

MW_EXPORT VRESULT MVRefreshCachedPin(const char* readerList) {
  return Guard([&] {
    std::set<std::string> present = SplitMultiString(readerList);
    Caches& c = caches();
    std::lock_guard<std::mutex> g(c.lock);
    for (auto it = c.pins.begin(); it != c.pins.end();)
      it = present.count(it->first) ? std::next(it) : c.pins.erase(it);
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
