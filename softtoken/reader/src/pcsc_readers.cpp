#include "pcsc_readers.h"

#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/thread_state.h"

namespace ksreader {
namespace {

constexpr const char* kPnpReader = "\\\\?PnP?\\Notification";
// Room for an extended-length answer and its status word.
constexpr DWORD kReceiveCapacity = 65536 + 2;
// How often a stopped pcscd is looked for again: soon after it went, then
// less often, so a machine without pcscd is not kept awake by us. Each
// wake-up of an idle program costs more than what it then does.
constexpr auto kFirstReconnect = std::chrono::milliseconds(250);
constexpr auto kLongestReconnect = std::chrono::milliseconds(2000);
// The longest wait for a change; it only bounds the delay after a cancel
// that came before the wait began (see run()), and wakes pcscd too.
constexpr DWORD kWaitLimitMs = 5000;

// Results that mean the daemon (or our link to it) is gone.
bool serviceLost(LONG rv) {
  return rv == SCARD_E_NO_SERVICE || rv == SCARD_E_SERVICE_STOPPED ||
         rv == SCARD_E_INVALID_HANDLE || rv == SCARD_F_COMM_ERROR ||
         rv == SCARD_E_NO_READERS_AVAILABLE || rv == SCARD_E_READER_UNAVAILABLE;
}

bool cardPresent(DWORD eventState) {
  return (eventState & SCARD_STATE_PRESENT) &&
         !(eventState &
           (SCARD_STATE_MUTE | SCARD_STATE_UNKNOWN | SCARD_STATE_UNAVAILABLE | SCARD_STATE_IGNORE));
}

std::vector<std::string> listWith(SCARDCONTEXT ctx, LONG& rv) {
  std::vector<std::string> names;
  DWORD length = 0;
  rv = SCardListReaders(ctx, nullptr, nullptr, &length);
  if (rv == SCARD_E_NO_READERS_AVAILABLE) {
    rv = SCARD_S_SUCCESS;
    return names;
  }
  if (rv != SCARD_S_SUCCESS) return names;
  std::string buffer(length, '\0');
  rv = SCardListReaders(ctx, nullptr, buffer.data(), &length);
  if (rv == SCARD_E_NO_READERS_AVAILABLE) {
    rv = SCARD_S_SUCCESS;
    return names;
  }
  if (rv != SCARD_S_SUCCESS) return names;
  buffer.resize(std::min<size_t>(length, buffer.size()));
  for (size_t at = 0; at < buffer.size() && buffer[at];) {
    const size_t end = buffer.find('\0', at);
    names.push_back(buffer.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return names;
}

// The context that answers listing and presence queries, made again when
// pcscd went away and came back.
class QueryContext {
 public:
  ~QueryContext() { dropLocked(); }

  template <typename F>
  LONG With(F&& f) {
    std::lock_guard<std::mutex> lock(m_);
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!ctx_) {
        SCARDCONTEXT c = 0;
        const LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &c);
        if (rv != SCARD_S_SUCCESS) return rv;
        ctx_ = c;
      }
      const LONG rv = f(ctx_);
      if (!serviceLost(rv) || rv == SCARD_E_NO_READERS_AVAILABLE) return rv;
      dropLocked();  // a restarted pcscd needs a new context
    }
    return SCARD_E_NO_SERVICE;
  }

 private:
  void dropLocked() {
    if (ctx_) SCardReleaseContext(ctx_);
    ctx_ = 0;
  }
  std::mutex m_;
  SCARDCONTEXT ctx_ = 0;
};

QueryContext& queries() {
  static QueryContext q;  // its context is released when the module unloads
  return q;
}

// --- connections -----------------------------------------------------------

class Card final : public PcscCard {
 public:
  Card(SCARDCONTEXT ctx, SCARDHANDLE h, DWORD protocol) : ctx_(ctx), h_(h), protocol_(protocol) {}

  ~Card() override {
    if (depth_ > 0) SCardEndTransaction(h_, SCARD_LEAVE_CARD);
    // A connection that verified a credential resets the card, so no
    // verification of ours outlives it (as a virtual token forgets it when
    // its handle is closed). Any other leaves the card as it is: a reset
    // would log out every other program that uses the token.
    SCardDisconnect(h_, verified_ ? SCARD_RESET_CARD : SCARD_LEAVE_CARD);
    SCardReleaseContext(ctx_);
  }

  VRESULT Begin() override {
    std::lock_guard<std::mutex> lock(m_);
    if (depth_ > 0) {
      ++depth_;
      return VR_OK;
    }
    LONG rv = SCardBeginTransaction(h_);
    if (rv == SCARD_W_RESET_CARD && reconnect()) rv = SCardBeginTransaction(h_);
    if (rv != SCARD_S_SUCCESS) return mapError(rv);
    depth_ = 1;
    return VR_OK;
  }

  VRESULT End() override {
    std::lock_guard<std::mutex> lock(m_);
    if (depth_ == 0) return VR_GENERIC_ERROR;
    if (--depth_ > 0) return VR_OK;
    const LONG rv = SCardEndTransaction(h_, SCARD_LEAVE_CARD);
    return rv == SCARD_S_SUCCESS ? VR_OK : mapError(rv);
  }

  VRESULT Transmit(const uint8_t* command, uint32_t commandLength, uint8_t* response,
                   uint32_t* responseLength, uint16_t* sw) override {
    if (!command || commandLength < 4 || !responseLength || !sw ||
        (!response && *responseLength > 0)) {
      return VR_GENERIC_ERROR;
    }
    std::lock_guard<std::mutex> lock(m_);
    // VERIFY, CHANGE REFERENCE DATA, RESET RETRY COUNTER: this connection
    // may have left a verification on the card.
    if (command[1] == 0x20 || command[1] == 0x24 || command[1] == 0x2C) verified_ = true;
    std::vector<uint8_t> apdu(command, command + commandLength);
    const bool t0 = protocol_ == SCARD_PROTOCOL_T0;
    // T=0 carries a case 4 command without its Le; the card answers 61xx.
    if (t0 && apdu.size() > 5 && apdu[4] != 0 && apdu.size() == 5u + apdu[4] + 1u) apdu.pop_back();

    std::vector<uint8_t> data;
    uint16_t status = 0;
    std::vector<uint8_t> answer;
    VRESULT r = exchange(apdu, answer, status);
    if (r != VR_OK) return r;
    if ((status >> 8) == 0x6C && apdu.size() == 5) {
      // Wrong Le: the card says how many bytes it has; ask again for those.
      apdu[4] = static_cast<uint8_t>(status & 0xFF);
      r = exchange(apdu, answer, status);
      if (r != VR_OK) return r;
    }
    data = std::move(answer);
    // Data waiting: GET RESPONSE until the card has no more (bounded, in
    // case a faulty card never stops).
    for (int round = 0; (status >> 8) == 0x61 && round < 512; ++round) {
      const uint8_t getResponse[5] = {static_cast<uint8_t>(apdu[0] & 0x03), 0xC0, 0x00, 0x00,
                                      static_cast<uint8_t>(status & 0xFF)};
      r = exchange(std::vector<uint8_t>(getResponse, getResponse + 5), answer, status);
      if (r != VR_OK) return r;
      data.insert(data.end(), answer.begin(), answer.end());
      if (data.size() > kReceiveCapacity) return VR_TRANSPORT_ERROR;
    }
    *sw = status;
    if (data.size() > *responseLength) {
      *responseLength = static_cast<uint32_t>(data.size());
      return VR_BUFFER_TOO_SMALL;
    }
    if (!data.empty()) std::memcpy(response, data.data(), data.size());
    *responseLength = static_cast<uint32_t>(data.size());
    return VR_OK;
  }

 private:
  bool reconnect() {
    DWORD protocol = 0;
    const LONG rv = SCardReconnect(h_, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                                   SCARD_LEAVE_CARD, &protocol);
    if (rv != SCARD_S_SUCCESS) return false;
    protocol_ = protocol;
    return true;
  }

  static VRESULT mapError(LONG rv) {
    switch (rv) {
      case SCARD_E_INSUFFICIENT_BUFFER:
        return VR_BUFFER_TOO_SMALL;
      case SCARD_E_INVALID_PARAMETER:
      case SCARD_E_INVALID_VALUE:
        return VR_GENERIC_ERROR;
      default:
        // Removed, reset, pcscd gone, unresponsive: the command did not reach
        // the token, or its answer did not come back.
        return VR_TRANSPORT_ERROR;
    }
  }

  // One exchange; splits the status word off the answer.
  VRESULT exchange(const std::vector<uint8_t>& apdu, std::vector<uint8_t>& answer, uint16_t& sw) {
    answer.assign(kReceiveCapacity, 0);
    DWORD length = kReceiveCapacity;
    const SCARD_IO_REQUEST* pci = protocol_ == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    LONG rv = SCardTransmit(h_, pci, apdu.data(), static_cast<DWORD>(apdu.size()), nullptr,
                            answer.data(), &length);
    if (rv == SCARD_W_RESET_CARD && depth_ == 0 && reconnect()) {
      // Another program reset the card between our transactions; our own
      // state on it went with the reset, so carrying on is safe.
      pci = protocol_ == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
      length = kReceiveCapacity;
      rv = SCardTransmit(h_, pci, apdu.data(), static_cast<DWORD>(apdu.size()), nullptr,
                         answer.data(), &length);
    }
    if (rv != SCARD_S_SUCCESS) return mapError(rv);
    if (length < 2 || length > kReceiveCapacity) return VR_TRANSPORT_ERROR;
    sw = static_cast<uint16_t>(answer[length - 2] << 8 | answer[length - 1]);
    answer.resize(length - 2);
    return VR_OK;
  }

  std::mutex m_;
  SCARDCONTEXT ctx_;
  SCARDHANDLE h_;
  DWORD protocol_;
  int depth_ = 0;
  bool verified_ = false;
};

// --- change monitor --------------------------------------------------------

class Monitor {
 public:
  ~Monitor() { Stop(); }

  VRESULT Register(const std::string& reader, BXDevChgFunc onInsert, BXDevChgFunc onRemove,
                   void* context) {
    std::lock_guard<std::mutex> lock(m_);
    if (!startLocked()) return VR_GENERIC_ERROR;
    Registration& r = regs_[reader];
    r.onInsert = onInsert;
    r.onRemove = onRemove;
    r.context = context;
    // Registration happens after the caller asked for the state, so changes
    // from here on are news.
    r.present = PcscCardPresent(reader).value_or(false);
    r.known = SCARD_STATE_UNAWARE;
    wakeLocked();
    return VR_OK;
  }

  void Unregister(const std::string& reader) {
    std::lock_guard<std::mutex> lock(m_);
    if (regs_.erase(reader)) wakeLocked();
  }

  void OnReaderAdded(std::function<void()> notify) {
    std::lock_guard<std::mutex> lock(m_);
    readerAdded_ = std::move(notify);
  }

  void Watch() {
    std::lock_guard<std::mutex> lock(m_);
    startLocked();
  }

  void Stop() {
    std::thread thread;
    {
      std::lock_guard<std::mutex> lock(m_);
      stopping_ = true;
      wakeLocked();
      thread = std::move(thread_);
    }
    cv_.notify_all();
    if (!thread.joinable()) return;
    // Unloaded from inside a callback: the thread cannot wait for itself.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
      return;
    }
    thread.join();
  }

 private:
  struct Registration {
    BXDevChgFunc onInsert = nullptr;
    BXDevChgFunc onRemove = nullptr;
    void* context = nullptr;
    bool present = false;
    DWORD known = SCARD_STATE_UNAWARE;  // last event state pcscd gave us
  };
  struct Call {
    BXDevChgFunc function;
    void* context;
  };

  bool startLocked() {
    if (thread_.joinable()) return true;
    stopping_ = false;
    try {
      thread_ = std::thread([this] { run(); });
    } catch (...) {
      return false;
    }
    return true;
  }

  // Makes the monitor look at its registrations again.
  void wakeLocked() {
    dirty_ = true;
    if (ctx_) SCardCancel(ctx_);
    cv_.notify_all();
  }

  void changeLocked(Registration& r, bool present, std::vector<Call>& calls) {
    if (r.present == present) return;
    r.present = present;
    BXDevChgFunc f = present ? r.onInsert : r.onRemove;
    if (f) calls.push_back({f, r.context});
  }

  static void deliver(const std::vector<Call>& calls) {
    if (calls.empty()) return;
    for (const Call& c : calls) c.function(c.context);
    // The callbacks read tokens (certificates, through OpenSSL) on this
    // thread, which ends only when the library is unloaded.
    plat::ReleaseThreadCryptoState();
  }

  // pcscd is gone: every token it served counts as removed.
  void lostLocked(std::vector<Call>& calls) {
    if (ctx_) SCardReleaseContext(ctx_);
    ctx_ = 0;
    readers_.clear();
    for (auto& [name, r] : regs_) {
      changeLocked(r, false, calls);
      r.known = SCARD_STATE_UNAWARE;
    }
  }

  void run() {
    DWORD pnpKnown = SCARD_STATE_UNAWARE;
    for (;;) {
      std::vector<Call> calls;
      bool added = false;
      std::vector<SCARD_READERSTATE> states;
      std::vector<std::string> names;  // keeps the szReader pointers alive
      SCARDCONTEXT ctx = 0;
      {
        std::unique_lock<std::mutex> lock(m_);
        if (stopping_) break;
        if (!ctx_) {
          SCARDCONTEXT c = 0;
          if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &c) != SCARD_S_SUCCESS) {
            dirty_ = false;
            cv_.wait_for(lock, reconnect_, [this] { return stopping_ || dirty_; });
            reconnect_ = std::min(reconnect_ * 2, kLongestReconnect);
            continue;
          }
          reconnect_ = kFirstReconnect;
          ctx_ = c;
          pnpKnown = SCARD_STATE_UNAWARE;
          dirty_ = true;
        }
        if (dirty_) {
          LONG rv = SCARD_S_SUCCESS;
          std::vector<std::string> now = listWith(ctx_, rv);
          if (serviceLost(rv)) {
            lostLocked(calls);
          } else {
            for (const auto& n : now) {
              if (std::find(readers_.begin(), readers_.end(), n) == readers_.end()) added = true;
            }
            readers_ = std::move(now);
            for (auto& [name, r] : regs_) {
              if (std::find(readers_.begin(), readers_.end(), name) == readers_.end()) {
                changeLocked(r, false, calls);  // unplugged
                r.known = SCARD_STATE_UNAWARE;
              }
            }
          }
          dirty_ = false;
        }
        if (ctx_) {
          for (const auto& [name, r] : regs_) {
            if (std::find(readers_.begin(), readers_.end(), name) != readers_.end()) {
              names.push_back(name);
            }
          }
          names.push_back(kPnpReader);
          for (const auto& n : names) {
            SCARD_READERSTATE s{};
            s.szReader = n.c_str();
            s.dwCurrentState = n == kPnpReader ? pnpKnown : regs_[n].known;
            states.push_back(s);
          }
          ctx = ctx_;
        }
      }
      if (added) {
        std::function<void()> notify;
        {
          std::lock_guard<std::mutex> lock(m_);
          notify = readerAdded_;
        }
        if (notify) {
          notify();
          plat::ReleaseThreadCryptoState();
        }
      }
      deliver(calls);
      calls.clear();
      if (!ctx) continue;

      // Woken by SCardCancel when registrations change; the time-out only
      // bounds the delay when a cancel slipped in before the wait began.
      const LONG rv =
          SCardGetStatusChange(ctx, kWaitLimitMs, states.data(), static_cast<DWORD>(states.size()));
      std::unique_lock<std::mutex> lock(m_);
      if (rv == SCARD_E_CANCELLED || rv == SCARD_E_TIMEOUT) continue;
      if (rv == SCARD_E_UNKNOWN_READER) {
        dirty_ = true;  // a reader went between listing and waiting
        continue;
      }
      if (rv != SCARD_S_SUCCESS) {
        lostLocked(calls);
        lock.unlock();
        deliver(calls);
        // Not too eager: a daemon that answers but refuses us must not spin.
        lock.lock();
        cv_.wait_for(lock, kFirstReconnect, [this] { return stopping_; });
        continue;
      }
      for (const SCARD_READERSTATE& s : states) {
        if (!(s.dwEventState & SCARD_STATE_CHANGED)) continue;
        const DWORD event = s.dwEventState & ~SCARD_STATE_CHANGED;
        if (s.szReader == names.back().c_str()) {
          pnpKnown = event;
          dirty_ = true;  // readers came or went
          continue;
        }
        auto it = regs_.find(s.szReader);
        if (it == regs_.end()) continue;
        Registration& r = it->second;
        const bool present = cardPresent(event);
        // The upper half counts card events: a token pulled and put back
        // between two looks is still a removal and an insertion.
        if (present && r.present && r.known != SCARD_STATE_UNAWARE &&
            (r.known >> 16) != (event >> 16)) {
          changeLocked(r, false, calls);
        }
        changeLocked(r, present, calls);
        r.known = event;
        if (event & (SCARD_STATE_UNKNOWN | SCARD_STATE_IGNORE)) dirty_ = true;
      }
      lock.unlock();
      deliver(calls);
    }
    std::lock_guard<std::mutex> lock(m_);
    if (ctx_) SCardReleaseContext(ctx_);
    ctx_ = 0;
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::string, Registration> regs_;
  std::vector<std::string> readers_;
  std::function<void()> readerAdded_;
  SCARDCONTEXT ctx_ = 0;
  bool dirty_ = false;
  bool stopping_ = false;
  // The wait before pcscd is looked for again (kFirstReconnect..kLongestReconnect).
  std::chrono::milliseconds reconnect_ = kFirstReconnect;
  std::thread thread_;
};

std::mutex g_monitorMutex;
Monitor* g_monitor = nullptr;

Monitor& monitor() {
  std::lock_guard<std::mutex> lock(g_monitorMutex);
  if (!g_monitor) g_monitor = new Monitor;
  return *g_monitor;
}

}  // namespace

std::vector<std::string> PcscListReaders() {
  std::vector<std::string> names;
  queries().With([&](SCARDCONTEXT ctx) {
    LONG rv = SCARD_S_SUCCESS;
    names = listWith(ctx, rv);
    return rv;
  });
  return names;
}

std::optional<bool> PcscCardPresent(const std::string& reader) {
  std::optional<bool> present;
  queries().With([&](SCARDCONTEXT ctx) {
    SCARD_READERSTATE s{};
    s.szReader = reader.c_str();
    s.dwCurrentState = SCARD_STATE_UNAWARE;
    const LONG rv = SCardGetStatusChange(ctx, 0, &s, 1);
    if (rv == SCARD_S_SUCCESS && !(s.dwEventState & (SCARD_STATE_UNKNOWN | SCARD_STATE_IGNORE))) {
      present = cardPresent(s.dwEventState);
    }
    return rv;
  });
  return present;
}

VRESULT PcscConnect(const std::string& reader, std::unique_ptr<PcscCard>& card) {
  SCARDCONTEXT ctx = 0;
  if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS) {
    return VR_GENERIC_ERROR;  // no pcscd: no such reader
  }
  SCARDHANDLE h = 0;
  DWORD protocol = 0;
  const LONG rv = SCardConnect(ctx, reader.c_str(), SCARD_SHARE_SHARED,
                               SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &h, &protocol);
  if (rv != SCARD_S_SUCCESS) {
    SCardReleaseContext(ctx);
    if (rv == SCARD_E_NO_SMARTCARD || rv == SCARD_W_REMOVED_CARD) return VR_NO_TOKEN;
    if (rv == SCARD_E_UNKNOWN_READER || serviceLost(rv)) return VR_GENERIC_ERROR;
    return VR_TRANSPORT_ERROR;
  }
  try {
    card = std::make_unique<Card>(ctx, h, protocol);
  } catch (...) {
    SCardDisconnect(h, SCARD_LEAVE_CARD);
    SCardReleaseContext(ctx);
    return VR_GENERIC_ERROR;
  }
  return VR_OK;
}

VRESULT PcscRegister(const std::string& reader, BXDevChgFunc onInsert, BXDevChgFunc onRemove,
                     void* context) {
  return monitor().Register(reader, onInsert, onRemove, context);
}

void PcscUnregister(const std::string& reader) { monitor().Unregister(reader); }

void PcscOnReaderAdded(std::function<void()> notify) { monitor().OnReaderAdded(std::move(notify)); }

void PcscWatch() { monitor().Watch(); }

void PcscStop() {
  Monitor* m;
  {
    std::lock_guard<std::mutex> lock(g_monitorMutex);
    m = g_monitor;
    g_monitor = nullptr;
  }
  if (m) {
    m->Stop();
    delete m;
  }
}

}  // namespace ksreader
