/*
 * Implements a scripted token for the initialisation tests. A single file-level FakeToken holds
 * both what a test configures and what the fake records. FakeApi returns an EntryPoints table of
 * lambdas that capture nothing and reach that token by name. Each lambda logs its entry name
 * through note and returns the result the test configured. Tests call Reset, set fields on
 * Token(), hand FakeApi() to the code under test, then inspect calls, commands and the other
 * records. Reset replaces the token in place, so lambdas taken earlier see the fresh state.
 */
#include "fake_token.h"

#include <algorithm>
#include <cstring>

namespace init_test {
namespace {

// This is shared by every entry point. The lambdas capture nothing, so this is the only state they
// can reach.
FakeToken token;
// The fixed handle BXConnectDev hands out; the other entries ignore the handle they receive.
BXHANDLE const kHandle = reinterpret_cast<BXHANDLE>(0x1234);

// Records the entry name, then returns `rc`, which defaults to 0. This lets each entry log its
// call and return its configured result in one expression.
VRESULT note(const char* name, VRESULT rc = 0) {
  token.calls.emplace_back(name);
  return rc;
}

}  // namespace

// Counts exact matches only, so "HC_CreateFile:222" and "HC_CreateFile" are counted apart.
int FakeToken::Count(const std::string& call) const {
  return static_cast<int>(std::count(calls.begin(), calls.end(), call));
}

FakeToken& Token() { return token; }
// Assigning a fresh FakeToken empties the queued answers and every record.
void Reset() { token = FakeToken(); }

opalgate::EntryPoints FakeApi() {
  opalgate::EntryPoints api;
  // The connect is counted and the handle written even when connectResult reports a failure.
  api.BXConnectDev = [](const char*, BXHANDLE* h) -> VRESULT {
    ++token.connects;
    *h = kHandle;
    return note("BXConnectDev", token.connectResult);
  };
  api.BXBeginTransaction = [](BXHANDLE) -> VRESULT {
    ++token.begins;
    return note("BXBeginTransaction");
  };
  api.BXEndTransaction = [](BXHANDLE) -> VRESULT {
    ++token.ends;
    return note("BXEndTransaction");
  };
  api.BXDisconnectDev = [](BXHANDLE) -> VRESULT {
    ++token.disconnects;
    return note("BXDisconnectDev");
  };
  // Logs the command bytes, then takes the next queued answer. Once the queue is empty it falls
  // back to a default Transmission, which is rc 0 with status 0x9000. No response bytes are ever
  // returned.
  api.BXTransmit = [](BXHANDLE, const uint8_t* c, uint32_t n, uint8_t*, uint32_t* rn,
                      uint16_t* sw) -> VRESULT {
    token.commands.emplace_back(c, c + n);
    Transmission t;
    if (!token.answers.empty()) {
      t = token.answers.front();
      token.answers.pop_front();
    }
    *rn = 0;
    *sw = t.sw;
    return note("BXTransmit", t.rc);
  };
  api.HWGetCOSVer = [](BXHANDLE, uint32_t* v) -> VRESULT {
    *v = token.cosVersion;
    return note("HWGetCOSVer");
  };
  api.HWSelMF = [](BXHANDLE) -> VRESULT { return note("HWSelMF"); };
  api.HWSelDF = [](BXHANDLE, uint32_t) -> VRESULT { return note("HWSelDF", token.selectDfResult); };
  api.HWGetSOPinRetryNum = [](BXHANDLE, uint32_t* n) -> VRESULT {
    *n = token.soRetriesLeft;
    return note("HWGetSOPinRetryNum");
  };
  api.HWSelEF = [](BXHANDLE, uint32_t) -> VRESULT { return note("HWSelEF", token.selectEfResult); };
  // Serves bankFile. An offset past the end fails, otherwise it copies min(length, bytes left). A
  // 10-byte file read at offset 8 for 4 bytes gives 2 bytes; offset 10 gives 0 bytes and still
  // succeeds.
  api.HWReadEF = [](BXHANDLE, uint32_t offset, uint32_t length, uint8_t* buffer,
                    uint32_t* read) -> VRESULT {
    note("HWReadEF");
    if (offset > token.bankFile.size()) return VR_GENERIC_ERROR;
    const size_t n = std::min<size_t>(length, token.bankFile.size() - offset);
    std::memcpy(buffer, token.bankFile.data() + offset, n);
    *read = static_cast<uint32_t>(n);
    return 0;
  };
  api.HWGetSerial = [](BXHANDLE, uint8_t* s) -> VRESULT {
    std::memcpy(s, token.serial, 8);
    return note("HWGetSerial");
  };
  // Any length other than 8 fails, and that failed call is not recorded.
  api.HWGetChallenge = [](BXHANDLE, uint32_t length, uint8_t* c) -> VRESULT {
    if (length != 8) return VR_GENERIC_ERROR;
    std::memcpy(c, token.challenge, 8);
    return note("HWGetChallenge");
  };
  api.HWGetHWType = [](BXHANDLE, uint32_t* t) -> VRESULT {
    *t = 1;
    return note("HWGetHWType");
  };
  // Only a verify with reference 0x6D stores the first six key bytes; every verify returns
  // verifyPinResult.
  api.HWVerifyPin = [](BXHANDLE, uint32_t ref, const uint8_t* key, uint8_t*) -> VRESULT {
    if (ref == 0x6D) token.verifiedSoKey.assign(key, key + 6);
    return note("HWVerifyPin", token.verifyPinResult);
  };
  api.HWDelMF = [](BXHANDLE) -> VRESULT { return note("HWDelMF", token.delMfResult); };
  api.HWGetPressKeyType = [](BXHANDLE, int32_t* t) -> VRESULT {
    *t = token.pressKeyType;
    return note("HWGetPressKeyType");
  };
  // Returns encMac itself, not a VRESULT, after logging the call.
  api.HWGetSupportEncMacCMD = [](BXHANDLE) -> uint32_t {
    note("HWGetSupportEncMacCMD");
    return token.encMac;
  };
  api.HRGetHWName = [](char* b, uint32_t* n) -> VRESULT {
    std::strncpy(b, "Kestrand Key", *n);
    return note("HRGetHWName");
  };
  // Replaces formatArgs with the five values as strings, so only the last format call is kept.
  api.HC_FormatHW = [](BXHANDLE, const char*, const char* so, uint32_t soR, const char* user,
                       uint32_t userR, const char* label, uint32_t, uint32_t) -> VRESULT {
    token.formatArgs = {{"soPin", so},
                        {"soRetries", std::to_string(soR)},
                        {"userPin", user},
                        {"userRetries", std::to_string(userR)},
                        {"label", label}};
    return note("HC_FormatHW", token.formatResult);
  };
  api.HC_CreateFile = [](BXHANDLE, const char*, uint32_t id, uint32_t, uint32_t,
                         uint32_t) -> VRESULT {
    // File 0x222 is logged under its own name so tests can count it apart from other files.
    return note(id == 0x222 ? "HC_CreateFile:222" : "HC_CreateFile");
  };
  api.HC_WriteFile = [](BXHANDLE, const char*, uint32_t id, uint32_t, const char*, const uint8_t* d,
                        uint32_t n, uint8_t*) -> VRESULT {
    // Only data written to file 0x222 is kept.
    if (id == 0x222) token.writtenBankRecord.assign(d, d + n);
    return note(id == 0x222 ? "HC_WriteFile:222" : "HC_WriteFile");
  };
  api.HC_GetUserPinRetryNum = [](BXHANDLE, const char*, uint32_t* n) -> VRESULT {
    *n = token.userRetriesLeft;
    return note("HC_GetUserPinRetryNum");
  };
  api.HC_ReadFile = [](BXHANDLE, const char*, uint32_t, uint32_t, const char*, uint8_t* buffer,
                       uint32_t* length, uint8_t*) -> VRESULT {
    // A negative pinTag means there is no tag file; otherwise the file is the single byte pinTag.
    if (token.pinTag < 0) return note("HC_ReadFile", VR_FILE_NOT_FOUND);
    buffer[0] = static_cast<uint8_t>(token.pinTag);
    *length = 1;
    return note("HC_ReadFile");
  };
  // Records the PIN (null as empty) and the flags of every call. With erasePendingAnswers = 2 the
  // answers are pending, pending, then eraseResult.
  api.HC_EraseHWEx = [](BXHANDLE, const char* pin, uint32_t flags, uint8_t*) -> VRESULT {
    token.erasePin = pin ? pin : "";
    token.eraseFlags.push_back(flags);
    if (token.erasePendingAnswers > 0) {
      --token.erasePendingAnswers;
      return note("HC_EraseHWEx", VR_BUTTON_PENDING);
    }
    return note("HC_EraseHWEx", token.eraseResult);
  };
  return api;
}

}  // namespace init_test
