// The reader library behind BXCommand.so and BXCommandLCD.so (libksreader.so,
// one copy per process, so a handle from either module is good in both and
// in the middleware). Two kinds of readers:
// - virtual readers, the folders under the readers folder; a token is present
//   while the folder holds its image, and commands go to the chip through the
//   kscard transport;
// - the readers pcscd serves (pcsc_readers.cpp).
// A name that is a virtual reader folder is the virtual reader.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "pcsc_readers.h"
#include "platform/paths.h"
#include "platform/thread_state.h"
#include "reader_core.h"
#include "softcard/reader_folder.h"
#include "softcard/transport.h"
#include "vendor/reader.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kStateAbsent = 0x10;

bool tokenPresent(const fs::path& image) {
  struct stat st {};
  return ::stat(image.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool readerExists(const std::string& name) {
  struct stat st {};
  return ::stat(softcard::ReaderFolder(name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> listReaders() {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(plat::ReadersDir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code dirEc;
    if (softcard::IsValidReaderName(name) && it->is_directory(dirEc)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Watches the reader folders with inotify on a thread of its own and calls
// the registered insertion and removal callbacks there, once per change of
// presence.
class Watcher {
 public:
  ~Watcher() { Stop(); }

  VRESULT Register(const std::string& reader, BXDevChgFunc onInsert, BXDevChgFunc onRemove,
                   void* context) {
    std::lock_guard<std::mutex> lock(m_);
    if (!onInsert && !onRemove) {
      regs_.erase(reader);
      return VR_OK;
    }
    if (!startLocked()) return VR_GENERIC_ERROR;
    Registration& r = regs_[reader];
    r.onInsert = onInsert;
    r.onRemove = onRemove;
    r.context = context;
    r.folder = softcard::ReaderFolder(reader);
    if (!watchLocked(reader, r)) {
      regs_.erase(reader);
      return VR_GENERIC_ERROR;
    }
    r.present = tokenPresent(r.folder / softcard::kImageFileName);
    return VR_OK;
  }

  // A second callback for a registered reader: its token's image was
  // written again while the token stays in (a PIN tried, a label written).
  VRESULT RegisterContent(const std::string& reader, BXDevChgFunc onChange, void* context) {
    std::lock_guard<std::mutex> lock(m_);
    auto it = regs_.find(reader);
    if (it == regs_.end()) return onChange ? VR_GENERIC_ERROR : VR_OK;
    it->second.onContent = onChange;
    it->second.contentContext = context;
    return VR_OK;
  }

  // Watching the readers folder alone, for OnReaderAdded.
  VRESULT Watch() {
    std::lock_guard<std::mutex> lock(m_);
    if (!startLocked()) return VR_GENERIC_ERROR;
    // The readers folder may have moved since the thread started (a test's
    // fresh machine root): watch the one that holds the readers now.
    const fs::path root = plat::ReadersDir();
    if (root != root_) {
      if (rootWd_ >= 0) ::inotify_rm_watch(inotifyFd_, rootWd_);
      root_ = root;
      rootWd_ =
          ::inotify_add_watch(inotifyFd_, root_.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
    }
    return rootWd_ >= 0 ? VR_OK : VR_GENERIC_ERROR;
  }

  void OnReaderAdded(std::function<void()> notify) {
    std::lock_guard<std::mutex> lock(m_);
    readerAdded_ = std::move(notify);
  }

  void Stop() {
    std::thread thread;
    {
      std::lock_guard<std::mutex> lock(m_);
      if (!thread_.joinable()) {
        closeLocked();
        return;
      }
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(stopFd_, &one, sizeof one);
      thread = std::move(thread_);
    }
    // Unloaded from inside a callback: the thread cannot wait for itself.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
      return;
    }
    thread.join();
    std::lock_guard<std::mutex> lock(m_);
    closeLocked();
  }

 private:
  struct Registration {
    BXDevChgFunc onInsert = nullptr;
    BXDevChgFunc onRemove = nullptr;
    void* context = nullptr;
    BXDevChgFunc onContent = nullptr;
    void* contentContext = nullptr;
    fs::path folder;
    bool present = false;
    int wd = -1;
  };

  struct Call {
    BXDevChgFunc function;
    void* context;
  };

  bool startLocked() {
    if (thread_.joinable()) return true;
    closeLocked();
    inotifyFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    stopFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (inotifyFd_ < 0 || stopFd_ < 0) {
      closeLocked();
      return false;
    }
    // The readers folder itself tells us when a reader folder comes back.
    root_ = plat::ReadersDir();
    rootWd_ = ::inotify_add_watch(inotifyFd_, root_.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
    try {
      thread_ = std::thread([this] { run(); });
    } catch (...) {
      closeLocked();
      return false;
    }
    return true;
  }

  void closeLocked() {
    if (inotifyFd_ >= 0) ::close(inotifyFd_);
    if (stopFd_ >= 0) ::close(stopFd_);
    inotifyFd_ = stopFd_ = -1;
    rootWd_ = -1;
    for (auto& [name, r] : regs_) r.wd = -1;
  }

  bool watchLocked(const std::string& reader, Registration& r) {
    const int wd = ::inotify_add_watch(inotifyFd_, r.folder.c_str(),
                                       IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM |
                                           IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    if (wd < 0) return false;
    r.wd = wd;
    wdReaders_[wd] = reader;
    return true;
  }

  // Applies one presence change and queues the callback it calls for.
  void changeLocked(Registration& r, bool present, std::vector<Call>& calls) {
    if (r.present == present) return;  // repeated or our own rewrite of the image
    r.present = present;
    BXDevChgFunc f = present ? r.onInsert : r.onRemove;
    if (f) calls.push_back({f, r.context});
  }

  Registration* byWd(int wd) {
    auto it = wdReaders_.find(wd);
    if (it == wdReaders_.end()) return nullptr;
    auto r = regs_.find(it->second);
    if (r == regs_.end() || r->second.wd != wd) return nullptr;
    return &r->second;
  }

  void handleLocked(const inotify_event& e, std::vector<Call>& calls, bool& added) {
    if (e.mask & IN_Q_OVERFLOW) {
      // Events were lost: look at every registered reader again.
      for (auto& [name, r] : regs_) {
        changeLocked(r, tokenPresent(r.folder / softcard::kImageFileName), calls);
      }
      return;
    }
    if (e.wd == rootWd_) {
      if (!e.len) return;
      if (softcard::IsValidReaderName(e.name)) added = true;
      auto it = regs_.find(e.name);
      if (it == regs_.end() || it->second.folder.parent_path() != root_) return;
      if (watchLocked(it->first, it->second)) {
        changeLocked(it->second, tokenPresent(it->second.folder / softcard::kImageFileName), calls);
      }
      return;
    }
    if (e.mask & IN_IGNORED) {
      wdReaders_.erase(e.wd);
      return;
    }
    Registration* r = byWd(e.wd);
    if (!r) return;
    if (e.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      changeLocked(*r, false, calls);
      return;
    }
    if (!e.len || std::strcmp(e.name, softcard::kImageFileName) != 0) return;
    if (e.mask & (IN_CREATE | IN_MOVED_TO)) {
      // The chip writes its image anew (by rename) on every change: while
      // the token stays in, that is news of its content, not an insertion.
      if (r->present && r->onContent) calls.push_back({r->onContent, r->contentContext});
      changeLocked(*r, true, calls);
    }
    if (e.mask & (IN_DELETE | IN_MOVED_FROM)) changeLocked(*r, false, calls);
  }

  void run() {
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
      pollfd fds[2] = {{inotifyFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      const int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      const ssize_t got = ::read(inotifyFd_, buffer, sizeof buffer);
      if (got <= 0) continue;
      std::vector<Call> calls;
      bool added = false;
      std::function<void()> notify;
      try {
        std::lock_guard<std::mutex> lock(m_);
        for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
          const auto* e = reinterpret_cast<const inotify_event*>(buffer + off);
          handleLocked(*e, calls, added);
          off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
      } catch (...) {
        // Out of memory: keep watching; what was collected is still delivered.
      }
      if (added) {
        std::lock_guard<std::mutex> lock(m_);
        notify = readerAdded_;
      }
      // Outside the lock, so a callback may call back into the module.
      if (notify) notify();
      for (const Call& c : calls) c.function(c.context);
      // The callbacks read tokens (certificates, through OpenSSL) on this
      // thread, which ends only when the module is unloaded.
      if (notify || !calls.empty()) plat::ReleaseThreadCryptoState();
    }
  }

  std::mutex m_;
  std::map<std::string, Registration> regs_;
  std::map<int, std::string> wdReaders_;
  std::function<void()> readerAdded_;
  fs::path root_;
  int inotifyFd_ = -1;
  int stopFd_ = -1;
  int rootWd_ = -1;
  std::thread thread_;
};

std::mutex g_watcherMutex;
Watcher* g_watcher = nullptr;

Watcher& watcher() {
  std::lock_guard<std::mutex> lock(g_watcherMutex);
  if (!g_watcher) g_watcher = new Watcher;
  return *g_watcher;
}

// The one registration of the reader-list notification (the pseudo reader
// name below, as PC/SC spells it): called when a reader appears, virtual or
// PC/SC, so a caller can register the newcomer's callbacks.
constexpr const char* kPnpReader = "\\\\?PnP?\\Notification";
constexpr const char* kContentPrefix = BX_CONTENT_PREFIX;

struct PnpRegistration {
  BXDevChgFunc onAdded = nullptr;
  void* context = nullptr;
};
std::mutex g_pnpMutex;
PnpRegistration g_pnp;

void readerAdded() {
  PnpRegistration r;
  {
    std::lock_guard<std::mutex> lock(g_pnpMutex);
    r = g_pnp;
  }
  if (r.onAdded) r.onAdded(r.context);
}

bool isVirtual(const char* reader) {
  return softcard::IsValidReaderName(reader) && readerExists(reader);
}

// Every live handle, whichever transport carries it; a stale or invented
// handle is refused instead of being followed.
struct Connection {
  BXHANDLE chip = nullptr;                   // virtual reader: the kscard session
  std::unique_ptr<ksreader::PcscCard> card;  // PC/SC reader
};
std::mutex g_handleMutex;
std::map<uintptr_t, std::shared_ptr<Connection>> g_handles;
uintptr_t g_nextHandle = 0x51000;

std::shared_ptr<Connection> connection(BXHANDLE handle) {
  std::lock_guard<std::mutex> lock(g_handleMutex);
  auto it = g_handles.find(reinterpret_cast<uintptr_t>(handle));
  return it == g_handles.end() ? nullptr : it->second;
}

__attribute__((destructor)) void stopWatcherOnUnload() {
  ksreader::PcscStop();
  Watcher* w;
  {
    std::lock_guard<std::mutex> lock(g_watcherMutex);
    w = g_watcher;
    g_watcher = nullptr;
  }
  if (w) {
    w->Stop();
    delete w;
  }
}

// Our threads deliver callbacks that use OpenSSL; at exit they stop before
// OpenSSL's clean-up, not only when the library's destructors run after it.
void stopThreadsBeforeCryptoCleanup() {
  static std::once_flag once;
  std::call_once(once, [] { plat::RunAtExitBeforeCryptoCleanup(&stopWatcherOnUnload); });
}

template <typename F>
VRESULT guarded(F&& f) {
  try {
    return f();
  } catch (...) {
    return VR_GENERIC_ERROR;
  }
}

}  // namespace

extern "C" {

VRESULT KSR_BXListReaders(char* buffer, uint32_t* length, uint32_t* count) {
  return guarded([&]() -> VRESULT {
    if (!length) return VR_GENERIC_ERROR;
    std::vector<std::string> names = listReaders();
    // pcscd's readers after the folders, in its order; a folder of the same
    // name hides a PC/SC reader (the name could only reach one of them).
    for (auto& n : ksreader::PcscListReaders()) {
      if (!n.empty() && std::find(names.begin(), names.end(), n) == names.end()) {
        names.push_back(std::move(n));
      }
    }
    size_t needed = 1;  // the empty name that ends the list
    for (const auto& n : names) needed += n.size() + 1;
    if (count) *count = static_cast<uint32_t>(names.size());
    if (!buffer) {
      *length = static_cast<uint32_t>(needed);
      return VR_OK;
    }
    if (*length < needed) {
      *length = static_cast<uint32_t>(needed);
      return VR_BUFFER_TOO_SMALL;
    }
    char* p = buffer;
    for (const auto& n : names) {
      std::memcpy(p, n.c_str(), n.size() + 1);
      p += n.size() + 1;
    }
    *p = '\0';
    *length = static_cast<uint32_t>(needed);
    return VR_OK;
  });
}

VRESULT KSR_BXGetDevState(const char* reader, uint32_t* state) {
  return guarded([&]() -> VRESULT {
    if (!reader || !state || !*reader) return VR_GENERIC_ERROR;
    // A token in a folder is a virtual reader's: one look answers the
    // common case.
    const bool valid = softcard::IsValidReaderName(reader);
    if (valid && tokenPresent(softcard::ReaderImagePath(reader))) {
      *state = BX_STATE_PRESENT;
      return VR_OK;
    }
    if (valid && readerExists(reader)) {
      *state = kStateAbsent;
      return VR_OK;
    }
    const std::optional<bool> present = ksreader::PcscCardPresent(reader);
    if (!present) return VR_GENERIC_ERROR;
    *state = *present ? BX_STATE_PRESENT : kStateAbsent;
    return VR_OK;
  });
}

VRESULT KSR_BXSetDevChgFunc(const char* reader, BXDevChgFunc onInsert, BXDevChgFunc onRemove,
                            void* context, uint32_t /*reserved*/) {
  return guarded([&]() -> VRESULT {
    if (!reader || !*reader) return VR_GENERIC_ERROR;
    if (onInsert || onRemove) stopThreadsBeforeCryptoCleanup();
    if (std::strcmp(reader, kPnpReader) == 0) {
      // Only the insertion callback means anything here: "a reader came".
      {
        std::lock_guard<std::mutex> lock(g_pnpMutex);
        g_pnp = {onInsert, context};
      }
      if (!onInsert) return VR_OK;
      watcher().OnReaderAdded(readerAdded);
      ksreader::PcscOnReaderAdded(readerAdded);
      ksreader::PcscWatch();
      // Without a readers folder only pcscd's newcomers are reported; that
      // is still worth having.
      watcher().Watch();
      return VR_OK;
    }
    // "\\?Content?\<reader>": a folder reader tells of its token's image
    // written anew while the token stays in (the first callback); pcscd's
    // readers cannot tell.
    if (std::strncmp(reader, kContentPrefix, std::strlen(kContentPrefix)) == 0) {
      const std::string real = reader + std::strlen(kContentPrefix);
      if (!isVirtual(real.c_str())) return onInsert ? VR_GENERIC_ERROR : VR_OK;
      return watcher().RegisterContent(real, onInsert, context);
    }
    if (!onInsert && !onRemove) {
      if (softcard::IsValidReaderName(reader))
        watcher().Register(reader, nullptr, nullptr, nullptr);
      ksreader::PcscUnregister(reader);
      return VR_OK;
    }
    if (isVirtual(reader)) return watcher().Register(reader, onInsert, onRemove, context);
    if (!ksreader::PcscCardPresent(reader)) return VR_GENERIC_ERROR;  // no such reader
    return ksreader::PcscRegister(reader, onInsert, onRemove, context);
  });
}

VRESULT KSR_BXConnectDev(const char* reader, BXHANDLE* handle) {
  return guarded([&]() -> VRESULT {
    if (!handle) return VR_GENERIC_ERROR;
    *handle = nullptr;
    if (!reader || !*reader) return VR_GENERIC_ERROR;
    auto c = std::make_shared<Connection>();
    // A virtual reader's token is found by the transport itself; otherwise
    // a PC/SC reader with a card, or the transport's own answer (no token,
    // bad name).
    VRESULT r = KSC_Connect(reader, &c->chip);
    if (r != VR_OK && !isVirtual(reader) && ksreader::PcscCardPresent(reader).has_value()) {
      r = ksreader::PcscConnect(reader, c->card);
    }
    if (r != VR_OK) return r;
    std::lock_guard<std::mutex> lock(g_handleMutex);
    const uintptr_t id = g_nextHandle++;
    g_handles.emplace(id, std::move(c));
    *handle = reinterpret_cast<BXHANDLE>(id);
    return VR_OK;
  });
}

VRESULT KSR_BXBeginTransaction(BXHANDLE handle) {
  return guarded([&]() -> VRESULT {
    auto c = connection(handle);
    if (!c) return VR_BAD_HANDLE;
    return c->card ? c->card->Begin() : KSC_Begin(c->chip);
  });
}

VRESULT KSR_BXEndTransaction(BXHANDLE handle) {
  return guarded([&]() -> VRESULT {
    auto c = connection(handle);
    if (!c) return VR_BAD_HANDLE;
    return c->card ? c->card->End() : KSC_End(c->chip);
  });
}

VRESULT KSR_BXDisconnectDev(BXHANDLE handle) {
  return guarded([&]() -> VRESULT {
    std::shared_ptr<Connection> c;
    {
      std::lock_guard<std::mutex> lock(g_handleMutex);
      auto it = g_handles.find(reinterpret_cast<uintptr_t>(handle));
      if (it == g_handles.end()) return VR_BAD_HANDLE;
      c = std::move(it->second);
      g_handles.erase(it);
    }
    // The PC/SC connection closes when the last user lets go of it.
    return c->card ? VR_OK : KSC_Disconnect(c->chip);
  });
}

VRESULT KSR_BXTransmit(BXHANDLE handle, const uint8_t* command, uint32_t commandLength,
                       uint8_t* response, uint32_t* responseLength, uint16_t* sw) {
  return guarded([&]() -> VRESULT {
    auto c = connection(handle);
    if (!c) return VR_BAD_HANDLE;
    if (c->card) return c->card->Transmit(command, commandLength, response, responseLength, sw);
    return KSC_Transmit(c->chip, command, commandLength, response, responseLength, sw);
  });
}

}  // extern "C"

// Every definition has exactly the type that callers resolve it as.
#define BX_CHECK_TYPE(name, ret, params)                           \
  static_assert(std::is_same_v<decltype(&KSR_##name), PFN_##name>, \
                "KSR_" #name " has the wrong type");
BX_READER_ENTRY_POINTS(BX_CHECK_TYPE)
#undef BX_CHECK_TYPE
