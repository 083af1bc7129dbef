// libkestrand-pkcs11.so: the token as a PKCS#11 2.40 module. Slots are the
// reader library's readers, a token is present while one is inserted, and
// every token operation is a short run of chip commands inside one reader
// transaction (card.h). This file keeps the slots in step with the readers;
// the entry points are in slots.cpp, sessions.cpp, objects.cpp and crypto.cpp.
#include "module.h"

#include <algorithm>

namespace kp11 {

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

void logout(Module& m, CK_SLOT_ID id, Slot& s) {
  s.login = Login::None;
  if (s.card) s.card->Disconnect();
  s.card.reset();
  for (auto& [h, session] : m.sessions) {
    if (session->slot == id) session->ResetOperations();
  }
  // Private session objects are not visible any more; token objects are
  // read again as the public sees them.
  s.objectsLoaded = false;
}

// Forgets everything about the token in `s` and marks its sessions.
void dropToken(Module& m, CK_SLOT_ID id, Slot& s) {
  logout(m, id, s);
  s.objects.clear();
  for (auto& [h, session] : m.sessions) {
    if (session->slot == id) session->removed = true;
  }
}

// Without callbacks a change of presence is the event.
void pollSlot(Module& m, CK_SLOT_ID id, Slot& s) {
  if (s.watched) return;
  const bool present = tokenPresent(m, s);
  if (present == s.lastPresent) return;
  s.lastPresent = present;
  onDeviceChange(reinterpret_cast<void*>(static_cast<uintptr_t>(id)));
}

// Brings our view of the slot up to date with the reader's callbacks.
static void syncSlot(Module& m, CK_SLOT_ID id, Slot& s) {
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

CK_RV settle(Module& m, CK_SLOT_ID id, Slot& s, CK_RV rv) {
  if (rv == CKR_DEVICE_REMOVED || rv == CKR_TOKEN_NOT_PRESENT) dropToken(m, id, s);
  return rv;
}

CK_RV loadObjects(Module& m, CK_SLOT_ID id, Slot& s) {
  if (s.objectsLoaded) return CKR_OK;
  Card* card = nullptr;
  std::vector<TokenObject> read;
  CK_RV rv = cardOf(m, s, card);
  if (rv == CKR_OK) rv = card->ReadObjects(static_cast<unsigned>(id), read, s.directory);
  if (rv != CKR_OK) return settle(m, id, s, rv);
  // This process's session objects stay; the token's are replaced.
  for (TokenObject& o : s.objects) {
    if (o.owner) read.push_back(std::move(o));
  }
  s.objects = std::move(read);
  s.objectsLoaded = true;
  return CKR_OK;
}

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

TokenObject* findObject(Slot& s, CK_OBJECT_HANDLE h) {
  for (TokenObject& o : s.objects) {
    if (o.handle == h) return &o;
  }
  return nullptr;
}

bool visible(const Slot& s, const TokenObject& o) { return !o.isPrivate() || s.userLoggedIn(); }

}  // namespace kp11
