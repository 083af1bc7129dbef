// The reader module (BXCommand.so, BXCommandLCD.so): virtual readers are the
// folders under the readers folder; a token is present while the folder holds
// its image. Commands go to the chip through the kscard transport.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/paths.h"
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
  for (fs::directory_iterator it(plat::ReadersDir(), ec), end; !ec && it != end;
       it.increment(ec)) {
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
    rootWd_ = ::inotify_add_watch(inotifyFd_, root_.c_str(),
                                  IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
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
    const int wd = ::inotify_add_watch(
        inotifyFd_, r.folder.c_str(),
        IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF |
            IN_ONLYDIR);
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

  void handleLocked(const inotify_event& e, std::vector<Call>& calls) {
    if (e.mask & IN_Q_OVERFLOW) {
      // Events were lost: look at every registered reader again.
      for (auto& [name, r] : regs_) {
        changeLocked(r, tokenPresent(r.folder / softcard::kImageFileName), calls);
      }
      return;
    }
    if (e.wd == rootWd_) {
      if (!e.len) return;
      auto it = regs_.find(e.name);
      if (it == regs_.end() || it->second.folder.parent_path() != root_) return;
      if (watchLocked(it->first, it->second)) {
        changeLocked(it->second, tokenPresent(it->second.folder / softcard::kImageFileName),
                     calls);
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
    if (e.mask & (IN_CREATE | IN_MOVED_TO)) changeLocked(*r, true, calls);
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
      try {
        std::lock_guard<std::mutex> lock(m_);
        for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
          const auto* e = reinterpret_cast<const inotify_event*>(buffer + off);
          handleLocked(*e, calls);
          off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
      } catch (...) {
        // Out of memory: keep watching; what was collected is still delivered.
      }
      // Outside the lock, so a callback may call back into the module.
      for (const Call& c : calls) c.function(c.context);
    }
  }

  std::mutex m_;
  std::map<std::string, Registration> regs_;
  std::map<int, std::string> wdReaders_;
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

__attribute__((destructor)) void stopWatcherOnUnload() {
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

VRESULT BXListReaders(char* buffer, uint32_t* length, uint32_t* count) {
  return guarded([&]() -> VRESULT {
    if (!length) return VR_GENERIC_ERROR;
    const std::vector<std::string> names = listReaders();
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

VRESULT BXGetDevState(const char* reader, uint32_t* state) {
  return guarded([&]() -> VRESULT {
    if (!reader || !state || !softcard::IsValidReaderName(reader)) return VR_GENERIC_ERROR;
    if (!readerExists(reader)) return VR_GENERIC_ERROR;
    *state = tokenPresent(softcard::ReaderImagePath(reader)) ? BX_STATE_PRESENT : kStateAbsent;
    return VR_OK;
  });
}

VRESULT BXSetDevChgFunc(const char* reader, BXDevChgFunc onInsert, BXDevChgFunc onRemove,
                        void* context, uint32_t /*reserved*/) {
  return guarded([&]() -> VRESULT {
    if (!reader || !softcard::IsValidReaderName(reader)) return VR_GENERIC_ERROR;
    if ((onInsert || onRemove) && !readerExists(reader)) return VR_GENERIC_ERROR;
    return watcher().Register(reader, onInsert, onRemove, context);
  });
}

VRESULT BXConnectDev(const char* reader, BXHANDLE* handle) { return KSC_Connect(reader, handle); }
VRESULT BXBeginTransaction(BXHANDLE handle) { return KSC_Begin(handle); }
VRESULT BXEndTransaction(BXHANDLE handle) { return KSC_End(handle); }
VRESULT BXDisconnectDev(BXHANDLE handle) { return KSC_Disconnect(handle); }

VRESULT BXTransmit(BXHANDLE handle, const uint8_t* command, uint32_t commandLength,
                   uint8_t* response, uint32_t* responseLength, uint16_t* sw) {
  return KSC_Transmit(handle, command, commandLength, response, responseLength, sw);
}

}  // extern "C"

// Every definition has exactly the type that callers resolve it as.
#define BX_CHECK_TYPE(name, ret, params) \
  static_assert(std::is_same_v<decltype(&name), PFN_##name>, #name " has the wrong type");
BX_READER_ENTRY_POINTS(BX_CHECK_TYPE)
#undef BX_CHECK_TYPE
