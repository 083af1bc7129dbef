// Sessions of the transport: each handle is a heap object found through a
// table of live handles, so a stale or invented handle is refused instead of
// being followed.
#include "softcard/transport.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "softcard/chip.h"
#include "softcard/reader_folder.h"
#include "softcard/token_image.h"

namespace softcard {
namespace {

namespace fs = std::filesystem;

std::atomic<int64_t> g_lockWaitMs{kDefaultLockWaitMs};

// Why the last call of this thread failed in the transport, for KSC_LastFailure.
thread_local std::string t_lastFailure;

void noteFailure(std::string text) { t_lastFailure = std::move(text); }

struct Session {
  std::mutex m;
  fs::path folder;
  fs::path image;
  fs::path press;
  std::array<uint8_t, 8> identity{};
  int lockFd = -1;
  int depth = 0;
  std::optional<TokenImage> cached;  // the image while a transaction runs
  dev_t dev = 0;
  ino_t ino = 0;
  ChipSession chip;

  ~Session() { unlock(); }

  bool lock() {
    if (lockFd >= 0) return true;
    // The folder, not the image, carries the lock: the image is replaced by
    // rename on every write, the folder stays.
    lockFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lockFd < 0) {
      noteFailure(std::string("cannot open the reader folder: ") + std::strerror(errno));
      return false;
    }
    // A holder that was stopped or hangs must not block every other user of
    // the token for ever: wait a bounded time, then give up with the reason.
    const int64_t waitMs = g_lockWaitMs.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    auto pause = std::chrono::milliseconds(1);
    while (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) {
        noteFailure(std::string("cannot lock the token: ") + std::strerror(errno));
        unlock();
        return false;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        noteFailure("token busy: another process has held its lock for more than " +
                    std::to_string(waitMs) + " ms");
        unlock();
        return false;
      }
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
    return true;
  }

  void unlock() {
    if (lockFd >= 0) {
      ::flock(lockFd, LOCK_UN);
      ::close(lockFd);
      lockFd = -1;
    }
  }

  bool fileIdentity(dev_t& d, ino_t& i) const {
    struct stat st {};
    if (::stat(image.c_str(), &st) != 0) return false;
    d = st.st_dev;
    i = st.st_ino;
    return true;
  }

  // Loads the image and checks it is still the token this handle connected to.
  // The file noted is the one read, not whatever the path names a moment later.
  VRESULT load(TokenImage& out) {
    ImageFileId file;
    const LoadStatus status = LoadImageFile(image, out, nullptr, &file);
    if (status == LoadStatus::Missing) return VR_TRANSPORT_ERROR;
    if (status != LoadStatus::Ok) return VR_TRANSPORT_ERROR;
    if (out.hwSerial != identity) return VR_TRANSPORT_ERROR;  // another token now
    dev = static_cast<dev_t>(file.dev);
    ino = static_cast<ino_t>(file.ino);
    return VR_OK;
  }

  VRESULT save(const TokenImage& im) {
    // A token pulled out while a command ran stays out.
    struct stat st {};
    if (::stat(image.c_str(), &st) != 0) {
      noteFailure("the token was removed");
      return VR_TRANSPORT_ERROR;
    }
    std::string why;
    if (!SaveImageFile(image, im, &why)) {
      noteFailure(why);
      return VR_TRANSPORT_ERROR;
    }
    if (!fileIdentity(dev, ino)) return VR_TRANSPORT_ERROR;
    return VR_OK;
  }
};

std::function<int64_t()>& clockFunction() {
  static std::function<int64_t()> clock;
  return clock;
}

std::mutex& clockMutex() {
  static std::mutex m;
  return m;
}

int64_t transportNow() {
  std::lock_guard<std::mutex> lock(clockMutex());
  return clockFunction() ? clockFunction()() : WallClockMs();
}

std::mutex g_tableMutex;
std::map<uintptr_t, std::shared_ptr<Session>> g_sessions;
uintptr_t g_nextId = 0x1000;

std::shared_ptr<Session> find(BXHANDLE handle) {
  std::lock_guard<std::mutex> lock(g_tableMutex);
  auto it = g_sessions.find(reinterpret_cast<uintptr_t>(handle));
  return it == g_sessions.end() ? nullptr : it->second;
}

VRESULT connectPaths(fs::path folder, fs::path image, fs::path press, BXHANDLE* handle) {
  auto s = std::make_shared<Session>();
  s->folder = std::move(folder);
  s->image = std::move(image);
  s->press = std::move(press);
  // Which token this is; every command loads the image under the lock and
  // compares, so another token put in meanwhile is refused.
  const LoadStatus status = ImageSerial(s->image, s->identity);
  if (status == LoadStatus::Missing) return VR_NO_TOKEN;
  if (status != LoadStatus::Ok) return VR_TRANSPORT_ERROR;
  std::lock_guard<std::mutex> lock(g_tableMutex);
  const uintptr_t id = g_nextId++;
  g_sessions.emplace(id, std::move(s));
  *handle = reinterpret_cast<BXHANDLE>(id);
  return VR_OK;
}

VRESULT connect(const char* reader, BXHANDLE* handle) {
  if (!handle) return VR_GENERIC_ERROR;
  *handle = nullptr;
  if (!reader || !IsValidReaderName(reader)) return VR_GENERIC_ERROR;
  return connectPaths(ReaderFolder(reader), ReaderImagePath(reader), ReaderPressPath(reader),
                      handle);
}

VRESULT connectImage(const char* imagePath, BXHANDLE* handle) {
  if (!handle) return VR_GENERIC_ERROR;
  *handle = nullptr;
  if (!imagePath || !*imagePath) return VR_GENERIC_ERROR;
  const fs::path image = fs::absolute(imagePath);
  const fs::path folder = image.parent_path();
  return connectPaths(folder, image, folder / kPressFileName, handle);
}

VRESULT begin(BXHANDLE handle) {
  auto s = find(handle);
  if (!s) return VR_BAD_HANDLE;
  std::lock_guard<std::mutex> guard(s->m);
  if (s->depth > 0) {
    ++s->depth;
    return VR_OK;
  }
  if (!s->lock()) return VR_TRANSPORT_ERROR;
  TokenImage im;
  const VRESULT r = s->load(im);
  if (r != VR_OK) {
    s->unlock();
    return r;
  }
  s->cached = std::move(im);
  s->depth = 1;
  s->chip.inTransaction = true;
  s->chip.buttonConfirmed = false;
  return VR_OK;
}

void finishTransaction(Session& s) {
  s.depth = 0;
  s.cached.reset();
  s.chip.inTransaction = false;
  s.chip.buttonConfirmed = false;
  s.unlock();
}

VRESULT end(BXHANDLE handle) {
  auto s = find(handle);
  if (!s) return VR_BAD_HANDLE;
  std::lock_guard<std::mutex> guard(s->m);
  if (s->depth == 0) return VR_GENERIC_ERROR;
  if (--s->depth == 0) finishTransaction(*s);
  return VR_OK;
}

VRESULT disconnect(BXHANDLE handle) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard<std::mutex> lock(g_tableMutex);
    auto it = g_sessions.find(reinterpret_cast<uintptr_t>(handle));
    if (it == g_sessions.end()) return VR_BAD_HANDLE;
    s = std::move(it->second);
    g_sessions.erase(it);
  }
  std::lock_guard<std::mutex> guard(s->m);
  if (s->depth > 0) finishTransaction(*s);
  s->chip.Forget();
  return VR_OK;
}

VRESULT transmit(BXHANDLE handle, const uint8_t* command, uint32_t commandLength, uint8_t* response,
                 uint32_t* responseLength, uint16_t* sw) {
  auto s = find(handle);
  if (!s) return VR_BAD_HANDLE;
  if (!command || !responseLength || !sw || (!response && *responseLength > 0)) {
    return VR_GENERIC_ERROR;
  }
  std::lock_guard<std::mutex> guard(s->m);
  const bool inTransaction = s->depth > 0;
  // Outside a transaction the command takes the lock for itself.
  TokenImage single;
  TokenImage* im = nullptr;
  if (inTransaction) {
    dev_t d;
    ino_t i;
    if (!s->fileIdentity(d, i)) return VR_TRANSPORT_ERROR;  // token removed
    if (!s->cached || d != s->dev || i != s->ino) {
      // Replaced behind our back (tokenctl insert): reload and check it.
      TokenImage fresh;
      const VRESULT r = s->load(fresh);
      if (r != VR_OK) return r;
      s->cached = std::move(fresh);
    }
    im = &*s->cached;
  } else {
    if (!s->lock()) return VR_TRANSPORT_ERROR;
    const VRESULT r = s->load(single);
    if (r != VR_OK) {
      s->unlock();
      return r;
    }
    im = &single;
  }
  ChipEnvironment env;
  env.nowMs = transportNow;
  Session& session = *s;
  env.storeBeforeCompare = [&session](const TokenImage& image) {
    return session.save(image) == VR_OK;
  };
  const fs::path press = s->press;
  env.takeButtonPress = [press] { return ::unlink(press.c_str()) == 0; };
  ChipAnswer answer = ProcessApdu(*im, s->chip, command, commandLength, env);
  VRESULT result = VR_OK;
  if (answer.storeFailed) {
    noteFailure("cannot store the retry counter: the PIN was not checked");
    result = VR_TRANSPORT_ERROR;
  } else if (answer.imageChanged) {
    result = s->save(*im);
  }
  if (result != VR_OK) {
    // What the chip believes now was not stored: forget it, verifications included.
    s->chip.Forget();
  }
  if (answer.sw == SW_NO_DIAGNOSIS || result != VR_OK)
    s->cached.reset();  // reread before the next command
  if (!inTransaction) s->unlock();
  if (result != VR_OK) return result;
  *sw = answer.sw;
  if (answer.data.size() > *responseLength) {
    *responseLength = static_cast<uint32_t>(answer.data.size());
    return VR_BUFFER_TOO_SMALL;
  }
  if (!answer.data.empty()) std::memcpy(response, answer.data.data(), answer.data.size());
  *responseLength = static_cast<uint32_t>(answer.data.size());
  return VR_OK;
}

template <typename F>
VRESULT guarded(F&& f) {
  try {
    t_lastFailure.clear();
    return f();
  } catch (...) {
    return VR_TRANSPORT_ERROR;
  }
}

}  // namespace

void SetTransportLockWait(int64_t milliseconds) {
  g_lockWaitMs.store(milliseconds < 0 ? kDefaultLockWaitMs : milliseconds);
}

void SetTransportClock(std::function<int64_t()> clock) {
  std::lock_guard<std::mutex> lock(clockMutex());
  clockFunction() = std::move(clock);
}

}  // namespace softcard

extern "C" {

VRESULT KSC_Connect(const char* reader, BXHANDLE* handle) {
  return softcard::guarded([&] { return softcard::connect(reader, handle); });
}

VRESULT KSC_ConnectImage(const char* imagePath, BXHANDLE* handle) {
  return softcard::guarded([&] { return softcard::connectImage(imagePath, handle); });
}

VRESULT KSC_Begin(BXHANDLE handle) {
  return softcard::guarded([&] { return softcard::begin(handle); });
}

VRESULT KSC_End(BXHANDLE handle) {
  return softcard::guarded([&] { return softcard::end(handle); });
}

VRESULT KSC_Disconnect(BXHANDLE handle) {
  return softcard::guarded([&] { return softcard::disconnect(handle); });
}

VRESULT KSC_Transmit(BXHANDLE handle, const uint8_t* command, uint32_t commandLength,
                     uint8_t* response, uint32_t* responseLength, uint16_t* sw) {
  return softcard::guarded([&] {
    return softcard::transmit(handle, command, commandLength, response, responseLength, sw);
  });
}

const char* KSC_LastFailure(void) { return softcard::t_lastFailure.c_str(); }

}  // extern "C"
