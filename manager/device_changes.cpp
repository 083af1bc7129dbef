#include "device_changes.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "INI/ini.h"
#include "current_device.h"
#include "device_table.h"
#include "log_categories.h"
#include "messages.h"
#include "middleware_table.h"
#include "pin_check_record.h"
#include "ports.h"
#include "startup_values.h"

namespace {

constexpr size_t kMaxNameLength = 255;
constexpr uint32_t kAppFlagsFailed = 0x40000000u;

IDeviceSink* g_sink = nullptr;  // guarded by the device lock
// Set when the main frame goes: callbacks still registered with the reader
// library then return at once.
bool g_stopped = false;
// Both buffers live from set-up to the main frame's destruction. The reader
// list is registered as the callbacks' context, so it is never reallocated
// while callbacks are registered.
std::vector<char> g_readerList;
// Readers that appeared after set-up (a new reader folder, a reader plugged
// in, pcscd started), each registered with its own name as the context; a
// list, so those names never move either.
std::list<std::string> g_lateReaders;
std::vector<char> g_certInfo;
bool g_certInfoPresent = false;
// The token each reader accepted last (guarded by the device lock).
std::map<std::string, TokenIdentity> g_tokens;
// Tokens (reader and key serial) reminded of their PIN since they were put
// in; a removal forgets them, so the next insertion reminds again.
std::set<std::pair<std::string, std::string>> g_reminded;
// Readers whose token opened the bank sites: their windows stay while one
// of them is still in.
std::set<std::string> g_openedSites;

void post(int message, uintptr_t wParam, const char* name);

// Label and key serial, read once on acceptance. A failed read leaves the
// part empty: the token is then named by its reader alone.
TokenIdentity readIdentity(const char* name) {
  TokenIdentity id;
  char label[34] = {};
  uint32_t length = sizeof label - 1;
  if (Mw().HC_ReadLabel(nullptr, name, label, &length) == VR_OK)
    id.label.assign(label, strnlen(label, sizeof label - 1));
  char serial[17] = {};
  if (Mw().HC_GetSerial(nullptr, name, serial) == VR_OK)
    id.serial.assign(serial, strnlen(serial, sizeof serial - 1));
  uint32_t retries = 0;
  if (Mw().HC_GetUserPinRetryNum(nullptr, name, &retries) == VR_OK)
    id.userPinRetries = static_cast<int32_t>(retries);
  return id;
}

// The reader library tells of a token written anew while it stays in: when
// its user-PIN counter went down (a wrong PIN in any program: a page, a
// browser's PIN prompt, Kestrand itself), the holder is told how many
// attempts are left.
uint32_t OnTokenChanged(void* context) {
  const char* name = static_cast<const char*>(context);
  if (!name) return 0;
  std::lock_guard<std::recursive_mutex> lock(DeviceLock());
  if (g_stopped || !Devices().PresentFlag(name)) return 0;
  auto it = g_tokens.find(name);
  if (it == g_tokens.end()) return 0;
  uint32_t retries = 0;
  if (Mw().HC_GetUserPinRetryNum(nullptr, name, &retries) != VR_OK) return 0;
  const int32_t before = it->second.userPinRetries;
  it->second.userPinRetries = static_cast<int32_t>(retries);
  if (before >= 0 && static_cast<int32_t>(retries) < before)
    post(WM_SHOW_NOTICE, NOTICE_PIN_ATTEMPTS, name);
  return 0;
}

// Asks the reader library for news of the token's content; a library that
// cannot tell (pcscd's readers) refuses, and nothing changes.
void watchContent(const char* name) {
  const std::string pseudo = std::string(BX_CONTENT_PREFIX) + name;
  Mw().BXSetDevChgFunc(pseudo.c_str(), &OnTokenChanged, nullptr, const_cast<char*>(name), 0);
}

IDeviceSink* sink() {
  std::lock_guard<std::recursive_mutex> lock(DeviceLock());
  return g_stopped ? nullptr : g_sink;
}

void post(int message, uintptr_t wParam, const char* name) {
  std::lock_guard<std::recursive_mutex> lock(DeviceLock());
  if (IDeviceSink* s = sink()) s->Post(message, wParam, name ? name : "");
}

uint32_t msnType() {
  uint32_t type = 0;
  Mw().HRGetMsnType(&type);
  return type;
}

// A failed query counts as not empty.
bool tokenIsEmpty(const char* name) {
  uint32_t count = 0;
  return Mw().HC_GetContainerNum(nullptr, name, &count) == VR_OK && count == 0;
}

bool nameTooLong(const char* name) { return !name || std::strlen(name) > kMaxNameLength; }

// Every reader known to the callbacks: the set-up list, then the later ones.
template <typename F>
void forEachReader(F&& f) {
  for (const char* name = g_readerList.data(); !g_readerList.empty() && *name;
       name += std::strlen(name) + 1) {
    f(name);
  }
  for (const std::string& name : g_lateReaders) f(name.c_str());
}

// The readers of the list that hold a token now. A virtual reader outlives its
// token, so the whole list would keep a removed token's certificates and
// cached PIN alive; this list lets the middleware drop them.
std::string presentReaders() {
  std::string out;
  forEachReader([&](const char* name) {
    uint32_t state = 0;
    if (Mw().BXGetDevState(name, &state) == VR_OK && state == BX_STATE_PRESENT) {
      out.append(name);
      out.push_back('\0');
    }
  });
  out.push_back('\0');
  return out;
}

// The pseudo reader name under which the reader library reports new readers.
constexpr const char* kReadersChanged = "\\\\?PnP?\\Notification";

// A reader came: every reader not seen yet is handled as set-up handles one
// (a token already in it counts as inserted) and gets both callbacks.
uint32_t OnReadersAdded(void*) {
  std::lock_guard<std::recursive_mutex> lock(DeviceLock());
  if (g_stopped) return 0;
  const MiddlewareTable& mw = Mw();
  uint32_t length = 0, count = 0;
  if (mw.BXListReaders(nullptr, &length, &count) != VR_OK) return 0;
  std::vector<char> list(static_cast<size_t>(length) + 2, '\0');
  if (mw.BXListReaders(list.data(), &length, &count) != VR_OK) return 0;
  for (const char* name = list.data(); *name; name += std::strlen(name) + 1) {
    bool known = false;
    forEachReader([&](const char* n) { known = known || std::strcmp(n, name) == 0; });
    if (known || std::strlen(name) > kMaxNameLength) continue;
    const char* context = g_lateReaders.emplace_back(name).c_str();
    // Registered before its state is read: a new reader often gets its token
    // a moment after it appears, and that token must not fall between the two.
    if (mw.BXSetDevChgFunc(context, &OnTokenInserted, &OnTokenRemoved, const_cast<char*>(context),
                           0) != VR_OK) {
      continue;
    }
    watchContent(context);
    uint32_t state = 0;
    if (mw.BXGetDevState(context, &state) == VR_OK && state == BX_STATE_PRESENT) {
      OnTokenInserted(const_cast<char*>(context));
    }
  }
  return 0;
}

}  // namespace

void SetDeviceSink(IDeviceSink* s) {
  std::lock_guard<std::recursive_mutex> lock(DeviceLock());
  g_sink = s;
  g_stopped = s == nullptr;
}

uint32_t SetUpDevices() {
  const MiddlewareTable& mw = Mw();
  uint32_t infoLen = 0;
  mw.HRGetRegCertInfoLen(&infoLen);
  {
    std::lock_guard<std::recursive_mutex> lock(DeviceLock());
    g_stopped = false;
    g_certInfo.assign(infoLen, '\0');
    g_certInfoPresent = true;
  }
  mw.CSPUnAllIECert();

  uint32_t length = 0;
  uint32_t count = 0;
  uint32_t rc = mw.BXListReaders(nullptr, &length, &count);
  if (rc != VR_OK) return rc;
  auto failed = [](uint32_t code) {
    qCInfo(lcKestrandDevice, "reader set-up failed: 0x%08X", static_cast<unsigned>(code));
    std::lock_guard<std::recursive_mutex> lock(DeviceLock());
    g_certInfo.clear();
    g_certInfoPresent = false;
    return code;
  };
  // Two spare zero bytes keep the walk below inside the buffer even if the
  // library's list lacks its final empty name. Filled aside and moved in
  // under the lock: the set-up may run on a thread of its own while the view
  // copies the list.
  std::vector<char> list(static_cast<size_t>(length) + 2, '\0');
  uint32_t filled = length;
  rc = mw.BXListReaders(list.data(), &filled, &count);
  {
    std::lock_guard<std::recursive_mutex> lock(DeviceLock());
    g_readerList = std::move(list);
  }
  if (rc != VR_OK) return failed(rc);

  for (char* name = g_readerList.data(); *name; name += std::strlen(name) + 1) {
    uint32_t state = 0;
    rc = mw.BXGetDevState(name, &state);
    if (rc != VR_OK) return failed(rc);
    if (state == BX_STATE_PRESENT) HandleInsertion(name, false);
    rc = mw.BXSetDevChgFunc(name, &OnTokenInserted, &OnTokenRemoved, name, 0);
    if (rc != VR_OK) return failed(rc);
    watchContent(name);
  }
  // Beyond the classic set-up: readers that appear later get their callbacks
  // too, so a token put into one shows up without a restart. A reader
  // library without this notification refuses the name; nothing changes then.
  if (mw.BXSetDevChgFunc(kReadersChanged, &OnReadersAdded, nullptr, nullptr, 0) == VR_OK) {
    OnReadersAdded(nullptr);  // one that came while we were listing
  }
  return VR_OK;
}

void ReleaseDeviceBuffers() {
  std::lock_guard<std::recursive_mutex> lock(DeviceLock());
  // The reader list stays: its names are the context of callbacks that stay
  // registered until the reader library is unloaded.
  g_stopped = true;
  g_tokens.clear();
  g_reminded.clear();
  g_openedSites.clear();
  g_certInfo.clear();
  g_certInfo.shrink_to_fit();
  g_certInfoPresent = false;
}

uint32_t OnTokenInserted(void* context) {
  return HandleInsertion(static_cast<const char*>(context), true);
}

uint32_t HandleInsertion(const char* name, bool settle) {
  if (!name) return 0;
  std::lock_guard<std::recursive_mutex> lock(DeviceLock());
  if (g_stopped) return 0;
  // A token just put in is given a moment to settle; one that was already
  // in its reader when Kestrand started has settled long ago, and its icon
  // should not wait.
  if (settle) WaitMs(200);

  uint32_t active = 0;
  Mw().PCODE_IsCheck(&active);
  if (active) {
    uint32_t matches = 0;
    if (Mw().PCODE_Compare(name, &matches) != VR_OK || !matches) {
      qCInfo(lcKestrandDevice, "token in reader \"%s\" refused by the product-code filter", name);
      return 0;
    }
  }
  qCInfo(lcKestrandDevice, "token inserted in reader \"%s\"", name);
  if (IDeviceSink* s = sink()) s->AddDeviceIcon();
  SetCurrentDeviceName(name);
  Devices().Record(name, 1);
  g_tokens[name] = readIdentity(name);
  ProcessInsertion(name);

  WaitMs(200);
  // The reader travels with the message: its PIN tag is the one to check.
  post(WM_DEVICES_CHANGED, 0, name);
  return 0;
}

int ProcessInsertion(const char* name) {
  if (nameTooLong(name)) return -1;
  const uint32_t mode = msnType();
  if (mode == 1) post(WM_SHOW_NOTICE, NOTICE_INSERTED, name);

  uint32_t infoLen = 0;
  Mw().HRGetRegCertInfoLen(&infoLen);
  {
    std::lock_guard<std::recursive_mutex> lock(DeviceLock());
    uint32_t a = 0, b = 0, c = 0;
    // Never tell the middleware the buffer is larger than it is, whatever the
    // setting says now.
    uint32_t len = g_certInfoPresent
                       ? std::min<uint32_t>(infoLen, static_cast<uint32_t>(g_certInfo.size()))
                       : 0;
    Mw().CSPLoadCertToIE(name, &a, &b, &c, g_certInfoPresent && len ? g_certInfo.data() : nullptr,
                         &len);
  }

  if (mode == 1 || mode == 2) post(WM_SHOW_NOTICE, NOTICE_CERTIFICATE, name);

  const bool empty = tokenIsEmpty(name);
  if (UrlSetInt("Setting", "SetEvent") != 0 && !empty) {
    {
      std::lock_guard<std::recursive_mutex> lock(DeviceLock());
      g_openedSites.insert(name);
    }
    post(WM_BANK_SITES, 1, nullptr);
  }
  if (empty && UrlSetInt("REQUEST_CERT", "REQUEST") > 0) post(WM_CERT_REQUEST_SITE, 1, nullptr);
  return 0;
}

uint32_t OnTokenRemoved(void* context) {
  const char* name = static_cast<const char*>(context);
  if (!name || std::strlen(name) >= 256) return 0;
  std::lock_guard<std::recursive_mutex> lock(DeviceLock());
  if (g_stopped) return 0;
  // Tokens the product-code filter rejected were never recorded.
  if (!Devices().PresentFlag(name)) return 0;
  Devices().Record(name, 0);
  qCInfo(lcKestrandDevice, "token removed from reader \"%s\"", name);
  g_reminded.erase({name, g_tokens[name].serial});

  WaitMs(200);
  post(WM_DEVICES_CHANGED, 0, name);
  WaitMs(200);
  ProcessRemoval(name);
  return 0;
}

int ProcessRemoval(const char* name) {
  if (nameTooLong(name)) return -1;
  const uint32_t mode = msnType();
  if (mode == 1 || mode == 2) post(WM_SHOW_NOTICE, NOTICE_REMOVED, name);

  {
    std::lock_guard<std::recursive_mutex> lock(DeviceLock());
    const std::string list = presentReaders();
    Mw().CSPRefreshIECert(list.c_str());
    Mw().MVRefreshCachedPin(list.c_str());
  }
  Mw().MVClearCachedCSP();
  ClearSslState();

  // The sites are every token's: their windows close with the last token
  // that opened them, not with the first one taken out.
  bool othersKeepSites = false;
  {
    std::lock_guard<std::recursive_mutex> lock(DeviceLock());
    g_openedSites.erase(name);
    for (const std::string& reader : g_openedSites)
      othersKeepSites = othersKeepSites || Devices().PresentFlag(reader.c_str());
  }
  if (UrlSetInt("Setting", "SetEvent") != 0 && !othersKeepSites) post(WM_BANK_SITES, 2, nullptr);
  bool none = false;
  {
    std::lock_guard<std::recursive_mutex> lock(DeviceLock());
    none = Devices().PresentCount() == 0;
  }
  if (none) {
    if (IDeviceSink* s = sink()) s->RemoveDeviceIcon();
  }
  ClearSslState();
  return 0;
}

void ClearSslState() {
  // The system SSL caches of the original platform; on Linux neither library
  // exists, so both steps are skipped.
  void* schannel = dlopen("SCHANNEL.so", RTLD_NOW | RTLD_LOCAL);
  void* wininet = dlopen("WININET.so", RTLD_NOW | RTLD_LOCAL);
  using SslEmptyCacheFn = int (*)(const char16_t*, uint32_t);
  using IncrementFn = int (*)(uint32_t, uint32_t*);
  if (schannel) {
    if (auto fn = reinterpret_cast<SslEmptyCacheFn>(dlsym(schannel, "SslEmptyCacheW")))
      fn(nullptr, 0);
  }
  if (wininet) {
    if (auto fn = reinterpret_cast<IncrementFn>(dlsym(wininet, "IncrementUrlCacheHeaderData"))) {
      uint32_t scratch = 0;
      fn(14, &scratch);
    }
  }
  if (schannel) dlclose(schannel);
  if (wininet) dlclose(wininet);
}

namespace {

// Reminders under way (user-interface thread only): the one showing, and
// the tokens whose check waits for it to be answered.
bool g_pinTipShowing = false;
std::deque<std::string> g_pendingPinTips;
std::deque<std::function<void()>> g_pendingBoxes;

void checkPinTagNow(const std::string& reader);

// Runs `first`, then whatever came meanwhile, one box at a time.
void oneAtATime(const std::function<void()>& first) {
  g_pinTipShowing = true;
  first();
  while (!g_pendingPinTips.empty() || !g_pendingBoxes.empty()) {
    if (!g_pendingBoxes.empty()) {
      const std::function<void()> next = std::move(g_pendingBoxes.front());
      g_pendingBoxes.pop_front();
      next();
      continue;
    }
    const std::string next = std::move(g_pendingPinTips.front());
    g_pendingPinTips.pop_front();
    checkPinTagNow(next);
  }
  g_pinTipShowing = false;
}

}  // namespace

void ShowBetweenReminders(const std::function<void()>& show) {
  if (g_pinTipShowing) {
    g_pendingBoxes.push_back(show);
    return;
  }
  oneAtATime(show);
}

void CheckPinTag(const char* name) {
  // A reminder is a modal box with an event loop of its own, so a device
  // change handled while it shows would put a second box on top of it (or,
  // system-modal, under it) and neither could be answered. One at a time:
  // the others wait their turn and are checked again when it comes.
  const std::string reader = name ? name : "";
  if (g_pinTipShowing) {
    if (std::find(g_pendingPinTips.begin(), g_pendingPinTips.end(), reader) ==
        g_pendingPinTips.end())
      g_pendingPinTips.push_back(reader);
    return;
  }
  oneAtATime([&reader] { checkPinTagNow(reader); });
}

TokenIdentity TokenInReader(const std::string& reader) {
  std::lock_guard<std::recursive_mutex> lock(DeviceLock());
  auto it = g_tokens.find(reader);
  return it == g_tokens.end() ? TokenIdentity{} : it->second;
}

void SetTokenLabel(const std::string& reader, const std::string& label) {
  std::lock_guard<std::recursive_mutex> lock(DeviceLock());
  auto it = g_tokens.find(reader);
  if (it != g_tokens.end()) it->second.label = label;
}

bool TokenStillIn(const std::string& reader, const std::string& serial) {
  std::lock_guard<std::recursive_mutex> lock(DeviceLock());
  auto it = g_tokens.find(reader);
  return Devices().PresentFlag(reader.c_str()) && it != g_tokens.end() &&
         it->second.serial == serial;
}

std::string TokenDisplayName(const std::string& reader) {
  std::lock_guard<std::recursive_mutex> lock(DeviceLock());
  const TokenIdentity id = TokenInReader(reader);
  if (id.label.empty()) return reader;
  // The label names the token; the reader is added only where another
  // token in shares the label (tokens come labelled alike), so the line
  // stays short enough for the popup.
  for (const auto& [other, token] : g_tokens) {
    if (other != reader && token.label == id.label && Devices().PresentFlag(other.c_str()))
      return id.label + " (" + reader + ")";
  }
  return id.label;
}

std::string TokenNoticeLine(const std::string& reader) {
  return LngText("MainFrm", "IDS_TOKEN_NAMED") + TokenDisplayName(reader);
}

namespace {

void checkPinTagNow(const std::string& reader) {
  const char* name = reader.c_str();
  std::string serial;
  {
    // Only a token that is in now: the message may be a removal's, or the
    // reminder may have waited while its token went.
    std::lock_guard<std::recursive_mutex> lock(DeviceLock());
    if (reader.empty() || !Devices().PresentFlag(name)) return;
    serial = g_tokens[reader].serial;
    // Once per insertion of a token.
    if (g_reminded.count({reader, serial})) return;
  }
  const MiddlewareTable& mw = Mw();
  uint32_t flags = 0;
  if (mw.HC_GetHWApp(nullptr, name, &flags) != VR_OK) {
    SetCurrentAppFlags(kAppFlagsFailed);
    return;
  }
  SetCurrentAppFlags(flags);
  if (flags != 1) return;

  uint8_t buffer[255] = {};
  uint32_t length = sizeof buffer;
  uint8_t retries = 0;
  const uint32_t rc =
      mw.HC_ReadFile(nullptr, name, MWFILE_PIN_TAG, 0, nullptr, buffer, &length, &retries);
  const uint32_t outcome = rc != VR_OK ? rc : buffer[0];

  bool systemModal = false;
  switch (outcome) {
    case VR_FILE_NOT_FOUND:
      if (mw.HC_CreateFile(nullptr, name, MWFILE_PIN_TAG, 0, 0, 260) != VR_OK) {
        MessageBoxRequest error;
        error.text = LngText("MainFrm", "IDS_PINTAG_EFFILE");
        error.caption = AppTitle();
        error.icon = MbIcon::Error;
        MessageBoxes().Show(error);
        return;
      }
      systemModal = true;
      break;
    case 0x31:
    case 0x01:
      return;
    case 0x30:
    case 0x00:
      systemModal = false;
      break;
    default:
      systemModal = true;
      break;
  }
  // The token refused the default PIN when Kestrand checked it: its PIN is
  // not the initial one, so a reminder saying so would contradict that.
  if (pin_check::DefaultRefused(serial)) return;
  {
    std::lock_guard<std::recursive_mutex> lock(DeviceLock());
    g_reminded.insert({reader, serial});
  }

  MessageBoxRequest tip;
  tip.text = LngText("MainFrm", "IDS_CHANGEPIN_TIPS").substr(0, 299);
  tip.caption = LngText("MainFrm", "IDS_MSGBOX_TITLE").substr(0, 299);
  tip.icon = MbIcon::Information;
  tip.systemModal = systemModal;
  // The reminder goes with its token.
  tip.stillWanted = [reader, serial] { return TokenStillIn(reader, serial); };
  MessageBoxes().Show(tip);
  // That token's page, or nothing when it has gone meanwhile.
  if (!TokenStillIn(reader, serial)) return;
  if (IDeviceSink* s = sink()) s->ActivateForPinPage(reader);
}

}  // namespace

std::string ReaderListCopy() {
  std::lock_guard<std::recursive_mutex> lock(DeviceLock());
  if (g_lateReaders.empty()) return std::string(g_readerList.begin(), g_readerList.end());
  std::string out;
  forEachReader([&](const char* name) {
    out.append(name);
    out.push_back('\0');
  });
  out.push_back('\0');
  return out;
}

size_t CertInfoBufferSize() {
  std::lock_guard<std::recursive_mutex> lock(DeviceLock());
  return g_certInfoPresent ? g_certInfo.size() : 0;
}

std::string CertInfoText() {
  std::lock_guard<std::recursive_mutex> lock(DeviceLock());
  if (!g_certInfoPresent || g_certInfo.empty()) return {};
  return std::string(g_certInfo.data(), strnlen(g_certInfo.data(), g_certInfo.size()));
}
