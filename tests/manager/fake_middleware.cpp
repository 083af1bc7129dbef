/*
 * Fills every middleware table entry with a stub that returns zero, then replaces the entries
 * these tests script with functions that read or write the shared FakeState reached through
 * Fake(). InstallFakeMiddleware swaps in a fresh state before filling the table, so tests call it
 * before SetFakeReaders or any scripting of Fake(). Several replacements record their name through
 * FakeState::Call so tests can count calls. The device-change registration keeps the callbacks it
 * is given, so tests can later fire them as if a reader or token had appeared.
 */
#include "fake_middleware.h"

#include <cstring>

namespace {

// Replaced by a new object on each install and the old one deleted, so a reference from Fake()
// must not be kept across InstallFakeMiddleware.
FakeState* g_fake = new FakeState;

template <typename F>
struct Stub;
// The specialization unpacks the function pointer type; fn takes the same arguments, ignores them
// and returns a value-initialized R, which is zero for the integer result codes.
template <typename R, typename... A>
struct Stub<R (*)(A...)> {
  static R fn(A...) { return R{}; }
};

// Copies at most *len - 1 bytes plus a terminator and sets *len to the bytes copied without it;
// "Kestrand" with *len 4 gives "Kes" and *len 3. A null buffer, null length or zero capacity
// returns VR_GENERIC_ERROR.
uint32_t copyText(const std::string& s, char* buf, uint32_t* len) {
  if (!buf || !len || *len == 0) return VR_GENERIC_ERROR;
  const size_t n = std::min<size_t>(s.size(), *len - 1);
  std::memcpy(buf, s.data(), n);
  buf[n] = 0;
  *len = static_cast<uint32_t>(n);
  return 0;
}

// LngLoadString returns a pointer into this string, so the text stays valid only until the same
// thread calls it again.
thread_local std::string t_text;

}  // namespace

FakeState& Fake() { return *g_fake; }

// Builds a multi-string, each name followed by a NUL and then one extra NUL; {"A", true}, {"B",
// false} gives "A\0B\0\0", with A present and B at state 0. States of names from earlier calls are
// not removed.
void SetFakeReaders(const std::vector<std::pair<std::string, bool>>& readers) {
  Fake().readers.clear();
  for (const auto& [name, present] : readers) {
    Fake().readers += name;
    Fake().readers.push_back('\0');
    Fake().states[name] = present ? BX_STATE_PRESENT : 0;
  }
  Fake().readers.push_back('\0');
}

void InstallFakeMiddleware() {
  delete g_fake;
  g_fake = new FakeState;
  MiddlewareTable& t = Mw();
// For each entry, assigns the Stub built for that entry's pointer type.
#define KS_FILL(name) t.name = &Stub<PFN_##name>::fn;
  KS_READER_ENTRIES(KS_FILL)
  KS_MIDDLEWARE_ENTRIES(KS_FILL)
#undef KS_FILL
  t.LngLoadString = [](const char* section, const char* key) -> const char* {
    // A missing "Section/Key" answers with the key itself.
    auto it = Fake().texts.find(std::string(section) + "/" + key);
    t_text = it != Fake().texts.end() ? it->second : std::string(key);
    return t_text.c_str();
  };
  t.LngGetDefaultItem = []() -> const char* { return Fake().langItem.c_str(); };
  t.LngSetDefaultItem = [](const char* item) -> VRESULT {
    Fake().setLangCalls.push_back(item);
    Fake().langItem = item;
    return 0;
  };
  t.HRGetUserTitle = [](char* b, uint32_t* l) { return copyText(Fake().title, b, l); };
  t.HRGetHWName = [](char* b, uint32_t* l) { return copyText(Fake().product, b, l); };
  t.HRGetMsnTitle = [](char* b, uint32_t* l) { return copyText(Fake().msnTitle, b, l); };
  t.HRGetMsnType = [](uint32_t* v) -> VRESULT {
    *v = Fake().msnType;
    return 0;
  };
  t.HRGetVerifyPINTime = [](uint32_t* v) -> VRESULT {
    *v = Fake().verifyPinTime;
    return 0;
  };
  t.HRGetRegCertInfoLen = [](uint32_t* v) -> VRESULT {
    *v = 1024;
    return 0;
  };
  t.PCODE_IsCheck = [](uint32_t* a) -> VRESULT {
    *a = Fake().pcodeActive;
    return 0;
  };
  t.PCODE_Compare = [](const char* r, uint32_t* m) -> VRESULT {
    *m = Fake().pcodeMatches.count(r) ? 1 : 0;
    return 0;
  };
  t.HC_GetHWApp = [](BXHANDLE, const char* r, uint32_t* f) -> VRESULT {
    auto it = Fake().hwApp.find(r);
    if (it == Fake().hwApp.end()) return VR_NO_TOKEN;
    *f = it->second;
    return 0;
  };
  t.HC_ReadFile = [](BXHANDLE, const char* r, uint32_t, uint32_t, const char*, uint8_t* buf,
                     uint32_t* len, uint8_t*) -> VRESULT {
    Fake().Call("HC_ReadFile");
    auto rc = Fake().readFileRc.find(r);
    // A scripted return code for the reader takes precedence over any tag contents.
    if (rc != Fake().readFileRc.end()) return rc->second;
    auto it = Fake().pinTag.find(r);
    if (it == Fake().pinTag.end()) return VR_FILE_NOT_FOUND;
    // Copies at most *len bytes with no terminator and reports the count back in *len.
    const size_t n = std::min<size_t>(it->second.size(), *len);
    std::memcpy(buf, it->second.data(), n);
    *len = static_cast<uint32_t>(n);
    return 0;
  };
  t.HC_CreateFile = [](BXHANDLE, const char* r, uint32_t, uint32_t, uint32_t,
                       uint32_t size) -> VRESULT {
    Fake().Call("HC_CreateFile");
    if (Fake().createFileRc) return Fake().createFileRc;
    // The new file is size zero bytes, replacing any contents; the end-to-end test reads this zero
    // back.
    Fake().pinTag[r] = std::vector<uint8_t>(size, 0);
    return 0;
  };
  t.HC_ReadLabel = [](BXHANDLE, const char* r, char* label, uint32_t* len) -> VRESULT {
    auto it = Fake().labels.find(r);
    return copyText(it == Fake().labels.end() ? std::string() : it->second, label, len);
  };
  t.HC_GetSerial = [](BXHANDLE, const char* r, char* serial) -> VRESULT {
    auto it = Fake().serials.find(r);
    // The serial buffer is taken as 17 bytes, so at most 16 characters plus the terminator are
    // written.
    uint32_t len = 17;
    return copyText(it == Fake().serials.end() ? std::string() : it->second, serial, &len);
  };
  t.HC_GetUserPinRetryNum = [](BXHANDLE, const char* r, uint32_t* n) -> VRESULT {
    auto it = Fake().userPinRetries.find(r);
    *n = it == Fake().userPinRetries.end() ? 6 : it->second;
    return 0;
  };
  t.HC_GetContainerNum = [](BXHANDLE, const char* r, uint32_t* n) -> VRESULT {
    auto it = Fake().containers.find(r);
    if (it == Fake().containers.end()) return VR_NO_TOKEN;
    *n = it->second;
    return 0;
  };
  t.BXListReaders = [](char* buf, uint32_t* len, uint32_t* count) -> VRESULT {
    const std::string& r = Fake().readers;
    *count = 0;
    // A null buffer asks for the size: *len receives the full length, including the final NUL.
    if (!buf) {
      *len = static_cast<uint32_t>(r.size());
      return 0;
    }
    if (*len < r.size()) return VR_BUFFER_TOO_SMALL;
    std::memcpy(buf, r.data(), r.size());
    *len = static_cast<uint32_t>(r.size());
    return 0;
  };
  t.BXGetDevState = [](const char* r, uint32_t* s) -> VRESULT {
    auto it = Fake().states.find(r);
    if (it == Fake().states.end()) return VR_NO_TOKEN;
    *s = it->second;
    return 0;
  };
  t.BXSetDevChgFunc = [](const char* r, BXDevChgFunc onInsert, BXDevChgFunc, void* ctx,
                         uint32_t) -> VRESULT {
    // The PnP pseudo reader registers the readers-added callback; only the insert callback is
    // kept, and its context is dropped.
    if (std::string(r) == "\\\\?PnP?\\Notification") {
      Fake().readersAdded = onInsert;
      return 0;
    }
    const std::string prefix = BX_CONTENT_PREFIX;
    // A name starting with BX_CONTENT_PREFIX watches the content of the reader named by the rest,
    // replacing any earlier watch on it.
    if (std::string(r).rfind(prefix, 0) == 0) {
      Fake().contentWatch[std::string(r).substr(prefix.size())] = {onInsert, ctx};
      return 0;
    }
    // Any other name is appended with its context, so repeated registrations are all kept.
    Fake().registered.emplace_back(r, ctx);
    return 0;
  };
  // Returns whatever code the test scripted, zero by default.
  t.MVCreateCachedPin = []() -> VRESULT { return Fake().createCachedPinRc; };
  t.CSPLoadCertToIE = [](const char*, uint32_t*, uint32_t*, uint32_t*, char*,
                         uint32_t*) -> VRESULT {
    Fake().Call("CSPLoadCertToIE");
    return 0;
  };
  t.CSPRefreshIECert = [](const char*) -> VRESULT {
    Fake().Call("CSPRefreshIECert");
    return 0;
  };
  t.CSPUnAllIECert = []() -> VRESULT {
    Fake().Call("CSPUnAllIECert");
    return 0;
  };
  t.MVClearAllCachedPin = []() -> VRESULT {
    Fake().Call("MVClearAllCachedPin");
    return 0;
  };
  t.MVClearCachedCSP = []() -> VRESULT {
    Fake().Call("MVClearCachedCSP");
    return 0;
  };
  t.MVRefreshCachedPin = [](const char*) -> VRESULT {
    Fake().Call("MVRefreshCachedPin");
    return 0;
  };
}
