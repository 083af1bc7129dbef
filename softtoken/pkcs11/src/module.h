// The module's state shared by its call groups (slots.cpp, sessions.cpp,
// objects.cpp, crypto.cpp): slots, sessions, their operations, and the
// helpers every entry point uses. One module-wide lock serialises the calls;
// only C_WaitForSlotEvent waits outside it.
#pragma once

#include <p11-kit/pkcs11.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "card.h"
#include "mechanisms.h"
#include "platform/secure.h"
#include "reader_library.h"

namespace kp11 {

constexpr size_t kMaxSlots = 64;

// Blank-padded copy into a fixed PKCS#11 text field.
template <size_t N>
void pad(CK_UTF8CHAR (&field)[N], const std::string& text) {
  std::memset(field, ' ', N);
  std::memcpy(field, text.data(), std::min(N, text.size()));
}

enum class Login { None, User, SO };

struct Slot {
  std::string reader;
  std::atomic<uint64_t> changes{0};  // bumped by the reader library's callbacks
  uint64_t seen = 0;                 // changes when we last looked
  bool watched = false;              // our callbacks are registered (this C_Initialize)
  bool lastPresent = false;          // without callbacks: presence when last polled
  std::unique_ptr<Card> card;
  Login login = Login::None;
  bool objectsLoaded = false;
  std::vector<TokenObject> objects;  // the token's and this process's session objects
  Directory directory;               // the module's records on the token, as last read
  CK_OBJECT_HANDLE nextSessionObject = 0;
  bool userLoggedIn() const { return login == Login::User; }
};

// A sign, verify, decrypt or digest operation of a session.
struct Operation {
  bool active = false;
  const Mechanism* mechanism = nullptr;
  CK_OBJECT_HANDLE key = 0;
  uint8_t keyRef = 0;
  size_t outputSize = 0;      // signature or plaintext bound
  std::vector<uint8_t> data;  // input of the mechanisms that take it whole
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> digest{nullptr, EVP_MD_CTX_free};
  std::vector<uint8_t> publicKey;  // verify: the key's SubjectPublicKeyInfo
  ChipAlgorithm chip{};            // the parameters as the chip takes them
  bool multiPart = false;
  bool done = false;  // decrypt: `result` holds the plaintext not yet handed out
  plat::SecureBytes result;

  void Reset() {
    active = false;
    mechanism = nullptr;
    if (!data.empty()) OPENSSL_cleanse(data.data(), data.size());
    data.clear();
    digest.reset();
    publicKey.clear();
    multiPart = false;
    done = false;
    result.clear();
    result.shrink_to_fit();
  }
};

struct Session {
  CK_SLOT_ID slot = 0;
  CK_FLAGS flags = 0;
  bool removed = false;  // the token went while it was open
  bool finding = false;
  std::vector<CK_OBJECT_HANDLE> found;
  size_t foundNext = 0;
  Operation sign, verify, decrypt, digest;
  void ResetOperations() {
    sign.Reset();
    verify.Reset();
    decrypt.Reset();
    digest.Reset();
    finding = false;
  }
};

struct Module {
  std::recursive_mutex mutex;
  bool initialized = false;
  // The caller forbids threads of ours (CKF_LIBRARY_CANT_CREATE_OS_THREADS,
  // as p11-kit asks): the reader library's watcher thread stays unstarted and
  // presence is polled instead.
  bool noThreads = false;
  const ReaderLibrary* reader = nullptr;
  std::deque<std::unique_ptr<Slot>> slots;
  std::map<CK_SESSION_HANDLE, std::unique_ptr<Session>> sessions;
  CK_SESSION_HANDLE nextSession = 1;

  // Slot events, guarded by their own lock: the reader library calls back on
  // its thread and must never wait for a token operation to finish.
  std::mutex eventMutex;
  std::condition_variable eventCv;
  std::deque<CK_SLOT_ID> events;
  uint64_t generation = 0;  // C_Initialize count; wakes waiters of an old run
};

Module& module();

uint32_t onDeviceChange(void* context);
void refreshReaders(Module& m);
bool tokenPresent(Module& m, Slot& s);
void dropToken(Module& m, CK_SLOT_ID id, Slot& s);
void pollSlot(Module& m, CK_SLOT_ID id, Slot& s);
Slot* findSlot(Module& m, CK_SLOT_ID id);
// The slot's connection, opened on first use.
CK_RV cardOf(Module& m, Slot& s, Card*& card);
// A failure that means the token went: forget it at once.
CK_RV settle(Module& m, CK_SLOT_ID id, Slot& s, CK_RV rv);
// Forgets the login of `s`: the kept PIN is wiped and the chip's verification
// goes with the connection.
void logout(Module& m, CK_SLOT_ID id, Slot& s);
CK_RV loadObjects(Module& m, CK_SLOT_ID id, Slot& s);
// The session and its slot; CKR_DEVICE_REMOVED once the token went.
CK_RV sessionOf(Module& m, CK_SESSION_HANDLE h, Session*& session, Slot*& slot);
TokenObject* findObject(Slot& s, CK_OBJECT_HANDLE h);
bool visible(const Slot& s, const TokenObject& o);

// Every entry point runs under the module lock and turns any exception into
// CKR_GENERAL_ERROR: nothing may unwind into the caller.
template <typename F>
CK_RV guarded(F&& f) {
  try {
    std::lock_guard<std::recursive_mutex> lock(module().mutex);
    return f(module());
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  } catch (...) {
    return CKR_GENERAL_ERROR;
  }
}

// The session, its slot, and the return of a failed look-up, in one line.
#define KP11_SESSION(m, h)    \
  Session* session = nullptr; \
  Slot* slot = nullptr;       \
  if (const CK_RV rv_ = sessionOf(m, h, session, slot); rv_ != CKR_OK) return rv_

#define KP11_NEED_INIT \
  if (!m.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED

}  // namespace kp11
