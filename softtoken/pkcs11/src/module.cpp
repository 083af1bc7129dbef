// libkestrand-pkcs11.so: the token as a PKCS#11 2.40 module. Slots are the
// reader library's readers, a token is present while one is inserted, and
// every token operation is a short run of chip commands inside one reader
// transaction (card.h). One module-wide lock serialises the calls; only
// C_WaitForSlotEvent waits outside it.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "card.h"
#include "ksapdu/apdu.h"
#include "platform/secure.h"
#include "reader_library.h"

namespace kp11 {
namespace {

constexpr CK_ULONG kMinPin = 1;
constexpr CK_ULONG kMaxPin = 63;
constexpr size_t kMaxSlots = 64;

// Blank-padded copy into a fixed PKCS#11 text field.
template <size_t N>
void pad(CK_UTF8CHAR (&field)[N], const std::string& text) {
  std::memset(field, ' ', N);
  std::memcpy(field, text.data(), std::min(N, text.size()));
}

struct Slot {
  std::string reader;
  std::atomic<uint64_t> changes{0};  // bumped by the reader library's callbacks
  uint64_t seen = 0;                 // changes when we last looked
  bool watched = false;              // our callbacks are registered (this C_Initialize)
  bool lastPresent = false;          // without callbacks: presence when last polled
  std::unique_ptr<Card> card;
  bool loggedIn = false;
  bool objectsLoaded = false;
  std::vector<TokenObject> objects;
};

struct SignOperation {
  bool active = false;
  CK_MECHANISM_TYPE mechanism = 0;
  uint8_t keyRef = 0;
  size_t signatureSize = 0;
  std::vector<uint8_t> data;  // the raw mechanisms' input
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> digest{nullptr, EVP_MD_CTX_free};
  ksapdu::Hash hash = ksapdu::Hash::Sha256;
  uint8_t pssAlgorithm = 0;
  bool multiPart = false;

  void Reset() {
    active = false;
    if (!data.empty()) OPENSSL_cleanse(data.data(), data.size());
    data.clear();
    digest.reset();
    multiPart = false;
  }
};

struct Session {
  CK_SLOT_ID slot = 0;
  CK_FLAGS flags = 0;
  bool removed = false;  // the token went while it was open
  bool finding = false;
  std::vector<CK_OBJECT_HANDLE> found;
  size_t foundNext = 0;
  SignOperation sign;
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

Module& module() {
  static Module* m = new Module;  // never destroyed: callbacks may still run at exit
  return *m;
}

uint32_t onDeviceChange(void* context) {
  Module& m = module();
  const auto id = static_cast<CK_SLOT_ID>(reinterpret_cast<uintptr_t>(context));
  {
    std::lock_guard<std::mutex> lock(m.eventMutex);
    // The slot objects live as long as the process, so this is safe even
    // during C_Finalize.
    if (id < m.slots.size()) m.slots[id]->changes.fetch_add(1);
    if (std::find(m.events.begin(), m.events.end(), id) == m.events.end()) m.events.push_back(id);
  }
  m.eventCv.notify_all();
  return 0;
}

// Adds readers that appeared since the last look; slot IDs never change.
void refreshReaders(Module& m) {
  uint32_t length = 0, count = 0;
  if (m.reader->BXListReaders(nullptr, &length, &count) != VR_OK || length == 0) return;
  std::vector<char> buffer(length + 2, 0);
  if (m.reader->BXListReaders(buffer.data(), &length, &count) != VR_OK) return;
  for (size_t at = 0; at < length && buffer[at];) {
    const std::string name(&buffer[at]);
    at += name.size() + 1;
    Slot* known = nullptr;
    for (const auto& s : m.slots) {
      if (s->reader == name) known = s.get();
    }
    if (!known) {
      if (m.slots.size() >= kMaxSlots) continue;
      auto slot = std::make_unique<Slot>();
      slot->reader = name;
      known = slot.get();
      std::lock_guard<std::mutex> lock(m.eventMutex);
      m.slots.push_back(std::move(slot));
    }
    if (known->watched || m.noThreads) continue;
    CK_SLOT_ID id = 0;
    while (m.slots[id].get() != known) ++id;
    known->watched =
        m.reader->BXSetDevChgFunc(name.c_str(), onDeviceChange, onDeviceChange,
                                  reinterpret_cast<void*>(static_cast<uintptr_t>(id)), 0) == VR_OK;
  }
}

bool tokenPresent(Module& m, Slot& s) {
  uint32_t state = 0;
  return m.reader->BXGetDevState(s.reader.c_str(), &state) == VR_OK && state == BX_STATE_PRESENT;
}

// Forgets everything about the token in `s` and marks its sessions.
void dropToken(Module& m, CK_SLOT_ID id, Slot& s) {
  if (s.card) s.card->Disconnect();
  s.card.reset();
  s.loggedIn = false;
  s.objectsLoaded = false;
  s.objects.clear();
  for (auto& [h, session] : m.sessions) {
    if (session->slot == id) {
      session->removed = true;
      session->sign.Reset();
      session->finding = false;
    }
  }
}

bool tokenPresent(Module& m, Slot& s);

// Without callbacks a change of presence is the event.
void pollSlot(Module& m, CK_SLOT_ID id, Slot& s) {
  if (s.watched) return;
  const bool present = tokenPresent(m, s);
  if (present == s.lastPresent) return;
  s.lastPresent = present;
  onDeviceChange(reinterpret_cast<void*>(static_cast<uintptr_t>(id)));
}

// Brings our view of the slot up to date with the reader's callbacks.
void syncSlot(Module& m, CK_SLOT_ID id, Slot& s) {
  pollSlot(m, id, s);
  const uint64_t now = s.changes.load();
  if (now != s.seen) {
    s.seen = now;
    dropToken(m, id, s);
  }
}

Slot* findSlot(Module& m, CK_SLOT_ID id) {
  if (id >= m.slots.size()) return nullptr;
  Slot* s = m.slots[id].get();
  syncSlot(m, id, *s);
  return s;
}

// The slot's connection, opened on first use.
CK_RV cardOf(Module& m, Slot& s, Card*& card) {
  if (!s.card) {
    auto c = std::make_unique<Card>(*m.reader);
    const CK_RV rv = c->Connect(s.reader);
    if (rv != CKR_OK) return rv;
    s.card = std::move(c);
  }
  card = s.card.get();
  return CKR_OK;
}

// A failure that means the token went: forget it at once.
CK_RV settle(Module& m, CK_SLOT_ID id, Slot& s, CK_RV rv) {
  if (rv == CKR_DEVICE_REMOVED || rv == CKR_TOKEN_NOT_PRESENT) dropToken(m, id, s);
  return rv;
}

CK_RV loadObjects(Module& m, CK_SLOT_ID id, Slot& s) {
  if (s.objectsLoaded) return CKR_OK;
  Card* card = nullptr;
  CK_RV rv = cardOf(m, s, card);
  if (rv == CKR_OK) rv = card->ReadObjects(static_cast<unsigned>(id), s.objects);
  if (rv != CKR_OK) return settle(m, id, s, rv);
  s.objectsLoaded = true;
  return CKR_OK;
}

// The session and its slot; CKR_DEVICE_REMOVED once the token went.
CK_RV sessionOf(Module& m, CK_SESSION_HANDLE h, Session*& session, Slot*& slot) {
  if (!m.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  auto it = m.sessions.find(h);
  if (it == m.sessions.end()) return CKR_SESSION_HANDLE_INVALID;
  session = it->second.get();
  slot = findSlot(m, session->slot);
  if (!slot) return CKR_SESSION_HANDLE_INVALID;
  if (session->removed) return CKR_DEVICE_REMOVED;
  return CKR_OK;
}

const TokenObject* findObject(Slot& s, CK_OBJECT_HANDLE h) {
  for (const TokenObject& o : s.objects) {
    if (o.handle == h) return &o;
  }
  return nullptr;
}

bool visible(const Slot& s, const TokenObject& o) { return !o.isPrivate() || s.loggedIn; }

struct MechanismFacts {
  CK_MECHANISM_TYPE type;
  CK_KEY_TYPE keyType;
  CK_ULONG minBits, maxBits;
  CK_FLAGS flags;
};

const std::vector<MechanismFacts>& mechanisms() {
  static const std::vector<MechanismFacts> table = {
      {CKM_RSA_PKCS, CKK_RSA, 1024, 4096, CKF_HW | CKF_SIGN},
      {CKM_SHA256_RSA_PKCS, CKK_RSA, 1024, 4096, CKF_HW | CKF_SIGN},
      {CKM_SHA384_RSA_PKCS, CKK_RSA, 1024, 4096, CKF_HW | CKF_SIGN},
      {CKM_SHA512_RSA_PKCS, CKK_RSA, 1024, 4096, CKF_HW | CKF_SIGN},
      {CKM_RSA_PKCS_PSS, CKK_RSA, 1024, 4096, CKF_HW | CKF_SIGN},
      {CKM_SHA256_RSA_PKCS_PSS, CKK_RSA, 1024, 4096, CKF_HW | CKF_SIGN},
      {CKM_SHA384_RSA_PKCS_PSS, CKK_RSA, 1024, 4096, CKF_HW | CKF_SIGN},
      {CKM_SHA512_RSA_PKCS_PSS, CKK_RSA, 1024, 4096, CKF_HW | CKF_SIGN},
      {CKM_ECDSA, CKK_EC, 256, 256,
       CKF_HW | CKF_SIGN | CKF_EC_F_P | CKF_EC_NAMEDCURVE | CKF_EC_UNCOMPRESS},
      {CKM_ECDSA_SHA256, CKK_EC, 256, 256,
       CKF_HW | CKF_SIGN | CKF_EC_F_P | CKF_EC_NAMEDCURVE | CKF_EC_UNCOMPRESS},
      {CKM_RSA_PKCS_KEY_PAIR_GEN, CKK_RSA, 2048, 4096, CKF_HW | CKF_GENERATE_KEY_PAIR},
      {CKM_EC_KEY_PAIR_GEN, CKK_EC, 256, 256,
       CKF_HW | CKF_GENERATE_KEY_PAIR | CKF_EC_F_P | CKF_EC_NAMEDCURVE | CKF_EC_UNCOMPRESS},
  };
  return table;
}

const EVP_MD* mdOf(CK_MECHANISM_TYPE hash) {
  switch (hash) {
    case CKM_SHA_1:
      return EVP_sha1();
    case CKM_SHA256:
      return EVP_sha256();
    case CKM_SHA384:
      return EVP_sha384();
    case CKM_SHA512:
      return EVP_sha512();
    default:
      return nullptr;
  }
}

// PSS as the chip does it: MGF1 with the message hash, salt as long as the hash.
CK_RV pssAlgorithm(const CK_MECHANISM* mech, CK_MECHANISM_TYPE impliedHash, uint8_t& algorithm) {
  if (!mech->pParameter || mech->ulParameterLen != sizeof(CK_RSA_PKCS_PSS_PARAMS)) {
    return CKR_MECHANISM_PARAM_INVALID;
  }
  CK_RSA_PKCS_PSS_PARAMS params;
  std::memcpy(&params, mech->pParameter, sizeof params);
  struct {
    CK_MECHANISM_TYPE hash;
    CK_RSA_PKCS_MGF_TYPE mgf;
    CK_ULONG length;
    uint8_t algorithm;
  } const table[] = {
      {CKM_SHA_1, CKG_MGF1_SHA1, 20, ksapdu::kAlgRsaPssSha1},
      {CKM_SHA256, CKG_MGF1_SHA256, 32, ksapdu::kAlgRsaPssSha256},
      {CKM_SHA384, CKG_MGF1_SHA384, 48, ksapdu::kAlgRsaPssSha384},
      {CKM_SHA512, CKG_MGF1_SHA512, 64, ksapdu::kAlgRsaPssSha512},
  };
  for (const auto& row : table) {
    if (params.hashAlg != row.hash) continue;
    if (params.mgf != row.mgf || params.sLen != row.length ||
        (impliedHash && impliedHash != row.hash)) {
      return CKR_MECHANISM_PARAM_INVALID;
    }
    algorithm = row.algorithm;
    return CKR_OK;
  }
  return CKR_MECHANISM_PARAM_INVALID;
}

ksapdu::Hash hashOf(CK_MECHANISM_TYPE hash) {
  switch (hash) {
    case CKM_SHA_1:
      return ksapdu::Hash::Sha1;
    case CKM_SHA384:
      return ksapdu::Hash::Sha384;
    case CKM_SHA512:
      return ksapdu::Hash::Sha512;
    default:
      return ksapdu::Hash::Sha256;
  }
}

// The chip's signature over what the operation collected.
CK_RV finishSignature(Module& m, Session& session, Slot& slot, std::vector<uint8_t>& signature) {
  SignOperation& op = session.sign;
  std::vector<uint8_t> input;
  uint8_t algorithm = 0;
  if (op.digest) {
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(op.digest.get(), digest, &n) != 1) return CKR_FUNCTION_FAILED;
    op.digest.reset();
    if (op.pssAlgorithm) {
      input.assign(digest, digest + n);
      algorithm = op.pssAlgorithm;
    } else if (op.mechanism == CKM_ECDSA_SHA256) {
      input.assign(digest, digest + n);
      algorithm = ksapdu::kAlgEcdsa;
    } else {
      input = ksapdu::MakeDigestInfo(op.hash, digest, n);
      algorithm = ksapdu::kAlgRsaPkcs1DigestInfo;
    }
  } else {
    input = op.data;
    if (op.mechanism == CKM_RSA_PKCS_PSS) {
      algorithm = op.pssAlgorithm;
      if (input.size() != ksapdu::HashLength(op.hash)) return CKR_DATA_LEN_RANGE;
    } else if (op.mechanism == CKM_ECDSA) {
      algorithm = ksapdu::kAlgEcdsa;
      if (input.empty()) return CKR_DATA_LEN_RANGE;
      if (input.size() > 64) input.resize(64);  // ECDSA uses the leftmost bits only
    } else if (input.empty() || input.size() + 11 > op.signatureSize) {
      return CKR_DATA_LEN_RANGE;
    }
  }
  Card* card = nullptr;
  CK_RV rv = cardOf(m, slot, card);
  if (rv == CKR_OK) rv = card->Sign(op.keyRef, algorithm, input.data(), input.size(), signature);
  OPENSSL_cleanse(input.data(), input.size());
  if (rv == CKR_USER_NOT_LOGGED_IN) slot.loggedIn = false;
  return settle(m, session.slot, slot, rv);
}

CK_RV copyAttribute(const std::vector<uint8_t>& value, CK_ATTRIBUTE& a) {
  if (!a.pValue) {
    a.ulValueLen = value.size();
    return CKR_OK;
  }
  if (a.ulValueLen < value.size()) {
    a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
    return CKR_BUFFER_TOO_SMALL;
  }
  if (!value.empty()) std::memcpy(a.pValue, value.data(), value.size());
  a.ulValueLen = value.size();
  return CKR_OK;
}

bool isSensitive(CK_ATTRIBUTE_TYPE t) {
  switch (t) {
    case CKA_VALUE:
    case CKA_PRIVATE_EXPONENT:
    case CKA_PRIME_1:
    case CKA_PRIME_2:
    case CKA_EXPONENT_1:
    case CKA_EXPONENT_2:
    case CKA_COEFFICIENT:
      return true;
    default:
      return false;
  }
}

const std::vector<uint8_t>* templateValue(CK_ATTRIBUTE_PTR tmpl, CK_ULONG count,
                                          CK_ATTRIBUTE_TYPE type, std::vector<uint8_t>& storage) {
  for (CK_ULONG i = 0; tmpl && i < count; ++i) {
    if (tmpl[i].type != type) continue;
    if (!tmpl[i].pValue && tmpl[i].ulValueLen) return nullptr;
    const auto* p = static_cast<const uint8_t*>(tmpl[i].pValue);
    storage.assign(p, p + tmpl[i].ulValueLen);
    return &storage;
  }
  return nullptr;
}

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

#define KP11_NEED_INIT \
  if (!m.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED

}  // namespace
}  // namespace kp11

using namespace kp11;

extern "C" {

CK_RV C_Initialize(CK_VOID_PTR pInitArgs) {
  return guarded([&](Module& m) -> CK_RV {
    if (m.initialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    if (pInitArgs) {
      const auto* args = static_cast<const CK_C_INITIALIZE_ARGS*>(pInitArgs);
      if (args->pReserved) return CKR_ARGUMENTS_BAD;
      const bool someFns =
          args->CreateMutex || args->DestroyMutex || args->LockMutex || args->UnlockMutex;
      const bool allFns =
          args->CreateMutex && args->DestroyMutex && args->LockMutex && args->UnlockMutex;
      if (someFns && !allFns) return CKR_ARGUMENTS_BAD;
      // We lock with the operating system's primitives only.
      if (someFns && !(args->flags & CKF_OS_LOCKING_OK)) return CKR_CANT_LOCK;
      m.noThreads = args->flags & CKF_LIBRARY_CANT_CREATE_OS_THREADS;
    } else {
      m.noThreads = false;
    }
    std::string error;
    m.reader = LoadReaderLibrary(error);
    if (!m.reader) return CKR_GENERAL_ERROR;
    {
      std::lock_guard<std::mutex> lock(m.eventMutex);
      m.events.clear();
      ++m.generation;
    }
    m.initialized = true;
    refreshReaders(m);
    for (auto& s : m.slots) {
      s->lastPresent = kp11::tokenPresent(m, *s);
      s->seen = s->changes.load();
      s->card.reset();
      s->loggedIn = false;
      s->objectsLoaded = false;
    }
    return CKR_OK;
  });
}

CK_RV C_Finalize(CK_VOID_PTR pReserved) {
  if (pReserved) return CKR_ARGUMENTS_BAD;
  return guarded([&](Module& m) -> CK_RV {
    KP11_NEED_INIT;
    for (auto& s : m.slots) {
      if (s->watched) m.reader->BXSetDevChgFunc(s->reader.c_str(), nullptr, nullptr, nullptr, 0);
      s->watched = false;
      if (s->card) s->card->Disconnect();
      s->card.reset();
      s->loggedIn = false;
      s->objectsLoaded = false;
      s->objects.clear();
    }
    m.sessions.clear();
    m.initialized = false;
    {
      std::lock_guard<std::mutex> lock(m.eventMutex);
      ++m.generation;
    }
    m.eventCv.notify_all();  // a blocked C_WaitForSlotEvent returns
    return CKR_OK;
  });
}

CK_RV C_GetInfo(CK_INFO_PTR pInfo) {
  return guarded([&](Module& m) -> CK_RV {
    KP11_NEED_INIT;
    if (!pInfo) return CKR_ARGUMENTS_BAD;
    std::memset(pInfo, 0, sizeof *pInfo);
    pInfo->cryptokiVersion = {2, 40};
    pad(pInfo->manufacturerID, "Kestrand");
    pad(pInfo->libraryDescription, "Kestrand token PKCS#11 module");
    pInfo->libraryVersion = {1, 0};
    return CKR_OK;
  });
}

CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
  return guarded([&](Module& m) -> CK_RV {
    KP11_NEED_INIT;
    if (!pulCount) return CKR_ARGUMENTS_BAD;
    if (!pSlotList) refreshReaders(m);
    std::vector<CK_SLOT_ID> ids;
    for (CK_SLOT_ID id = 0; id < m.slots.size(); ++id) {
      if (!tokenPresent || kp11::tokenPresent(m, *m.slots[id])) ids.push_back(id);
    }
    if (!pSlotList) {
      *pulCount = ids.size();
      return CKR_OK;
    }
    if (*pulCount < ids.size()) {
      *pulCount = ids.size();
      return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(ids.begin(), ids.end(), pSlotList);
    *pulCount = ids.size();
    return CKR_OK;
  });
}

CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
  return guarded([&](Module& m) -> CK_RV {
    KP11_NEED_INIT;
    if (!pInfo) return CKR_ARGUMENTS_BAD;
    Slot* s = findSlot(m, slotID);
    if (!s) return CKR_SLOT_ID_INVALID;
    std::memset(pInfo, 0, sizeof *pInfo);
    pad(pInfo->slotDescription, s->reader);
    pad(pInfo->manufacturerID, "Kestrand");
    pInfo->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
    if (tokenPresent(m, *s)) pInfo->flags |= CKF_TOKEN_PRESENT;
    pInfo->hardwareVersion = {1, 0};
    pInfo->firmwareVersion = {1, 0};
    return CKR_OK;
  });
}

CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
  return guarded([&](Module& m) -> CK_RV {
    KP11_NEED_INIT;
    if (!pInfo) return CKR_ARGUMENTS_BAD;
    Slot* s = findSlot(m, slotID);
    if (!s) return CKR_SLOT_ID_INVALID;
    if (!tokenPresent(m, *s)) return CKR_TOKEN_NOT_PRESENT;
    Card* card = nullptr;
    TokenFacts facts;
    CK_RV rv = cardOf(m, *s, card);
    if (rv == CKR_OK) rv = card->ReadFacts(facts);
    if (rv != CKR_OK) {
      settle(m, slotID, *s, rv);
      return rv == CKR_DEVICE_REMOVED ? CKR_TOKEN_NOT_PRESENT : rv;
    }
    std::memset(pInfo, 0, sizeof *pInfo);
    pad(pInfo->label, facts.label);
    pad(pInfo->manufacturerID, "Kestrand");
    pad(pInfo->model, facts.productCode);
    pad(pInfo->serialNumber, facts.keySerial);
    CK_FLAGS flags = CKF_RNG | CKF_LOGIN_REQUIRED;
    if (facts.maxRetries > 0) {
      flags |= CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED;
      if (facts.retries == 0)
        flags |= CKF_USER_PIN_LOCKED;
      else if (facts.retries == 1)
        flags |= CKF_USER_PIN_FINAL_TRY;
      if (facts.retries < facts.maxRetries && facts.retries > 0) flags |= CKF_USER_PIN_COUNT_LOW;
    }
    pInfo->flags = flags;
    CK_ULONG count = 0, rw = 0;
    for (const auto& [h, session] : m.sessions) {
      if (session->slot != slotID) continue;
      ++count;
      if (session->flags & CKF_RW_SESSION) ++rw;
    }
    pInfo->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
    pInfo->ulSessionCount = count;
    pInfo->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
    pInfo->ulRwSessionCount = rw;
    pInfo->ulMaxPinLen = kMaxPin;
    pInfo->ulMinPinLen = kMinPin;
    pInfo->ulTotalPublicMemory = facts.totalSize;
    pInfo->ulFreePublicMemory = facts.freeSize;
    pInfo->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
    pInfo->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
    pInfo->hardwareVersion = {1, 0};
    pInfo->firmwareVersion = {static_cast<CK_BYTE>(facts.cosVersion >> 4),
                              static_cast<CK_BYTE>(facts.cosVersion & 0x0F)};
    std::memset(pInfo->utcTime, ' ', sizeof pInfo->utcTime);
    return CKR_OK;
  });
}

CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pList, CK_ULONG_PTR pulCount) {
  return guarded([&](Module& m) -> CK_RV {
    KP11_NEED_INIT;
    if (!pulCount) return CKR_ARGUMENTS_BAD;
    if (!findSlot(m, slotID)) return CKR_SLOT_ID_INVALID;
    const auto& table = mechanisms();
    if (!pList) {
      *pulCount = table.size();
      return CKR_OK;
    }
    if (*pulCount < table.size()) {
      *pulCount = table.size();
      return CKR_BUFFER_TOO_SMALL;
    }
    for (size_t i = 0; i < table.size(); ++i) pList[i] = table[i].type;
    *pulCount = table.size();
    return CKR_OK;
  });
}

CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
  return guarded([&](Module& m) -> CK_RV {
    KP11_NEED_INIT;
    if (!pInfo) return CKR_ARGUMENTS_BAD;
    if (!findSlot(m, slotID)) return CKR_SLOT_ID_INVALID;
    for (const auto& mech : mechanisms()) {
      if (mech.type != type) continue;
      pInfo->ulMinKeySize = mech.minBits;
      pInfo->ulMaxKeySize = mech.maxBits;
      pInfo->flags = mech.flags;
      return CKR_OK;
    }
    return CKR_MECHANISM_INVALID;
  });
}

CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY,
                    CK_SESSION_HANDLE_PTR phSession) {
  return guarded([&](Module& m) -> CK_RV {
    KP11_NEED_INIT;
    if (!phSession) return CKR_ARGUMENTS_BAD;
    if (!(flags & CKF_SERIAL_SESSION)) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    Slot* s = findSlot(m, slotID);
    if (!s) return CKR_SLOT_ID_INVALID;
    if (!tokenPresent(m, *s)) return CKR_TOKEN_NOT_PRESENT;
    Card* card = nullptr;
    const CK_RV rv = cardOf(m, *s, card);
    if (rv != CKR_OK)
      return settle(m, slotID, *s, rv) == CKR_DEVICE_REMOVED ? CKR_TOKEN_NOT_PRESENT : rv;
    auto session = std::make_unique<Session>();
    session->slot = slotID;
    session->flags = flags & (CKF_SERIAL_SESSION | CKF_RW_SESSION);
    const CK_SESSION_HANDLE h = m.nextSession++;
    m.sessions.emplace(h, std::move(session));
    *phSession = h;
    return CKR_OK;
  });
}

// With the last session of a slot goes its login (and the chip's, with the
// connection).
void closeSession(Module& m, CK_SESSION_HANDLE h) {
  auto it = m.sessions.find(h);
  if (it == m.sessions.end()) return;
  const CK_SLOT_ID id = it->second->slot;
  m.sessions.erase(it);
  for (const auto& [other, session] : m.sessions) {
    if (session->slot == id) return;
  }
  if (id < m.slots.size()) {
    Slot& s = *m.slots[id];
    s.loggedIn = false;
    if (s.card) s.card->Disconnect();
    s.card.reset();
  }
}

CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) {
  return guarded([&](Module& m) -> CK_RV {
    KP11_NEED_INIT;
    if (!m.sessions.count(hSession)) return CKR_SESSION_HANDLE_INVALID;
    closeSession(m, hSession);
    return CKR_OK;
  });
}

CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) {
  return guarded([&](Module& m) -> CK_RV {
    KP11_NEED_INIT;
    if (slotID >= m.slots.size()) return CKR_SLOT_ID_INVALID;
    std::vector<CK_SESSION_HANDLE> handles;
    for (const auto& [h, session] : m.sessions) {
      if (session->slot == slotID) handles.push_back(h);
    }
    for (CK_SESSION_HANDLE h : handles) closeSession(m, h);
    return CKR_OK;
  });
}

CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
  return guarded([&](Module& m) -> CK_RV {
    Session* session = nullptr;
    Slot* slot = nullptr;
    const CK_RV rv = sessionOf(m, hSession, session, slot);
    if (rv != CKR_OK) return rv;
    if (!pInfo) return CKR_ARGUMENTS_BAD;
    const bool rw = session->flags & CKF_RW_SESSION;
    pInfo->slotID = session->slot;
    pInfo->flags = session->flags;
    pInfo->state = slot->loggedIn ? (rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS)
                                  : (rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION);
    pInfo->ulDeviceError = 0;
    return CKR_OK;
  });
}

CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
              CK_ULONG ulPinLen) {
  return guarded([&](Module& m) -> CK_RV {
    Session* session = nullptr;
    Slot* slot = nullptr;
    CK_RV rv = sessionOf(m, hSession, session, slot);
    if (rv != CKR_OK) return rv;
    // The token knows one holder PIN; the SO credential is not a PIN here.
    if (userType != CKU_USER) return CKR_USER_TYPE_INVALID;
    if (slot->loggedIn) return CKR_USER_ALREADY_LOGGED_IN;
    if (!pPin) return CKR_ARGUMENTS_BAD;
    if (ulPinLen < kMinPin || ulPinLen > kMaxPin) return CKR_PIN_LEN_RANGE;
    // The PIN goes to the chip and nowhere else: no copy outlives the call.
    plat::SecureBytes pin(pPin, pPin + ulPinLen);
    Card* card = nullptr;
    rv = cardOf(m, *slot, card);
    if (rv == CKR_OK) rv = card->VerifyUserPin(pin.data(), pin.size());
    if (rv == CKR_OK) {
      slot->loggedIn = true;
      loadObjects(m, session->slot, *slot);
    }
    return settle(m, session->slot, *slot, rv);
  });
}

CK_RV C_Logout(CK_SESSION_HANDLE hSession) {
  return guarded([&](Module& m) -> CK_RV {
    Session* session = nullptr;
    Slot* slot = nullptr;
    const CK_RV rv = sessionOf(m, hSession, session, slot);
    if (rv != CKR_OK) return rv;
    if (!slot->loggedIn) return CKR_USER_NOT_LOGGED_IN;
    // The chip forgets the verification with the connection.
    slot->loggedIn = false;
    if (slot->card) slot->card->Disconnect();
    slot->card.reset();
    for (auto& [h, s] : m.sessions) {
      if (s->slot == session->slot) s->sign.Reset();
    }
    return CKR_OK;
  });
}

CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
               CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {
  return guarded([&](Module& m) -> CK_RV {
    Session* session = nullptr;
    Slot* slot = nullptr;
    CK_RV rv = sessionOf(m, hSession, session, slot);
    if (rv != CKR_OK) return rv;
    if (!(session->flags & CKF_RW_SESSION)) return CKR_SESSION_READ_ONLY;
    if (!pOldPin || !pNewPin) return CKR_ARGUMENTS_BAD;
    if (ulOldLen < kMinPin || ulOldLen > kMaxPin || ulNewLen < kMinPin || ulNewLen > kMaxPin) {
      return CKR_PIN_LEN_RANGE;
    }
    plat::SecureBytes oldPin(pOldPin, pOldPin + ulOldLen), newPin(pNewPin, pNewPin + ulNewLen);
    Card* card = nullptr;
    rv = cardOf(m, *slot, card);
    if (rv == CKR_OK)
      rv = card->ChangeUserPin(oldPin.data(), oldPin.size(), newPin.data(), newPin.size());
    return settle(m, session->slot, *slot, rv);
  });
}

CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                          CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  return guarded([&](Module& m) -> CK_RV {
    Session* session = nullptr;
    Slot* slot = nullptr;
    CK_RV rv = sessionOf(m, hSession, session, slot);
    if (rv != CKR_OK) return rv;
    if (!pTemplate && ulCount) return CKR_ARGUMENTS_BAD;
    if ((rv = loadObjects(m, session->slot, *slot)) != CKR_OK) return rv;
    const TokenObject* o = findObject(*slot, hObject);
    if (!o || !visible(*slot, *o)) return CKR_OBJECT_HANDLE_INVALID;
    CK_RV result = CKR_OK;
    for (CK_ULONG i = 0; i < ulCount; ++i) {
      CK_ATTRIBUTE& a = pTemplate[i];
      if (o->isPrivate() && isSensitive(a.type)) {
        a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        result = CKR_ATTRIBUTE_SENSITIVE;
        continue;
      }
      auto it = o->attributes.find(a.type);
      if (it == o->attributes.end()) {
        a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        result = CKR_ATTRIBUTE_TYPE_INVALID;
        continue;
      }
      const CK_RV r = copyAttribute(it->second, a);
      if (r != CKR_OK) result = r;
    }
    return result;
  });
}

CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  return guarded([&](Module& m) -> CK_RV {
    Session* session = nullptr;
    Slot* slot = nullptr;
    CK_RV rv = sessionOf(m, hSession, session, slot);
    if (rv != CKR_OK) return rv;
    if (session->finding) return CKR_OPERATION_ACTIVE;
    if (!pTemplate && ulCount) return CKR_ARGUMENTS_BAD;
    if ((rv = loadObjects(m, session->slot, *slot)) != CKR_OK) return rv;
    session->found.clear();
    session->foundNext = 0;
    for (const TokenObject& o : slot->objects) {
      if (!visible(*slot, o)) continue;
      bool match = true;
      for (CK_ULONG i = 0; match && i < ulCount; ++i) {
        auto it = o.attributes.find(pTemplate[i].type);
        match = it != o.attributes.end() && it->second.size() == pTemplate[i].ulValueLen &&
                (it->second.empty() ||
                 std::memcmp(it->second.data(), pTemplate[i].pValue, it->second.size()) == 0);
      }
      if (match) session->found.push_back(o.handle);
    }
    session->finding = true;
    return CKR_OK;
  });
}

CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                    CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount) {
  return guarded([&](Module& m) -> CK_RV {
    Session* session = nullptr;
    Slot* slot = nullptr;
    const CK_RV rv = sessionOf(m, hSession, session, slot);
    if (rv != CKR_OK) return rv;
    if (!session->finding) return CKR_OPERATION_NOT_INITIALIZED;
    if (!phObject || !pulObjectCount) return CKR_ARGUMENTS_BAD;
    CK_ULONG n = 0;
    while (n < ulMaxObjectCount && session->foundNext < session->found.size()) {
      phObject[n++] = session->found[session->foundNext++];
    }
    *pulObjectCount = n;
    return CKR_OK;
  });
}

CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
  return guarded([&](Module& m) -> CK_RV {
    Session* session = nullptr;
    Slot* slot = nullptr;
    const CK_RV rv = sessionOf(m, hSession, session, slot);
    if (rv != CKR_OK) return rv;
    if (!session->finding) return CKR_OPERATION_NOT_INITIALIZED;
    session->finding = false;
    session->found.clear();
    return CKR_OK;
  });
}

CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return guarded([&](Module& m) -> CK_RV {
    Session* session = nullptr;
    Slot* slot = nullptr;
    CK_RV rv = sessionOf(m, hSession, session, slot);
    if (rv != CKR_OK) return rv;
    if (!pMechanism) return CKR_ARGUMENTS_BAD;
    if (session->sign.active) return CKR_OPERATION_ACTIVE;
    if ((rv = loadObjects(m, session->slot, *slot)) != CKR_OK) return rv;
    const TokenObject* key = findObject(*slot, hKey);
    if (!key) return CKR_KEY_HANDLE_INVALID;
    if (!key->isPrivate()) return CKR_KEY_FUNCTION_NOT_PERMITTED;
    if (!slot->loggedIn) return CKR_USER_NOT_LOGGED_IN;
    const MechanismFacts* facts = nullptr;
    for (const auto& mech : mechanisms()) {
      if (mech.type == pMechanism->mechanism && (mech.flags & CKF_SIGN)) facts = &mech;
    }
    if (!facts) return CKR_MECHANISM_INVALID;
    if (facts->keyType != key->keyType) return CKR_KEY_TYPE_INCONSISTENT;
    SignOperation& op = session->sign;
    op.Reset();
    op.mechanism = pMechanism->mechanism;
    op.keyRef = key->keyRef;
    op.signatureSize = key->signatureSize;
    op.pssAlgorithm = 0;
    CK_MECHANISM_TYPE hash = 0;
    switch (op.mechanism) {
      case CKM_SHA256_RSA_PKCS:
      case CKM_SHA256_RSA_PKCS_PSS:
      case CKM_ECDSA_SHA256:
        hash = CKM_SHA256;
        break;
      case CKM_SHA384_RSA_PKCS:
      case CKM_SHA384_RSA_PKCS_PSS:
        hash = CKM_SHA384;
        break;
      case CKM_SHA512_RSA_PKCS:
      case CKM_SHA512_RSA_PKCS_PSS:
        hash = CKM_SHA512;
        break;
      default:
        break;
    }
    const bool pss = op.mechanism == CKM_RSA_PKCS_PSS || op.mechanism == CKM_SHA256_RSA_PKCS_PSS ||
                     op.mechanism == CKM_SHA384_RSA_PKCS_PSS ||
                     op.mechanism == CKM_SHA512_RSA_PKCS_PSS;
    if (pss) {
      if ((rv = pssAlgorithm(pMechanism, hash, op.pssAlgorithm)) != CKR_OK) return rv;
      if (!hash) {
        CK_RSA_PKCS_PSS_PARAMS params;
        std::memcpy(&params, pMechanism->pParameter, sizeof params);
        op.hash = hashOf(params.hashAlg);
      }
    }
    if (hash) {
      op.hash = hashOf(hash);
      op.digest.reset(EVP_MD_CTX_new());
      if (!op.digest || EVP_DigestInit_ex(op.digest.get(), mdOf(hash), nullptr) != 1) {
        op.Reset();
        return CKR_HOST_MEMORY;
      }
    }
    op.active = true;
    return CKR_OK;
  });
}

namespace {

CK_RV signUpdate(SignOperation& op, const uint8_t* data, size_t length) {
  if (op.digest) {
    return EVP_DigestUpdate(op.digest.get(), data, length) == 1 ? CKR_OK : CKR_FUNCTION_FAILED;
  }
  if (op.data.size() + length > ksapdu::kMaxData) return CKR_DATA_LEN_RANGE;
  op.data.insert(op.data.end(), data, data + length);
  return CKR_OK;
}

// The shared tail of C_Sign and C_SignFinal: a length query or a too small
// buffer keeps the operation, anything else ends it.
CK_RV signOut(Module& m, Session& session, Slot& slot, CK_BYTE_PTR pSignature,
              CK_ULONG_PTR pulSignatureLen) {
  SignOperation& op = session.sign;
  if (!pSignature) {
    *pulSignatureLen = op.signatureSize;
    return CKR_OK;
  }
  if (*pulSignatureLen < op.signatureSize) {
    *pulSignatureLen = op.signatureSize;
    return CKR_BUFFER_TOO_SMALL;
  }
  std::vector<uint8_t> signature;
  const CK_RV rv = finishSignature(m, session, slot, signature);
  session.sign.Reset();
  if (rv != CKR_OK) return rv;
  if (signature.size() > *pulSignatureLen) return CKR_DEVICE_ERROR;
  std::memcpy(pSignature, signature.data(), signature.size());
  *pulSignatureLen = signature.size();
  return CKR_OK;
}

}  // namespace

CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
             CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  return guarded([&](Module& m) -> CK_RV {
    Session* session = nullptr;
    Slot* slot = nullptr;
    const CK_RV rv = sessionOf(m, hSession, session, slot);
    if (rv != CKR_OK) return rv;
    SignOperation& op = session->sign;
    if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
    if (op.multiPart) return CKR_OPERATION_ACTIVE;
    if (!pulSignatureLen || (!pData && ulDataLen)) {
      op.Reset();
      return CKR_ARGUMENTS_BAD;
    }
    if (!pSignature || *pulSignatureLen < op.signatureSize) {
      return signOut(m, *session, *slot, pSignature, pulSignatureLen);
    }
    const CK_RV u = signUpdate(op, pData, ulDataLen);
    if (u != CKR_OK) {
      op.Reset();
      return u;
    }
    return signOut(m, *session, *slot, pSignature, pulSignatureLen);
  });
}

CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return guarded([&](Module& m) -> CK_RV {
    Session* session = nullptr;
    Slot* slot = nullptr;
    const CK_RV rv = sessionOf(m, hSession, session, slot);
    if (rv != CKR_OK) return rv;
    SignOperation& op = session->sign;
    if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
    if (!pPart && ulPartLen) {
      op.Reset();
      return CKR_ARGUMENTS_BAD;
    }
    op.multiPart = true;
    const CK_RV u = signUpdate(op, pPart, ulPartLen);
    if (u != CKR_OK) op.Reset();
    return u;
  });
}

CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                  CK_ULONG_PTR pulSignatureLen) {
  return guarded([&](Module& m) -> CK_RV {
    Session* session = nullptr;
    Slot* slot = nullptr;
    const CK_RV rv = sessionOf(m, hSession, session, slot);
    if (rv != CKR_OK) return rv;
    if (!session->sign.active) return CKR_OPERATION_NOT_INITIALIZED;
    if (!pulSignatureLen) {
      session->sign.Reset();
      return CKR_ARGUMENTS_BAD;
    }
    return signOut(m, *session, *slot, pSignature, pulSignatureLen);
  });
}

CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                        CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                        CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                        CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey) {
  return guarded([&](Module& m) -> CK_RV {
    Session* session = nullptr;
    Slot* slot = nullptr;
    CK_RV rv = sessionOf(m, hSession, session, slot);
    if (rv != CKR_OK) return rv;
    if (!pMechanism || !phPublicKey || !phPrivateKey) return CKR_ARGUMENTS_BAD;
    if (!(session->flags & CKF_RW_SESSION)) return CKR_SESSION_READ_ONLY;
    if (!slot->loggedIn) return CKR_USER_NOT_LOGGED_IN;
    std::vector<uint8_t> storage;
    uint8_t algorithm = 0;
    if (pMechanism->mechanism == CKM_RSA_PKCS_KEY_PAIR_GEN) {
      const auto* bits =
          templateValue(pPublicKeyTemplate, ulPublicKeyAttributeCount, CKA_MODULUS_BITS, storage);
      if (!bits || bits->size() != sizeof(CK_ULONG)) return CKR_TEMPLATE_INCOMPLETE;
      CK_ULONG n = 0;
      std::memcpy(&n, bits->data(), sizeof n);
      if (n == 2048)
        algorithm = ksapdu::kKeyRsa2048;
      else if (n == 3072)
        algorithm = ksapdu::kKeyRsa3072;
      else if (n == 4096)
        algorithm = ksapdu::kKeyRsa4096;
      else
        return CKR_KEY_SIZE_RANGE;
      if (const auto* e = templateValue(pPublicKeyTemplate, ulPublicKeyAttributeCount,
                                        CKA_PUBLIC_EXPONENT, storage)) {
        std::vector<uint8_t> exponent(*e);
        exponent.erase(exponent.begin(),
                       std::find_if(exponent.begin(), exponent.end(), [](uint8_t b) { return b; }));
        if (exponent != std::vector<uint8_t>{0x01, 0x00, 0x01}) return CKR_TEMPLATE_INCONSISTENT;
      }
    } else if (pMechanism->mechanism == CKM_EC_KEY_PAIR_GEN) {
      const auto* params =
          templateValue(pPublicKeyTemplate, ulPublicKeyAttributeCount, CKA_EC_PARAMS, storage);
      static const std::vector<uint8_t> p256 = {0x06, 0x08, 0x2a, 0x86, 0x48,
                                                0xce, 0x3d, 0x03, 0x01, 0x07};
      if (!params) return CKR_TEMPLATE_INCOMPLETE;
      if (*params != p256) return CKR_CURVE_NOT_SUPPORTED;
      algorithm = ksapdu::kKeyEcP256;
    } else {
      return CKR_MECHANISM_INVALID;
    }
    std::string name;
    std::vector<uint8_t> label;
    if (templateValue(pPrivateKeyTemplate, ulPrivateKeyAttributeCount, CKA_LABEL, label) ||
        templateValue(pPublicKeyTemplate, ulPublicKeyAttributeCount, CKA_LABEL, label)) {
      name.assign(label.begin(), label.begin() + std::min<size_t>(label.size(), 64));
    }
    Card* card = nullptr;
    int free = -1;
    rv = cardOf(m, *slot, card);
    if (rv == CKR_OK) rv = card->ListFreeContainer(free);
    if (rv != CKR_OK) return settle(m, session->slot, *slot, rv);
    if (free < 0) return CKR_DEVICE_MEMORY;
    if (name.empty()) name = "key-" + std::to_string(free);
    const uint8_t ref = ksapdu::KeyRef(static_cast<unsigned>(free), 1);
    rv = card->GenerateKeyPair(ref, algorithm, name);
    if (rv != CKR_OK) return settle(m, session->slot, *slot, rv);
    slot->objectsLoaded = false;
    if ((rv = loadObjects(m, session->slot, *slot)) != CKR_OK) return rv;
    *phPublicKey = *phPrivateKey = CK_INVALID_HANDLE;
    for (const TokenObject& o : slot->objects) {
      if (o.keyRef != ref) continue;
      if (o.objectClass == CKO_PUBLIC_KEY) *phPublicKey = o.handle;
      if (o.objectClass == CKO_PRIVATE_KEY) *phPrivateKey = o.handle;
    }
    return *phPrivateKey != CK_INVALID_HANDLE ? CKR_OK : CKR_DEVICE_ERROR;
  });
}

CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData, CK_ULONG ulRandomLen) {
  return guarded([&](Module& m) -> CK_RV {
    Session* session = nullptr;
    Slot* slot = nullptr;
    CK_RV rv = sessionOf(m, hSession, session, slot);
    if (rv != CKR_OK) return rv;
    if (!pRandomData && ulRandomLen) return CKR_ARGUMENTS_BAD;
    Card* card = nullptr;
    rv = cardOf(m, *slot, card);
    if (rv == CKR_OK) rv = card->Random(pRandomData, ulRandomLen);
    return settle(m, session->slot, *slot, rv);
  });
}

CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved) {
  if (!pSlot || pReserved) return CKR_ARGUMENTS_BAD;
  Module& m = module();
  try {
    std::unique_lock<std::mutex> lock(m.eventMutex);
    const uint64_t generation = m.generation;
    {
      // Initialised? Checked under the event lock's generation, so a
      // C_Finalize that follows wakes us.
      lock.unlock();
      bool initialized;
      {
        std::lock_guard<std::recursive_mutex> g(m.mutex);
        initialized = m.initialized;
      }
      lock.lock();
      if (!initialized || generation != m.generation) return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    for (;;) {
      if (!m.events.empty() || generation != m.generation) break;
      bool polled = false;
      lock.unlock();
      {
        std::lock_guard<std::recursive_mutex> g(m.mutex);
        if (m.initialized && m.noThreads) {
          polled = true;
          for (CK_SLOT_ID id = 0; id < m.slots.size(); ++id) pollSlot(m, id, *m.slots[id]);
        }
      }
      lock.lock();
      if (!m.events.empty() || generation != m.generation) break;
      if (flags & CKF_DONT_BLOCK) return CKR_NO_EVENT;
      if (polled) {
        m.eventCv.wait_for(lock, std::chrono::milliseconds(100));
      } else {
        m.eventCv.wait(lock, [&] { return !m.events.empty() || generation != m.generation; });
      }
    }
    if (generation != m.generation) return CKR_CRYPTOKI_NOT_INITIALIZED;
    *pSlot = m.events.front();
    m.events.pop_front();
    return CKR_OK;
  } catch (...) {
    return CKR_GENERAL_ERROR;
  }
}

}  // extern "C"
