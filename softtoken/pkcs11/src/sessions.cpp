// Sessions and login: sessions of a slot, the user's and the security
// officer's login, and the PIN calls. A login belongs to this process: the
// PIN it verified is kept (wiped, non-dumpable) only while a session of the
// slot is logged in, so the module can verify it again inside its own
// transaction when another program reset the card.
#include <algorithm>

#include "ksapdu/pin_rule.h"
#include "module.h"
#include "platform/cardkey.h"

using namespace kp11;

namespace {

// The SO PIN is a text of 6 to 20 characters; the chip takes the card key
// derived from it.
constexpr CK_ULONG kSoPinMin = 6, kSoPinMax = 20;

bool soPinAcceptable(const CK_UTF8CHAR* pin, CK_ULONG n) {
  return pin && n >= kSoPinMin && n <= kSoPinMax && !std::memchr(pin, 0, n);
}

// With the last session of a slot goes its login (and the chip's, with the
// connection).
void closeSession(Module& m, CK_SESSION_HANDLE h) {
  auto it = m.sessions.find(h);
  if (it == m.sessions.end()) return;
  const CK_SLOT_ID id = it->second->slot;
  m.sessions.erase(it);
  if (id >= m.slots.size()) return;
  Slot& s = *m.slots[id];
  // Its session objects go with it.
  std::erase_if(s.objects, [h](const TokenObject& o) { return o.owner == h; });
  for (const auto& [other, session] : m.sessions) {
    if (session->slot == id) return;
  }
  logout(m, id, s);
}

}  // namespace

extern "C" {

CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY,
                    CK_SESSION_HANDLE_PTR phSession) {
  return guarded([&](Module& m) -> CK_RV {
    KP11_NEED_INIT;
    if (!phSession) return CKR_ARGUMENTS_BAD;
    if (!(flags & CKF_SERIAL_SESSION)) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    Slot* s = findSlot(m, slotID);
    if (!s) return CKR_SLOT_ID_INVALID;
    if (!tokenPresent(m, *s)) return CKR_TOKEN_NOT_PRESENT;
    // The SO works in read/write sessions only.
    if (s->login == Login::SO && !(flags & CKF_RW_SESSION)) return CKR_SESSION_READ_WRITE_SO_EXISTS;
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
    KP11_SESSION(m, hSession);
    if (!pInfo) return CKR_ARGUMENTS_BAD;
    const bool rw = session->flags & CKF_RW_SESSION;
    pInfo->slotID = session->slot;
    pInfo->flags = session->flags;
    switch (slot->login) {
      case Login::User:
        pInfo->state = rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
        break;
      case Login::SO:
        pInfo->state = CKS_RW_SO_FUNCTIONS;
        break;
      case Login::None:
        pInfo->state = rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
        break;
    }
    pInfo->ulDeviceError = 0;
    return CKR_OK;
  });
}

CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
              CK_ULONG ulPinLen) {
  return guarded([&](Module& m) -> CK_RV {
    KP11_SESSION(m, hSession);
    if (userType != CKU_USER && userType != CKU_SO) return CKR_USER_TYPE_INVALID;
    if (slot->login == Login::User) {
      return userType == CKU_USER ? CKR_USER_ALREADY_LOGGED_IN : CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
    }
    if (slot->login == Login::SO) {
      return userType == CKU_SO ? CKR_USER_ALREADY_LOGGED_IN : CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
    }
    if (!pPin) return CKR_ARGUMENTS_BAD;
    if (userType == CKU_SO) {
      for (const auto& [h, s] : m.sessions) {
        if (s->slot == session->slot && !(s->flags & CKF_RW_SESSION)) {
          return CKR_SESSION_READ_ONLY_EXISTS;
        }
      }
    }
    // One rule for every path: a PIN the token could never be given
    // elsewhere is refused before the chip sees it, and no try is spent.
    const bool acceptable = userType == CKU_USER ? ksapdu::PinAcceptable(pPin, ulPinLen)
                                                 : soPinAcceptable(pPin, ulPinLen);
    if (!acceptable) return CKR_PIN_LEN_RANGE;
    Card* card = nullptr;
    CK_RV rv = cardOf(m, *slot, card);
    if (rv == CKR_OK) {
      if (userType == CKU_USER) {
        rv = card->Verify(Credential::UserPin, pPin, ulPinLen);
      } else {
        plat::SecureBytes key(plat::kCardKeySize);
        const std::string_view text(reinterpret_cast<const char*>(pPin), ulPinLen);
        if (plat::DeriveCardKey(text, {}, key.data()) != 0) return CKR_PIN_LEN_RANGE;
        rv = card->Verify(Credential::SoKey, key.data(), key.size());
      }
    }
    if (rv == CKR_OK) {
      slot->login = userType == CKU_USER ? Login::User : Login::SO;
      slot->objectsLoaded = false;  // private objects come into view
      loadObjects(m, session->slot, *slot);
    }
    return settle(m, session->slot, *slot, rv);
  });
}

CK_RV C_Logout(CK_SESSION_HANDLE hSession) {
  return guarded([&](Module& m) -> CK_RV {
    KP11_SESSION(m, hSession);
    if (slot->login == Login::None) return CKR_USER_NOT_LOGGED_IN;
    logout(m, session->slot, *slot);
    return CKR_OK;
  });
}

CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
               CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {
  return guarded([&](Module& m) -> CK_RV {
    KP11_SESSION(m, hSession);
    if (!(session->flags & CKF_RW_SESSION)) return CKR_SESSION_READ_ONLY;
    if (!pOldPin || !pNewPin) return CKR_ARGUMENTS_BAD;
    // The SO PIN is the bank's, changed by its own initialisation only.
    if (slot->login == Login::SO) return CKR_ACTION_PROHIBITED;
    if (!ksapdu::PinAcceptable(pOldPin, ulOldLen) || !ksapdu::PinAcceptable(pNewPin, ulNewLen)) {
      return CKR_PIN_LEN_RANGE;
    }
    Card* card = nullptr;
    CK_RV rv = cardOf(m, *slot, card);
    if (rv == CKR_OK) rv = card->ChangeUserPin(pOldPin, ulOldLen, pNewPin, ulNewLen);
    return settle(m, session->slot, *slot, rv);
  });
}

CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  return guarded([&](Module& m) -> CK_RV {
    KP11_SESSION(m, hSession);
    if (slot->login != Login::SO) return CKR_USER_NOT_LOGGED_IN;
    if (!(session->flags & CKF_RW_SESSION)) return CKR_SESSION_READ_ONLY;
    if (!pPin) return CKR_ARGUMENTS_BAD;
    if (!ksapdu::PinAcceptable(pPin, ulPinLen)) return CKR_PIN_LEN_RANGE;
    Card* card = nullptr;
    CK_RV rv = cardOf(m, *slot, card);
    if (rv == CKR_OK) rv = card->ResetUserPin(pPin, ulPinLen);
    // The chip keeps its keys sealed under the PIN it had: it does not
    // replace that PIN while it holds a key.
    if (rv == CKR_DEVICE_ERROR) rv = CKR_ACTION_PROHIBITED;
    if (rv == CKR_USER_NOT_LOGGED_IN) logout(m, session->slot, *slot);
    return settle(m, session->slot, *slot, rv);
  });
}

}  // extern "C"
