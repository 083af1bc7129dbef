// Slots and tokens: the module's life, the readers as slots, the token's
// facts, the mechanism list, and slot events.
#include <algorithm>

#include "ksapdu/pin_rule.h"
#include "module.h"

using namespace kp11;

extern "C" {

CK_RV C_Initialize(CK_VOID_PTR pInitArgs) {
  return guarded([&](Module& m) -> CK_RV {
    if (m.initialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    if (pInitArgs) {
      const auto* args = static_cast<const CK_C_INITIALIZE_ARGS*>(pInitArgs);
      if (args->pReserved) return CKR_ARGUMENTS_BAD;
      // Mutex callbacks count only as a full set. With just CreateMutex given, someFns is true and
      // allFns false, so the call fails with CKR_ARGUMENTS_BAD.
      const bool someFns =
          args->CreateMutex || args->DestroyMutex || args->LockMutex || args->UnlockMutex;
      const bool allFns =
          args->CreateMutex && args->DestroyMutex && args->LockMutex && args->UnlockMutex;
      if (someFns && !allFns) return CKR_ARGUMENTS_BAD;
      // We lock with the operating system's primitives only.
      if (someFns && !(args->flags & CKF_OS_LOCKING_OK)) return CKR_CANT_LOCK;
      // Remembered for C_WaitForSlotEvent, which then polls the slots itself instead of only
      // waiting to be notified.
      m.noThreads = args->flags & CKF_LIBRARY_CANT_CREATE_OS_THREADS;
    } else {
      m.noThreads = false;
    }
    std::string error;
    // The error text is dropped. On failure the module stays uninitialised, and a later
    // C_Initialize tries the file again.
    m.reader = LoadReaderLibrary(error);
    if (!m.reader) return CKR_GENERAL_ERROR;
    {
      // Under the event lock, old queued events are dropped and the generation moves on, so a wait
      // from an earlier life ends with CKR_CRYPTOKI_NOT_INITIALIZED.
      std::lock_guard<std::mutex> lock(m.eventMutex);
      m.events.clear();
      ++m.generation;
    }
    m.initialized = true;
    refreshReaders(m);
    // Each slot starts from a fresh baseline: its current presence and change count are recorded,
    // with no card connection, no login, and objects still to load.
    for (auto& s : m.slots) {
      s->lastPresent = tokenPresent(m, *s);
      s->seen = s->changes.load();
      s->card.reset();
      s->login = Login::None;
      s->objectsLoaded = false;
    }
    return CKR_OK;
  });
}

CK_RV C_Finalize(CK_VOID_PTR pReserved) {
  // Checked before the module lock, so a bad argument is refused even when the module is not
  // initialised.
  if (pReserved) return CKR_ARGUMENTS_BAD;
  return guarded([&](Module& m) -> CK_RV {
    KP11_NEED_INIT;
    for (auto& s : m.slots) {
      // The reader's change callback is unregistered before the card is disconnected and the
      // slot's state is cleared.
      if (s->watched) m.reader->BXSetDevChgFunc(s->reader.c_str(), nullptr, nullptr, nullptr, 0);
      s->watched = false;
      if (s->card) s->card->Disconnect();
      s->card.reset();
      s->login = Login::None;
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
    // Readers are enumerated again only on the size query, so the call that fills the buffer sees
    // the same slots the count was sized for.
    if (!pSlotList) refreshReaders(m);
    std::vector<CK_SLOT_ID> ids;
    for (CK_SLOT_ID id = 0; id < m.slots.size(); ++id) {
      // The parameter hides the function of the same name, hence the qualified call.
      if (!tokenPresent || kp11::tokenPresent(m, *m.slots[id])) ids.push_back(id);
    }
    if (!pSlotList) {
      *pulCount = ids.size();
      return CKR_OK;
    }
    // A short buffer gets the needed count back and nothing copied.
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
    // settle runs for its effect on the slot; a removed card is reported as no token.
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
    // A card that reports no maximum of tries counts as uninitialised and gets no PIN flags. With
    // maxRetries 5, retries 1 gives FINAL_TRY and COUNT_LOW, retries 0 gives LOCKED only, and
    // retries 5 gives neither.
    if (facts.maxRetries > 0) {
      flags |= CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED;
      if (facts.retries == 0)
        flags |= CKF_USER_PIN_LOCKED;
      else if (facts.retries == 1)
        flags |= CKF_USER_PIN_FINAL_TRY;
      if (facts.retries < facts.maxRetries && facts.retries > 0) flags |= CKF_USER_PIN_COUNT_LOW;
    }
    // SO state is reported only for a card that has an SO and counts tries. There is no count-low
    // flag for the SO.
    if (facts.soPresent && facts.maxRetries > 0) {
      if (facts.soRetries == 0)
        flags |= CKF_SO_PIN_LOCKED;
      else if (facts.soRetries == 1)
        flags |= CKF_SO_PIN_FINAL_TRY;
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
    pInfo->ulMaxPinLen = ksapdu::kPinMaxLength;
    pInfo->ulMinPinLen = ksapdu::kPinMinLength;
    pInfo->ulTotalPublicMemory = facts.totalSize;
    pInfo->ulFreePublicMemory = facts.freeSize;
    pInfo->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
    pInfo->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
    pInfo->hardwareVersion = {1, 0};
    // The version byte splits into nibbles: cosVersion 0x23 gives firmware 2.3.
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
    // Every valid slot answers with the same table; the slot ID is only validated.
    const auto& table = Mechanisms();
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
    for (const auto& mech : Mechanisms()) {
      if (mech.type != type) continue;
      pInfo->ulMinKeySize = mech.minBits;
      pInfo->ulMaxKeySize = mech.maxBits;
      pInfo->flags = mech.flags;
      return CKR_OK;
    }
    return CKR_MECHANISM_INVALID;
  });
}

// This call is not run through guarded. It takes m.mutex only for short checks and polls, so other
// calls go on while it waits.
CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved) {
  if (!pSlot || pReserved) return CKR_ARGUMENTS_BAD;
  Module& m = module();
  try {
    std::unique_lock<std::mutex> lock(m.eventMutex);
    // This generation ties the wait to one life of the module. Any later change means C_Finalize
    // or C_Initialize ran in the meantime.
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
        // When the application forbade OS threads, each pass polls every slot under the module
        // lock. The event lock is then taken again to see what the polls queued.
        if (m.initialized && m.noThreads) {
          polled = true;
          for (CK_SLOT_ID id = 0; id < m.slots.size(); ++id) pollSlot(m, id, *m.slots[id]);
        }
      }
      lock.lock();
      if (!m.events.empty() || generation != m.generation) break;
      // With CKF_DONT_BLOCK the caller gets CKR_NO_EVENT after one check and at most one poll
      // pass.
      if (flags & CKF_DONT_BLOCK) return CKR_NO_EVENT;
      if (polled) {
        // Polling mode sleeps at most 100 ms before the next pass. Otherwise the wait lasts until
        // an event is queued or the generation changes.
        m.eventCv.wait_for(lock, std::chrono::milliseconds(100));
      } else {
        m.eventCv.wait(lock, [&] { return !m.events.empty() || generation != m.generation; });
      }
    }
    // A changed generation wins over any queued events.
    if (generation != m.generation) return CKR_CRYPTOKI_NOT_INITIALIZED;
    *pSlot = m.events.front();
    m.events.pop_front();
    return CKR_OK;
  } catch (...) {
    return CKR_GENERAL_ERROR;
  }
}

}  // extern "C"
