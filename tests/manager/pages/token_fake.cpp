/*
 * Replaces the middleware table's token entries with lambdas that answer from the per-reader
 * FakeToken records kept in Tokens(). Each per-reader entry looks its reader up through find,
 * which also asks the core fake whether that reader is present, so a token in an absent reader
 * answers VR_NO_TOKEN. Entries that take a PIN share checkPin, which counts retries down and locks
 * at zero. The *Rc fields let a test force an answer before any lookup. InstallTokenFake replaces
 * the whole state, so tests fill Tokens() only after calling it; SetUpReaders then rebuilds the
 * device list.
 */
#include "token_fake.h"

#include <cstring>

#include "current_device.h"
#include "device_changes.h"
#include "device_table.h"
#include "startup_values.h"

namespace {

// Kept on the heap so InstallTokenFake can delete it and start over, putting every field back to
// its default.
TokenFakeState* g_tokens = new TokenFakeState;
plat::ManualClock g_clock;

FakeToken* find(const char* reader) {
  // A null reader is looked up under the empty name rather than dereferenced.
  auto it = Tokens().tokens.find(reader ? reader : "");
  if (it == Tokens().tokens.end()) return nullptr;
  auto st = Fake().states.find(it->first);
  // The token counts only while the core fake's state for the same reader name is
  // BX_STATE_PRESENT.
  if (st == Fake().states.end() || st->second != BX_STATE_PRESENT) return nullptr;
  return &it->second;
}

// The PIN check of the chip: a wrong PIN costs an attempt, none left locks.
VRESULT checkPin(FakeToken& t, const char* pin, uint8_t* left) {
  // A locked token answers before the comparison, so its retry count is left as it is.
  if (t.locked) return VR_PIN_LOCKED;
  if (t.pin != pin) {
    // The guard keeps the unsigned count from wrapping. Example: with retries at 1, a wrong PIN
    // gives 0, locks the token and reports 0 left.
    if (t.retries > 0) --t.retries;
    if (t.retries == 0) t.locked = true;
    if (left)
      *left = Tokens().retriesLeftOverride != 0xFF ? Tokens().retriesLeftOverride
                                                   : static_cast<uint8_t>(t.retries);
    return VR_PIN_INCORRECT;
  }
  // A correct PIN resets the count to 6, whatever it was before.
  t.retries = 6;
  return VR_OK;
}

// Maps the handles handed out by BXConnectDev to reader names, for HWReadCID.
std::map<BXHANDLE, std::string> g_handles;

}  // namespace

TokenFakeState& Tokens() { return *g_tokens; }

void InstallTokenFake() {
  InstallFakeMiddleware();
  delete g_tokens;
  g_tokens = new TokenFakeState;
  g_handles.clear();
  plat::SetClockForTesting(&g_clock);
  SetStartupValuesForTesting("Kestrand", "USB Key", "Notice", 6, 16);
  MiddlewareTable& t = Mw();
  t.HC_GetHWApp = [](BXHANDLE, const char* r, uint32_t* f) -> VRESULT {
    FakeToken* k = find(r);
    if (!k || k->appsFail) return VR_NO_TOKEN;
    *f = k->apps;
    return 0;
  };
  t.HC_ReadLabel = [](BXHANDLE, const char* r, char* label, uint32_t* len) -> VRESULT {
    FakeToken* k = find(r);
    if (!k || k->labelFail) return VR_NO_TOKEN;
    // *len counts the terminator. Example: label "Token" with *len 4 gives n = 3, copying "Tok"
    // and setting *len to 3.
    const size_t n = std::min<size_t>(k->label.size(), *len - 1);
    std::memcpy(label, k->label.data(), n);
    label[n] = 0;
    *len = static_cast<uint32_t>(n);
    return 0;
  };
  t.HC_GetSerial = [](BXHANDLE, const char* r, char* serial) -> VRESULT {
    FakeToken* k = find(r);
    if (!k) return VR_NO_TOKEN;
    std::strncpy(serial, k->serial.c_str(), 16);
    // The caller's buffer must hold 17 bytes: 16 copied plus the terminator.
    serial[16] = 0;
    return 0;
  };
  t.HC_GetUserPinRetryNum = [](BXHANDLE, const char* r, uint32_t* n) -> VRESULT {
    FakeToken* k = find(r);
    if (!k) return VR_NO_TOKEN;
    *n = k->retries;
    return 0;
  };
  t.HC_GetFreeSize = [](BXHANDLE, const char* r, uint32_t* n) -> VRESULT {
    FakeToken* k = find(r);
    if (!k) return VR_NO_TOKEN;
    *n = k->freeSize;
    return 0;
  };
  t.HC_GetTotalSize = [](BXHANDLE, const char* r, uint32_t* n) -> VRESULT {
    FakeToken* k = find(r);
    if (!k) return VR_NO_TOKEN;
    *n = k->totalSize;
    return 0;
  };
  t.HC_GetDevType = [](BXHANDLE, const char* r, int32_t* n) -> VRESULT {
    FakeToken* k = find(r);
    if (!k) return VR_NO_TOKEN;
    *n = k->devType;
    return 0;
  };
  t.HRGetPinModeEx = [](uint32_t* m) -> VRESULT {
    *m = Tokens().pinMode;
    return 0;
  };
  t.HRGetSoftKeyBoardMode = [](uint32_t* m) -> VRESULT {
    *m = Tokens().keyboardMode;
    return 0;
  };
  t.HRGetDefaultUserPin = [](char* b, uint32_t* l) -> VRESULT {
    const std::string& p = Tokens().defaultPin;
    const size_t n = std::min<size_t>(p.size(), *l - 1);
    std::memcpy(b, p.data(), n);
    b[n] = 0;
    *l = static_cast<uint32_t>(n);
    return 0;
  };
  t.HC_VerifyUserPin = [](BXHANDLE, const char* r, const char* pin, uint8_t* left) -> VRESULT {
    ++Tokens().verifyCalls;
    FakeToken* k = find(r);
    return k ? checkPin(*k, pin, left) : VR_NO_TOKEN;
  };
  t.HC_ChangeUserPin = [](BXHANDLE, const char* r, const char* oldPin, const char* newPin,
                          uint8_t* left) -> VRESULT {
    ++Tokens().changeCalls;
    // The forced answer comes after the call is counted and before the reader lookup.
    if (Tokens().changeRc) return Tokens().changeRc;
    FakeToken* k = find(r);
    if (!k) return VR_NO_TOKEN;
    const VRESULT rc = checkPin(*k, oldPin, left);
    // The new PIN is stored only when the old one matched.
    if (rc == VR_OK) k->pin = newPin;
    return rc;
  };
  t.HC_WriteLabel = [](BXHANDLE, const char* r, const char* pin, const char* label,
                       uint8_t* left) -> VRESULT {
    Fake().Call("HC_WriteLabel");
    if (Tokens().writeLabelRc) return Tokens().writeLabelRc;
    FakeToken* k = find(r);
    if (!k) return VR_NO_TOKEN;
    const VRESULT rc = checkPin(*k, pin, left);
    if (rc == VR_OK) k->label = label;
    return rc;
  };
  t.HC_WriteFile = [](BXHANDLE, const char* r, uint32_t file, uint32_t access, const char* pin,
                      const uint8_t* data, uint32_t len, uint8_t*) -> VRESULT {
    Fake().Call("HC_WriteFile");
    if (Tokens().writeFileRc) return Tokens().writeFileRc;
    // Only file 0, access 0 and a null PIN are accepted; the data is then stored as the reader's
    // pinTag without any presence check.
    if (file != 0 || access != 0 || pin != nullptr) return VR_GENERIC_ERROR;
    Fake().pinTag[r] = std::vector<uint8_t>(data, data + len);
    return 0;
  };
  t.HRGetPWSGrade = [](const char* pin, uint32_t reserved) -> uint32_t {
    // Any reserved value other than 2000 grades 0.
    if (reserved != 2000) return 0;
    auto it = Tokens().grades.find(pin);
    return it != Tokens().grades.end() ? it->second : Tokens().defaultGrade;
  };
  t.HRIsInputNumber = [](const char* pin) -> uint32_t {
    // An empty string does not count as a number.
    if (!*pin) return 0;
    for (const char* p = pin; *p; ++p)
      if (*p < '0' || *p > '9') return 0;
    return 1;
  };
  t.BXConnectDev = [](const char* r, BXHANDLE* h) -> VRESULT {
    if (!find(r)) return VR_NO_TOKEN;
    *h = reinterpret_cast<BXHANDLE>(static_cast<uintptr_t>(g_handles.size() + 1));
    g_handles[*h] = r;
    return 0;
  };
  t.HWReadCID = [](BXHANDLE h, uint8_t* buf, uint32_t* len) -> VRESULT {
    auto it = g_handles.find(h);
    if (it == g_handles.end()) return VR_BAD_HANDLE;
    Tokens().cidReaders.push_back(it->second);
    Tokens().cidLengthGiven = *len;
    // operator[] creates a default FakeToken for a reader missing from tokens.
    const std::string& cid = Tokens().tokens[it->second].cid;
    const size_t n = std::min<size_t>(cid.size(), *len - 1);
    std::memcpy(buf, cid.data(), n);
    buf[n] = 0;
    *len = static_cast<uint32_t>(n);
    // Example: the cid "CHIP-0001" (9 characters) with *len 9 gives n = 8, so the reply is
    // VR_BUFFER_TOO_SMALL.
    return n < cid.size() ? VR_BUFFER_TOO_SMALL : 0;
  };
}

void SetUpReaders(const std::vector<std::pair<std::string, bool>>& readers) {
  SetFakeReaders(readers);
  // Buffers are released before the device list is cleared and rebuilt from the new fake readers.
  ReleaseDeviceBuffers();
  Devices().Clear();
  SetUpDevices();
}
